#include "accent/convert.h"

#include "accent/map_block.h"
#include "accent/map_utf8.h"
#include "common/file.h"
#include "common/output.h"
#include "common/threads.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>

namespace {

// Large enough that the system calls vanish in the cost of the mapping, small
// enough that a block and what it becomes stay in the core's cache. The modes
// that write at most a byte per input byte read the larger blocks; the others
// write up to eight bytes per input byte into a second buffer, eight times the
// size of theirs.
constexpr std::size_t BLOCK_SIZE = std::size_t{128} * 1024;
constexpr std::size_t TEXT_BLOCK_SIZE = std::size_t{64} * 1024;

// Where the converted text starts in its buffer, which begins on a page as
// the block does. A load from the block a multiple of 4 KiB from a store just
// made to the output is taken for the same address, and waits: the output
// starts half a page from the input, which keeps the two apart where the
// output keeps pace with the input (text with -u, each letter as long as its
// replacement); -d -u, whose output falls behind the input by a byte a
// letter, starts near a page ahead, which keeps them apart for a whole block
// of Italian text.
constexpr std::size_t PAGE_SIZE = 4096;
constexpr std::size_t OUTPUT_OFFSET = PAGE_SIZE / 2;
constexpr std::size_t SHRINKING_OUTPUT_OFFSET = PAGE_SIZE - 256;
constexpr std::size_t CACHE_LINE = 64;

struct PageFree {
    std::size_t size;
    void operator()(std::uint8_t* bytes) const { (void)munmap(bytes, size); }
};
using PageBuffer = std::unique_ptr<std::uint8_t[], PageFree>;

// A zero-filled buffer that begins on a page, or null when there is no memory
// for it. The blocks and what they become take over half a megabyte: not on
// the stack, which may be limited to less (ulimit -s). Mapped, not allocated
// and cleared: the system gives each page, zero-filled, as it is first
// touched, so a small file costs a page or two of them and not every page,
// and each page fault costs more than converting a small file.
PageBuffer page_buffer(std::size_t size)
{
    std::size_t whole_pages = (size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    constexpr int ANONYMOUS = MAP_PRIVATE | MAP_ANONYMOUS;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes no file, named by -1
    void* pages = mmap(nullptr, whole_pages, PROT_READ | PROT_WRITE, ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return PageBuffer(nullptr, PageFree{0});
    return PageBuffer(static_cast<std::uint8_t*>(pages), PageFree{whole_pages});
}

// Reads what the input has ready, up to the size of `block`. Returns the count,
// 0 at the end of input, -1 on a read error. Interactive input is thus
// converted line by line instead of waiting for a full block.
ssize_t read_block(std::FILE* input, std::span<std::uint8_t> block)
{
    for (;;) {
        ssize_t count = ::read(fileno(input), block.data(), block.size());
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

// Writes the whole block to standard output, in one system call unless a
// signal or a slow reader cuts it short, past the stdio buffer, which the
// conversions leave empty. False when a write fails.
bool write_block(std::span<const std::uint8_t> block)
{
    return write_all(STDOUT_FILENO, block) == block.size();
}

// A large regular file (see ON_CORES_FROM) is converted on several cores:
// workers each take the next block, read it at its offset and convert it
// into a slot of a ring, while this thread writes the slots out in the order
// of the blocks, each once it is converted, and hands it on to a later
// block. A block of UTF-8 text starts and ends where a character starts
// (character_start, looking at the first bytes of the next block), so that
// each converts on its own to what it becomes in the whole: the output and
// the count of lost characters are those of one core reading the input from
// start to end.

// The most workers for one input: four bring every mode to the read floor
// or under it (bench/run); more gain little, and take cores that the
// neighbours of a busy machine need.
constexpr std::size_t MOST_WORKERS = 4;
// A worker's frames, the walk's list of positions among them, take a few
// tens of KiB: a stack of its own size rather than one of RLIMIT_STACK,
// which may be 8 MiB or unlimited.
constexpr std::size_t THREAD_STACK_SIZE = std::size_t{256} * 1024;

// Slots for each worker: one that it converts into while another waits to
// be written, so that no worker waits for the writer but when it falls behind.
constexpr std::size_t SLOTS_PER_WORKER = 2;

// A block and what it becomes. `free_for` and `filled` hand it over between
// the writer and the workers, by the low bits of the blocks' numbers: the
// blocks in the ring at once lie within its size of each other.
struct Slot {
    PageBuffer block{nullptr, PageFree{0}};
    PageBuffer buffer{nullptr, PageFree{0}};  // none where the block is converted in place
    std::atomic<std::uint32_t> free_for{0};   // the block that is read into it next
    std::atomic<std::uint32_t> filled{0};     // one more than the block converted in it
    // Set by the worker before `filled`:
    const std::uint8_t* converted = nullptr;
    std::size_t written = 0;
    std::size_t end = 0;  // where the block ends, past its offset
    bool last = false;    // the input ends in the block, or a read of it failed
    bool failed = false;
    std::uint64_t lost_characters = 0;
};

struct Ring {
    int fd;
    off_t start;       // where the input starts in the file
    std::size_t size;  // the slots in use
    std::array<Slot, MOST_WORKERS * SLOTS_PER_WORKER> slots{};
    std::atomic<std::uint64_t> next_block{0};  // the block the next worker takes
    std::atomic<bool> ending{false};           // a block met the end or a failure: take no more
    std::atomic<bool> finished{false};         // the writer has stopped
    std::atomic<std::uint32_t> sleepers{0};    // threads asleep on a slot, or about to be
};

// The longest sleep on a slot: a wake that went astray costs this much, and
// never the run.
constexpr timespec LONGEST_SLEEP{0, 20'000'000};

// Sleeps while `value` still is `now`, woken by wake_all or after LONGEST_SLEEP.
void sleep_while(const std::atomic<std::uint32_t>& value, std::uint32_t now)
{
    static_assert(sizeof(value) == sizeof(std::uint32_t));
    (void)syscall(SYS_futex, &value, FUTEX_WAIT_PRIVATE, now, &LONGEST_SLEEP, nullptr, 0);
}

void wake_all(std::atomic<std::uint32_t>& value)
{
    (void)syscall(SYS_futex, &value, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Waits until `value` is `wanted`; false as soon as the writer has stopped.
// A sleeper counts itself before it looks at the value for the last time,
// and hand_over stores before it looks at the count, all in one order, so
// that one of the two always sees the other: the sleeper the new value, or
// the hand-over the sleeper to wake. (Waiting through std::atomic::wait once
// left the writer and every worker asleep for good on a busy machine, a
// wake lost where none can be seen; hence also the bounded sleep.)
bool wait_for(Ring& ring, const std::atomic<std::uint32_t>& value, std::uint64_t wanted)
{
    const auto low_bits = static_cast<std::uint32_t>(wanted);
    for (;;) {
        if (ring.finished.load(std::memory_order_acquire))
            return false;
        if (value.load(std::memory_order_acquire) == low_bits)
            return true;
        ring.sleepers.fetch_add(1, std::memory_order_seq_cst);
        const std::uint32_t now = value.load(std::memory_order_seq_cst);
        if (now != low_bits && !ring.finished.load(std::memory_order_seq_cst))
            sleep_while(value, now);
        ring.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void hand_over(Ring& ring, std::atomic<std::uint32_t>& value, std::uint64_t block)
{
    value.store(static_cast<std::uint32_t>(block), std::memory_order_seq_cst);
    if (ring.sleepers.load(std::memory_order_seq_cst) != 0)
        wake_all(value);
}

struct BlockRead {
    std::size_t count;
    bool failed;
};

// Reads `block` whole from `offset` on, or up to the end of input or the
// first failure.
BlockRead read_block_at(int fd, std::span<std::uint8_t> block, off_t offset)
{
    std::size_t count = 0;
    while (count < block.size()) {
        ssize_t got = ::pread(fd, block.data() + count, block.size() - count,
                              offset + static_cast<off_t>(count));
        if (got > 0)
            count += static_cast<std::size_t>(got);
        else if (got == 0)
            return {count, false};
        else if (errno != EINTR)
            return {count, true};
    }
    return {count, false};
}

// What a worker reads of a block: with UTF-8 input, whose blocks must start
// and end where characters do, the first bytes of the next block as well.
template <bool UTF8_INPUT>
constexpr std::size_t RING_READ_SIZE = WORKER_BLOCK_SIZE + (UTF8_INPUT ? LONGEST_SEQUENCE - 1 : 0);

// Where a block converts to in its slot's buffer, kept from the block as the
// offsets above say.
template <std::size_t OUTPUT_PER_BYTE>
constexpr std::size_t RING_OUTPUT_OFFSET =
    OUTPUT_PER_BYTE == 1 ? SHRINKING_OUTPUT_OFFSET : OUTPUT_OFFSET;

// A worker, until no block is left to take. `map(block, last, state, out)`
// converts a block that starts where a character starts, as the rest of the
// input would, to `out` (the block itself where OUTPUT_PER_BYTE is 0); with
// `last`, the block ends where a character starts or the input ends.
template <std::size_t OUTPUT_PER_BYTE, bool UTF8_INPUT, typename Map>
void convert_blocks(Ring& ring, Map map)
{
    constexpr std::size_t READ_SIZE = RING_READ_SIZE<UTF8_INPUT>;
    while (!ring.ending.load(std::memory_order_relaxed)) {
        const std::uint64_t number = ring.next_block.fetch_add(1, std::memory_order_relaxed);
        Slot& slot = ring.slots[number % ring.size];
        if (!wait_for(ring, slot.free_for, number))
            return;
        const off_t offset = ring.start + static_cast<off_t>(number * WORKER_BLOCK_SIZE);
        const BlockRead read = read_block_at(ring.fd, {slot.block.get(), READ_SIZE}, offset);
        // Once handed over, the slot is the writer's, then another block's.
        const bool last = read.failed || read.count < READ_SIZE;
        slot.last = last;
        slot.failed = read.failed;
        if (last)
            ring.ending.store(true, std::memory_order_relaxed);
        std::span<std::uint8_t> bytes{slot.block.get(), read.count};
        std::size_t begin = 0;
        slot.end = read.count;
        if constexpr (UTF8_INPUT) {
            if (number > 0)
                begin = character_start(bytes);
            if (!last)
                slot.end = WORKER_BLOCK_SIZE + character_start(bytes.subspan(WORKER_BLOCK_SIZE));
        }
        Utf8State state;
        state.at_start = number == 0;
        std::uint8_t* const out = OUTPUT_PER_BYTE == 0
                                      ? bytes.data() + begin
                                      : slot.buffer.get() + RING_OUTPUT_OFFSET<OUTPUT_PER_BYTE>;
        // A character cut by a failed read is held, as a read would hold it, and never written.
        slot.written =
            map(bytes.subspan(begin, slot.end - begin), !read.failed, state, out).written;
        slot.converted = out;
        slot.lost_characters = state.lost_characters;
        hand_over(ring, slot.filled, number + 1);
        if (last)
            return;
    }
}

// The writer: the blocks in order, up to the end of input or the first
// failure, when it stops the workers. Returns as the conversions do, and
// sets `end` to where the last block written ends in the file.
int write_blocks(Ring& ring, std::uint64_t& lost_characters, off_t& end)
{
    int status = 0;
    for (std::uint64_t number = 0;; ++number) {
        Slot& slot = ring.slots[number % ring.size];
        (void)wait_for(ring, slot.filled, number + 1);
        end = ring.start + static_cast<off_t>(number * WORKER_BLOCK_SIZE + slot.end);
        lost_characters += slot.lost_characters;
        if (!write_block({slot.converted, slot.written}))
            status = OUTPUT_FAILED;
        else if (slot.failed)
            status = -1;
        if (status != 0 || slot.last)
            break;
        hand_over(ring, slot.free_for, number + ring.size);
    }
    ring.finished.store(true, std::memory_order_seq_cst);
    // Wakes every worker that waits for a slot, to see that it is over.
    for (Slot& slot : ring.slots) {
        slot.free_for.fetch_add(1, std::memory_order_seq_cst);
        wake_all(slot.free_for);
    }
    return status;
}

// A regular file with at least ON_CORES_FROM bytes to read from its offset,
// on several cores if the process may use them, `map` as for convert_blocks.
// Leaves the file's offset where a read to the same end would. Returns as
// the conversions do, or nothing, having read nothing, where it is not such
// a file or neither the ring nor a thread can be had.
template <std::size_t OUTPUT_PER_BYTE, bool UTF8_INPUT, typename Map>
std::optional<int> convert_on_cores(std::FILE* input, Map map, std::uint64_t& lost_characters)
{
    const int fd = fileno(input);
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < static_cast<off_t>(ON_CORES_FROM))
        return std::nullopt;
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0 || status.st_size - start < static_cast<off_t>(ON_CORES_FROM))
        return std::nullopt;
    const std::size_t workers = std::min(usable_cores(), MOST_WORKERS);
    if (workers < 2)
        return std::nullopt;

    Ring ring{fd, start, workers * SLOTS_PER_WORKER};
    for (std::size_t k = 0; k < ring.size; ++k) {
        Slot& slot = ring.slots[k];
        slot.block = page_buffer(RING_READ_SIZE<UTF8_INPUT> + UTF8_MAP_SLACK);
        if constexpr (OUTPUT_PER_BYTE > 0)
            slot.buffer =
                page_buffer(RING_OUTPUT_OFFSET<OUTPUT_PER_BYTE> +
                            RING_READ_SIZE<UTF8_INPUT> * OUTPUT_PER_BYTE + UTF8_MAP_SLACK);
        // Without the memory for the ring (ulimit -v), one core converts the input.
        if (!slot.block || (OUTPUT_PER_BYTE > 0 && !slot.buffer))
            return std::nullopt;
        hand_over(ring, slot.free_for, k);
    }
    struct Job {
        Ring& ring;
        Map map;
    } job{ring, map};
    auto work = [](void* context) -> void* {
        auto* job = static_cast<Job*>(context);
        convert_blocks<OUTPUT_PER_BYTE, UTF8_INPUT>(job->ring, job->map);
        return nullptr;
    };
    off_t end = start;
    int result = 0;
    {
        Threads threads(workers, work, &job, THREAD_STACK_SIZE);
        if (threads.started() == 0)
            return std::nullopt;
        result = write_blocks(ring, lost_characters, end);
    }
    (void)lseek(fd, end, SEEK_SET);
    return result;
}

template <const ByteTable& TABLE>
int convert_bytes(std::FILE* input)
{
    std::uint64_t none = 0;
    auto in_place = [](std::span<std::uint8_t> block, bool, Utf8State&, std::uint8_t*) {
        map_bytes<TABLE>(block);
        return Mapped{block.size(), 0};
    };
    if (std::optional<int> status = convert_on_cores<0, false>(input, in_place, none))
        return *status;
    PageBuffer block = page_buffer(BLOCK_SIZE);
    if (!block)
        return -1;
    for (;;) {
        ssize_t count = read_block(input, {block.get(), BLOCK_SIZE});
        if (count <= 0)
            return count == 0 ? 0 : -1;
        std::span<std::uint8_t> read{block.get(), static_cast<std::size_t>(count)};
        map_bytes<TABLE>(read);
        if (!write_block(read))
            return OUTPUT_FAILED;
    }
}

template <const ReplacementTable& TABLE>
int convert_text(std::FILE* input)
{
    std::uint64_t none = 0;
    auto map = [](std::span<std::uint8_t> block, bool, Utf8State&, std::uint8_t* out) {
        return Mapped{map_text<TABLE>(block, out), 0};
    };
    if (std::optional<int> status = convert_on_cores<LONGEST_REPLACEMENT, false>(input, map, none))
        return *status;
    PageBuffer block = page_buffer(TEXT_BLOCK_SIZE + MAP_SLACK);
    PageBuffer buffer =
        page_buffer(OUTPUT_OFFSET + TEXT_BLOCK_SIZE * LONGEST_REPLACEMENT + MAP_SLACK);
    if (!block || !buffer)
        return -1;
    std::uint8_t* const converted = buffer.get() + OUTPUT_OFFSET;
    for (;;) {
        ssize_t count = read_block(input, {block.get(), TEXT_BLOCK_SIZE});
        if (count <= 0)
            return count == 0 ? 0 : -1;
        std::size_t size =
            map_text<TABLE>({block.get(), static_cast<std::size_t>(count)}, converted);
        if (!write_block({converted, size}))
            return OUTPUT_FAILED;
    }
}

// The UTF-8 loops: a sequence that a read cut off is kept and put in front
// of the next block. `map(block, last, state, out)` is one of map_utf8.h's
// loops, writing at most OUTPUT_PER_BYTE bytes for each input byte. Each
// read goes to the same place on a cache line, the kept bytes just before
// it: read(2) into an address off a line copies several times slower.
template <std::size_t OUTPUT_PER_BYTE, typename Map>
int convert_utf8(std::FILE* input, Map map, std::uint64_t& lost_characters)
{
    if (std::optional<int> status =
            convert_on_cores<OUTPUT_PER_BYTE, true>(input, map, lost_characters))
        return *status;
    constexpr std::size_t READ_SIZE = OUTPUT_PER_BYTE == 1 ? BLOCK_SIZE : TEXT_BLOCK_SIZE;
    constexpr std::size_t LONGEST_KEPT = LONGEST_SEQUENCE - 1;
    static_assert(LONGEST_KEPT <= CACHE_LINE);
    PageBuffer blocks = page_buffer(CACHE_LINE + READ_SIZE + UTF8_MAP_SLACK);
    // The output keeps its distance from the block as the offsets above say.
    constexpr std::size_t OFFSET =
        CACHE_LINE + (OUTPUT_PER_BYTE == 1 ? SHRINKING_OUTPUT_OFFSET : OUTPUT_OFFSET);
    PageBuffer buffer =
        page_buffer(OFFSET + (LONGEST_KEPT + READ_SIZE) * OUTPUT_PER_BYTE + UTF8_MAP_SLACK);
    if (!blocks || !buffer)
        return -1;
    std::uint8_t* const read_into = blocks.get() + CACHE_LINE;
    std::uint8_t* const converted = buffer.get() + OFFSET;
    std::size_t kept = 0;
    Utf8State state;
    for (;;) {
        ssize_t count = read_block(input, {read_into, READ_SIZE});
        if (count < 0)
            return -1;
        bool last = count == 0;
        std::uint8_t* const block = read_into - kept;
        std::size_t size = kept + static_cast<std::size_t>(count);
        Mapped mapped = map(std::span<std::uint8_t>{block, size}, last, state, converted);
        if (!write_block({converted, mapped.written}))
            return OUTPUT_FAILED;
        if (last) {
            lost_characters += state.lost_characters;
            return 0;
        }
        kept = mapped.kept;
        std::memmove(read_into - kept, block + size - kept, kept);
    }
}

template <const ReplacementTable& TABLE>
int convert_utf8_text(std::FILE* input)
{
    std::uint64_t none = 0;
    return convert_utf8<LONGEST_REPLACEMENT>(
        input,
        [](std::span<std::uint8_t> block, bool last, Utf8State&, std::uint8_t* out) {
            return map_utf8_text<TABLE>(block, last, out);
        },
        none);
}

}  // namespace

int convert_ascii(std::FILE* input)
{
    return convert_text<ASCII_REPLACEMENTS>(input);
}

int convert_html(std::FILE* input)
{
    return convert_text<HTML_REPLACEMENTS>(input);
}

int convert_dos(std::FILE* input)
{
    return convert_bytes<DOS_BYTES>(input);
}

int convert_win(std::FILE* input)
{
    return convert_bytes<WIN_BYTES>(input);
}

int convert_inform(std::FILE* input)
{
    return convert_text<INFORM_REPLACEMENTS>(input);
}

int convert_utf8_ascii(std::FILE* input)
{
    return convert_utf8_text<UTF8_ASCII_REPLACEMENTS>(input);
}

int convert_utf8_html(std::FILE* input)
{
    return convert_utf8_text<UTF8_HTML_REPLACEMENTS>(input);
}

int convert_utf8_dos(std::FILE* input, std::uint64_t& lost_characters)
{
    return convert_utf8<1>(
        input,
        [](std::span<std::uint8_t> block, bool last, Utf8State& state, std::uint8_t* out) {
            return map_utf8_dos(block, last, state, out);
        },
        lost_characters);
}

// Code page 850 into UTF-8 is byte by byte, each byte's character one to
// three bytes long: the byte loop of the text modes.
int convert_utf8_win(std::FILE* input)
{
    return convert_text<CP850_TO_UTF8>(input);
}

int convert_utf8_inform(std::FILE* input)
{
    return convert_utf8_text<UTF8_INFORM_REPLACEMENTS>(input);
}
