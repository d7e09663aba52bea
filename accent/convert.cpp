#include "accent/convert.h"

#include "accent/map_block.h"
#include "accent/map_utf8.h"
#include "common/file.h"
#include "common/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace {

// Large enough that the system calls vanish in the cost of the mapping, small
// enough that a block and what it becomes stay in the core's cache. The modes that write at most a byte per input byte read the larger
// blocks; the others write up to eight bytes per input byte into a second
// buffer, eight times the size of theirs.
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
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};
using PageBuffer = std::unique_ptr<std::uint8_t[], PageFree>;

// A zero-filled buffer that begins on a page, or null when there is no memory
// for it. The blocks and what they become take over half a megabyte: on the
// heap, since a stack may be limited to less (ulimit -s).
PageBuffer page_buffer(std::size_t size)
{
    std::size_t whole_pages = (size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    PageBuffer buffer(static_cast<std::uint8_t*>(std::aligned_alloc(PAGE_SIZE, whole_pages)));
    if (buffer)
        std::memset(buffer.get(), 0, whole_pages);
    return buffer;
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

template <const ByteTable& TABLE>
int convert_bytes(std::FILE* input)
{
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
// of the next block. `map(block, last, out)` is one of map_utf8.h's loops,
// writing at most OUTPUT_PER_BYTE bytes for each input byte. Each read goes
// to the same place on a cache line, the kept bytes just before it: read(2)
// into an address off a line copies several times slower.
template <std::size_t OUTPUT_PER_BYTE, typename Map>
int convert_utf8(std::FILE* input, Map map)
{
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
    for (;;) {
        ssize_t count = read_block(input, {read_into, READ_SIZE});
        if (count < 0)
            return -1;
        bool last = count == 0;
        std::uint8_t* const block = read_into - kept;
        std::size_t size = kept + static_cast<std::size_t>(count);
        Mapped mapped = map(std::span<const std::uint8_t>{block, size}, last, converted);
        if (!write_block({converted, mapped.written}))
            return OUTPUT_FAILED;
        if (last)
            return 0;
        kept = mapped.kept;
        std::memmove(read_into - kept, block + size - kept, kept);
    }
}

template <const ReplacementTable& TABLE>
int convert_utf8_text(std::FILE* input)
{
    return convert_utf8<LONGEST_REPLACEMENT>(input, map_utf8_text<TABLE>);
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
    Utf8State state;
    int status = convert_utf8<1>(
        input, [&state](std::span<const std::uint8_t> block, bool last, std::uint8_t* out) {
            return map_utf8_dos(block, last, state, out);
        });
    lost_characters += state.lost_characters;
    return status;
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
