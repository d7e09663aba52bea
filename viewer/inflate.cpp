#include "viewer/inflate.h"

#include "png/stream.h"
#include "png/zlib_header.h"

#include <zlib.h>
#ifdef LUMVEX_WITH_ISAL
#include "viewer/deflate_header.h"

#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The last four bytes of what a step took, shifted into `last_four`: after
// the stream's end, its stored Adler-32.
std::uint32_t remember(std::uint32_t last_four, std::span<const std::uint8_t> used)
{
    for (std::uint8_t byte : used.last(std::min<std::size_t>(used.size(), 4)))
        last_four = last_four << 8 | byte;
    return last_four;
}

}  // namespace

#ifdef LUMVEX_WITH_ISAL

namespace {

// ISA-L is loaded the first time a stream asks for it, not at every start:
// the loader's work for it costs more than zlib takes over a small image.
// Its header gives the types, so a library whose calls differ fails to build.
struct IsalCalls {
    void* library = nullptr;  // kept open to the end: the calls stay valid for the process
    decltype(&isal_inflate_init) inflate_init = nullptr;
    decltype(&isal_inflate_set_dict) inflate_set_dict = nullptr;
    decltype(&isal_inflate) inflate = nullptr;
};

IsalCalls load_isal()
{
    IsalCalls calls;
    calls.library = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (calls.library == nullptr)
        return calls;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's pointer is the function's
    calls.inflate_init =
        reinterpret_cast<decltype(&isal_inflate_init)>(dlsym(calls.library, "isal_inflate_init"));
    calls.inflate_set_dict = reinterpret_cast<decltype(&isal_inflate_set_dict)>(
        dlsym(calls.library, "isal_inflate_set_dict"));
    calls.inflate = reinterpret_cast<decltype(&isal_inflate)>(dlsym(calls.library, "isal_inflate"));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    if (calls.inflate_init == nullptr || calls.inflate_set_dict == nullptr ||
        calls.inflate == nullptr) {
        dlclose(calls.library);
        calls = {};
    }
    return calls;
}

// Loaded once; without the library (or any of its calls) zlib inflates.
const IsalCalls& isal_calls()
{
    static const IsalCalls calls = load_isal();
    return calls;
}

}  // namespace

#endif

bool inflate_backend_available(InflateBackend backend)
{
#ifdef LUMVEX_WITH_ISAL
    return backend == InflateBackend::ZLIB || isal_calls().inflate != nullptr;
#else
    return backend == InflateBackend::ZLIB;
#endif
}

struct Inflater::Zlib {
    z_stream stream{};
    bool ready = false;
    std::uint32_t last_four = 0;
    ~Zlib()
    {
        if (ready)
            inflateEnd(&stream);
    }
};

#ifdef LUMVEX_WITH_ISAL
// ISA-L inflates one block at a time: the block's header is judged here
// first, then ISA-L is started on it with its BFINAL bit set, so that it
// stops at the block's end and tells where that is; the next block starts
// there, with the last 32 KiB of output as its history. The zlib wrapper
// around the blocks is read here, and so is a stored block whose header is in
// the input: its bytes are handed over where they stand.
struct Inflater::Isal {
    enum class Part { HEADER, BLOCK_START, BLOCK, STORED, TRAILER, DONE };
    static constexpr std::size_t HISTORY_SIZE = std::size_t{1} << LARGEST_WINDOW_BITS;

    inflate_state state{};
    Part part = Part::HEADER;
    bool final_block = false;
    // The stream's bytes not yet given to ISA-L, from bit `first_bit` of the
    // first: the start of a block header, or the trailer; and how many of
    // them ISA-L is being given.
    std::array<std::uint8_t, LONGEST_BLOCK_HEADER + 16> pending{};
    std::size_t pending_size = 0;
    unsigned first_bit = 0;
    std::size_t pending_given = 0;
    bool from_pending = false;
    // The last 32 KiB of output before this step, of which `history_size` are there.
    std::array<std::uint8_t, HISTORY_SIZE> history{};
    std::size_t history_size = 0;
    std::array<std::uint8_t, HISTORY_SIZE> dictionary{};
    // The bytes of the stored block being handed over that are still to come.
    std::size_t stored_left = 0;

    std::size_t begin_block(std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> output, std::size_t produced,
                            bool stored);
    bool unread_bits_in(std::size_t& at, bool reading_input);
    void take_unread_bits();
    void keep_history(std::span<const std::uint8_t> produced);
    void keep_stored_history(std::span<const std::uint8_t> passed, std::size_t following);
};

// Starts ISA-L on the block whose header begins at bit `first_bit` of
// `header`; returns how many of those bytes it was given as bits read.
std::size_t Inflater::Isal::begin_block(std::span<const std::uint8_t> header,
                                        std::span<const std::uint8_t> output, std::size_t produced,
                                        bool stored)
{
    const IsalCalls& calls = isal_calls();
    calls.inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    state.hist_bits = 0;  // the whole 32 KiB
    // A stored block refers to nothing before it.
    std::size_t known = std::min(history_size + produced, HISTORY_SIZE);
    if (!stored && known > 0) {
        const std::uint8_t* start = dictionary.data();
        if (produced >= known) {
            start = output.data() + (produced - known);
        } else {
            std::size_t earlier = known - produced;
            std::memcpy(dictionary.data(), history.data() + history_size - earlier, earlier);
            std::memcpy(dictionary.data() + earlier, output.data(), produced);
        }
        calls.inflate_set_dict(&state, const_cast<std::uint8_t*>(start),
                               static_cast<std::uint32_t>(known));
    }
    // The header's first bits go in as bits already read, with BFINAL set.
    std::size_t whole = std::min<std::size_t>(header.size(), 7);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < whole; ++i)
        bits |= std::uint64_t{header[i]} << (8 * i);
    state.read_in = (bits >> first_bit) | 1U;
    state.read_in_length = static_cast<std::int32_t>(8 * whole - first_bit);
    return whole;
}

// ISA-L stopped at a block's end, having read a few bytes past it: where
// they are still in this step's input, the next block is read from there.
bool Inflater::Isal::unread_bits_in(std::size_t& at, bool reading_input)
{
    auto count = static_cast<unsigned>(state.read_in_length);
    unsigned offset = (8 - count % 8) % 8;
    std::size_t unread_bytes = (offset + count + 7) / 8;
    if (!reading_input || unread_bytes > at)
        return false;
    at -= unread_bytes;
    first_bit = offset;
    pending_size = 0;
    return true;
}

// ISA-L stopped at a block's end: the bits it read past it, and the pending
// bytes it had not reached, are where the stream goes on.
void Inflater::Isal::take_unread_bits()
{
    std::array<std::uint8_t, 16> unread{};
    auto count = static_cast<unsigned>(state.read_in_length);
    unsigned offset = (8 - count % 8) % 8;
    for (unsigned i = 0; i < count; ++i) {
        unsigned at = offset + i;
        unread[at / 8] =
            static_cast<std::uint8_t>(unread[at / 8] | (((state.read_in >> i) & 1U) << (at % 8)));
    }
    std::size_t unread_bytes = (offset + count + 7) / 8;
    std::size_t rest = from_pending ? pending_size - pending_given : 0;
    std::memmove(pending.data() + unread_bytes, pending.data() + pending_given, rest);
    std::memcpy(pending.data(), unread.data(), unread_bytes);
    pending_size = unread_bytes + rest;
    first_bit = offset;
    from_pending = false;
}

void Inflater::Isal::keep_history(std::span<const std::uint8_t> produced)
{
    if (produced.size() >= HISTORY_SIZE) {
        std::memcpy(history.data(), produced.data() + produced.size() - HISTORY_SIZE, HISTORY_SIZE);
        history_size = HISTORY_SIZE;
        return;
    }
    std::size_t kept = std::min(history_size, HISTORY_SIZE - produced.size());
    std::memmove(history.data(), history.data() + history_size - kept, kept);
    std::memcpy(history.data() + kept, produced.data(), produced.size());
    history_size = kept + produced.size();
}
// A block reaches back at most 32 KiB from where it starts, and none can
// start before the `following` bytes of stored data known to come after
// `passed`: of these, only the last 32 KiB less those can be reached. The
// history may then hold bytes out of order before those, which no block reaches.
void Inflater::Isal::keep_stored_history(std::span<const std::uint8_t> passed,
                                         std::size_t following)
{
    if (following < HISTORY_SIZE)
        keep_history(passed.last(std::min(passed.size(), HISTORY_SIZE - following)));
}
#else
// Never made: without ISA-L every inflater is zlib's.
struct Inflater::Isal {};
#endif

Inflater::Inflater(InflateBackend backend) : backend_(backend) {}

Inflater::~Inflater() = default;

bool Inflater::start()
{
    stored_check_ = 0;
    if (backend_ == InflateBackend::ZLIB) {
        if (!zlib_) {
            zlib_ = std::make_unique<Zlib>();
            // Window bits 0: the window the stream's header names.
            if (inflateInit2(&zlib_->stream, 0) != Z_OK) {
                zlib_.reset();
                return false;
            }
            zlib_->ready = true;
        } else if (inflateReset2(&zlib_->stream, 0) != Z_OK) {
            return false;
        }
        zlib_->last_four = 0;
        // The caller's Adler-32 is the faster one.
        inflateValidate(&zlib_->stream, 0);
        return true;
    }
#ifdef LUMVEX_WITH_ISAL
    if (!inflate_backend_available(InflateBackend::ISAL))
        return false;
    if (!isal_)
        isal_ = std::make_unique<Isal>();
    isal_->part = Isal::Part::HEADER;
    isal_->pending_size = 0;
    isal_->first_bit = 0;
    isal_->from_pending = false;
    isal_->history_size = 0;
    return true;
#else
    return false;
#endif
}

InflateStep Inflater::step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output)
{
    return backend_ == InflateBackend::ZLIB ? step_zlib(input, output) : step_isal(input, output);
}

InflateStep Inflater::step_zlib(std::span<const std::uint8_t> input, std::span<std::uint8_t> output)
{
    z_stream& stream = zlib_->stream;
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    int result = inflate(&stream, Z_NO_FLUSH);
    InflateStep outcome;
    outcome.used = input.size() - stream.avail_in;
    outcome.produced = output.size() - stream.avail_out;
    zlib_->last_four = remember(zlib_->last_four, input.first(outcome.used));
    if (result == Z_STREAM_END) {
        outcome.status = InflateStatus::END;
        stored_check_ = zlib_->last_four;
    } else if (result == Z_NEED_DICT) {
        outcome.status = InflateStatus::ERROR;
        outcome.message = zlib_header_message(ZlibHeaderFault::DICTIONARY);
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
        // Z_BUF_ERROR only says that no progress was possible: input or room wanted.
        outcome.status = InflateStatus::ERROR;
        outcome.message = stream.msg != nullptr ? stream.msg : zError(result);
    }
    return outcome;
}

#ifdef LUMVEX_WITH_ISAL

InflateStep Inflater::step_isal(std::span<const std::uint8_t> input, std::span<std::uint8_t> output)
{
    Isal& isal = *isal_;
    InflateStep outcome;
    std::size_t at = 0;  // input bytes taken
    auto give_up = [&] {
        isal.part = Isal::Part::DONE;
        outcome.status = InflateStatus::ERROR;
        outcome.used = at;
        return outcome;
    };
    // Moves input into the pending bytes, as far as they hold it.
    auto take_into_pending = [&] {
        std::size_t taken = std::min(isal.pending.size() - isal.pending_size, input.size() - at);
        std::memcpy(isal.pending.data() + isal.pending_size, input.data() + at, taken);
        isal.pending_size += taken;
        at += taken;
    };
    for (;;) {
        switch (isal.part) {
        case Isal::Part::HEADER: {
            while (isal.pending_size < 2 && at < input.size())
                isal.pending[isal.pending_size++] = input[at++];
            if (isal.pending_size < 2)
                break;
            std::uint8_t cmf = isal.pending[0], flg = isal.pending[1];
            // A smaller window than 32 KiB limits the distances, as zlib
            // alone knows: such streams are left to it.
            if (zlib_header_fault(cmf, flg) != ZlibHeaderFault::NONE ||
                zlib_window_bits(cmf) != LARGEST_WINDOW_BITS)
                return give_up();
            isal.pending_size = 0;
            isal.first_bit = 0;
            isal.part = Isal::Part::BLOCK_START;
            continue;
        }
        case Isal::Part::BLOCK_START: {
            // The header is judged where it stands in the input, or where
            // it runs past the input's end, in the pending bytes.
            bool in_input = isal.pending_size == 0;
            if (!in_input)
                take_into_pending();
            std::span<const std::uint8_t> bytes =
                in_input ? input.subspan(at) : std::span(isal.pending.data(), isal.pending_size);
            BlockHeader header = judge_block_header(bytes, isal.first_bit);
            if (header.verdict == BlockHeaderVerdict::NEED_MORE) {
                if (in_input && bytes.size() < isal.pending.size()) {
                    take_into_pending();
                    break;  // wait for more input
                }
                if (!in_input && isal.pending_size < isal.pending.size())
                    break;
            }
            if (header.verdict != BlockHeaderVerdict::SOUND)
                return give_up();
            isal.final_block = header.final;
            if (header.stored && in_input) {
                at += header.stored_header_size;
                isal.stored_left = header.stored_length;
                isal.first_bit = 0;
                isal.part = Isal::Part::STORED;
                continue;
            }
            std::size_t primed = isal.begin_block(bytes, output, outcome.produced, header.stored);
            if (in_input) {
                at += primed;
                isal.from_pending = false;
            } else {
                isal.pending_given = primed;
                isal.from_pending = true;
            }
            isal.part = Isal::Part::BLOCK;
            continue;
        }
        case Isal::Part::BLOCK: {
            inflate_state& state = isal.state;
            const std::uint8_t* from = nullptr;
            std::size_t available = 0;
            if (isal.from_pending && isal.pending_given < isal.pending_size) {
                from = isal.pending.data() + isal.pending_given;
                available = isal.pending_size - isal.pending_given;
            } else {
                isal.from_pending = false;
                from = input.data() + at;
                available = input.size() - at;
            }
            state.next_in = const_cast<std::uint8_t*>(from);
            state.avail_in = static_cast<std::uint32_t>(available);
            state.next_out = output.data() + outcome.produced;
            state.avail_out = static_cast<std::uint32_t>(output.size() - outcome.produced);
            int result = isal_calls().inflate(&state);
            outcome.produced = output.size() - state.avail_out;
            // At a block's end ISA-L hands back whole bytes it read ahead,
            // which may lie before what it was given this time.
            auto read = static_cast<long long>(available) - static_cast<long long>(state.avail_in);
            std::size_t& taken = isal.from_pending ? isal.pending_given : at;
            if (result < 0 || static_cast<long long>(taken) + read < 0)
                return give_up();
            taken = static_cast<std::size_t>(static_cast<long long>(taken) + read);
            if (state.block_state == ISAL_BLOCK_FINISH) {
                // Fewer bits than none: it read past what the stream holds.
                if (state.read_in_length < 0 || state.read_in_length > 64)
                    return give_up();
                if (!isal.unread_bits_in(at, !isal.from_pending))
                    isal.take_unread_bits();
                isal.part = isal.final_block ? Isal::Part::TRAILER : Isal::Part::BLOCK_START;
                continue;
            }
            if (outcome.produced == output.size())
                break;  // room wanted
            if (isal.from_pending && isal.pending_given < isal.pending_size)
                return give_up();  // never seen: ISA-L stopped inside what it was given
            if (isal.from_pending)
                continue;  // on to the input
            if (at == input.size())
                break;  // input wanted
            // ISA-L keeps back what a short output cannot take whole.
            if (result == ISAL_OUT_OVERFLOW && outcome.produced > 0)
                break;
            return give_up();
        }
        case Isal::Part::STORED: {
            // A step hands over stored bytes or produces output, not both.
            if (outcome.produced > 0)
                break;
            std::size_t count = std::min(isal.stored_left, input.size() - at);
            if (count == 0 && isal.stored_left > 0)
                break;  // input wanted
            outcome.passed_through = input.subspan(at, count);
            at += count;
            isal.stored_left -= count;
            std::size_t following = isal.stored_left;
            if (isal.stored_left == 0) {
                isal.part = isal.final_block ? Isal::Part::TRAILER : Isal::Part::BLOCK_START;
                // Where the next block is stored as well, none reaches back past its data.
                BlockHeader next = judge_block_header(input.subspan(at), 0);
                if (!isal.final_block && next.verdict == BlockHeaderVerdict::SOUND && next.stored)
                    following = next.stored_length;
            }
            isal.keep_stored_history(outcome.passed_through, following);
            if (count > 0)
                break;
            continue;  // an empty block
        }
        case Isal::Part::TRAILER: {
            // The rest of the last byte is padding; the check value follows.
            std::size_t skipped = isal.first_bit != 0 ? 1 : 0;
            std::size_t had = isal.pending_size;
            std::size_t wanted = skipped + 4;
            // Pending bytes past the trailer were read from this input ahead
            // of need, or from an earlier one: those go back, these cannot.
            if (had > wanted) {
                std::size_t extra = had - wanted;
                if (extra > at)
                    return give_up();
                at -= extra;
                isal.pending_size = wanted;
            } else {
                std::size_t taken = std::min(wanted - had, input.size() - at);
                std::memcpy(isal.pending.data() + had, input.data() + at, taken);
                isal.pending_size += taken;
                at += taken;
            }
            if (isal.pending_size < wanted)
                break;
            stored_check_ = u32_be_at(isal.pending.data() + skipped);
            isal.part = Isal::Part::DONE;
            outcome.status = InflateStatus::END;
            break;
        }
        case Isal::Part::DONE: break;
        }
        break;
    }
    outcome.used = at;
    if (outcome.status == InflateStatus::MORE)
        isal.keep_history(output.first(outcome.produced));
    return outcome;
}

#else

InflateStep Inflater::step_isal(std::span<const std::uint8_t>, std::span<std::uint8_t>)
{
    InflateStep outcome;
    outcome.status = InflateStatus::ERROR;
    return outcome;
}

#endif
