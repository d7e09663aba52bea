#include "viewer/inflate.h"

#include <zlib.h>
#ifdef LUMVEX_WITH_ISAL
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>

#ifdef LUMVEX_WITH_ISAL

namespace {

// ISA-L is loaded the first time a stream asks for it, not at every start:
// the loader's work for it costs more than zlib takes over a small image.
// Its header gives the types, so a library whose calls differ fails to build.
struct IsalCalls {
    void* library = nullptr;  // kept open to the end: the calls stay valid for the process
    decltype(&isal_inflate_init) inflate_init = nullptr;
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
    calls.inflate = reinterpret_cast<decltype(&isal_inflate)>(dlsym(calls.library, "isal_inflate"));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    if (calls.inflate_init == nullptr || calls.inflate == nullptr) {
        dlclose(calls.library);
        calls = {};
    }
    return calls;
}

// Loaded once; without the library (or either call) zlib inflates.
const IsalCalls& isal_calls()
{
    static const IsalCalls calls = load_isal();
    return calls;
}

}  // namespace

#endif

bool inflate_backend_built(InflateBackend backend)
{
#ifdef LUMVEX_WITH_ISAL
    return backend == InflateBackend::zlib ||
           (backend == InflateBackend::isal && isal_calls().inflate != nullptr);
#else
    return backend == InflateBackend::zlib;
#endif
}

InflateBackend fastest_inflate_backend()
{
#ifdef LUMVEX_WITH_ISAL
    return InflateBackend::isal;
#else
    return InflateBackend::zlib;
#endif
}

struct Inflater::Zlib {
    z_stream stream{};
    bool ready = false;
    ~Zlib()
    {
        if (ready)
            inflateEnd(&stream);
    }
};

#ifdef LUMVEX_WITH_ISAL
// ISA-L inflates raw deflate data; the zlib header and trailer around it are
// read here, with zlib's words for a header it refuses.
struct Inflater::Isal {
    enum class Part { header, dictionary, body, trailer };
    inflate_state state{};
    Part part = Part::header;
    std::array<std::uint8_t, 2> header{};
    int count = 0;  // bytes of the current part taken
    // Counted from the stream's first byte: where the input given begins, how
    // far ISA-L has read, and where the deflate data ends once it is known.
    std::uint64_t position = 0;
    std::uint64_t consumed = 0;
    std::uint64_t deflate_end = 0;
    bool end_known = false;
    std::array<std::uint8_t, 16> recent{};  // the last bytes ISA-L read, by position
};
#else
// Never made: without ISA-L every inflater is zlib's.
struct Inflater::Isal {};
#endif

// Whether ISA-L can be loaded is asked by the first start(), not here.
Inflater::Inflater(InflateBackend backend) : backend_(backend) {}

Inflater::~Inflater() = default;

bool Inflater::start()
{
    last_four_ = 0;
    if (backend_ != InflateBackend::zlib && !inflate_backend_built(backend_))
        backend_ = InflateBackend::zlib;
    if (backend_ == InflateBackend::zlib) {
        if (!zlib_) {
            zlib_ = std::make_unique<Zlib>();
            if (inflateInit(&zlib_->stream) != Z_OK) {
                zlib_.reset();
                return false;
            }
            zlib_->ready = true;
        } else if (inflateReset(&zlib_->stream) != Z_OK) {
            return false;
        }
        // The caller's Adler-32 is the faster one.
        inflateValidate(&zlib_->stream, 0);
        return true;
    }
#ifdef LUMVEX_WITH_ISAL
    if (!isal_)
        isal_ = std::make_unique<Isal>();
    Isal& isal = *isal_;
    isal.part = Isal::Part::header;
    isal.count = 0;
    isal.position = isal.consumed = isal.deflate_end = 0;
    isal.end_known = false;
#endif
    return true;
}

void Inflater::remember(std::span<const std::uint8_t> used)
{
    // Only the last four can still be the trailer.
    for (std::uint8_t byte : used.last(std::min<std::size_t>(used.size(), 4)))
        last_four_ = last_four_ << 8 | byte;
}

InflateStep Inflater::step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output)
{
    return backend_ == InflateBackend::zlib ? step_zlib(input, output) : step_isal(input, output);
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
    remember(input.first(outcome.used));
    if (result == Z_STREAM_END) {
        outcome.status = InflateStatus::end;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
        outcome.status = InflateStatus::error;
        outcome.message = stream.msg != nullptr ? stream.msg : zError(result);
    }
    return outcome;
}

#ifdef LUMVEX_WITH_ISAL

namespace {

const char* isal_message(int result)
{
    switch (result) {
    case ISAL_INVALID_BLOCK: return "invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "invalid deflate code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "invalid deflate data";
    }
}

}  // namespace

InflateStep Inflater::step_isal(std::span<const std::uint8_t> input, std::span<std::uint8_t> output)
{
    Isal& isal = *isal_;
    InflateStep outcome;
    std::size_t at = 0;
    // The bytes of the zlib wrapper, one at a time; they are few.
    auto take = [&](std::uint8_t byte) {
        last_four_ = last_four_ << 8 | byte;
        ++isal.count;
    };
    auto finish_step = [&](std::size_t used) {
        outcome.used = used;
        isal.position += used;
        return outcome;
    };
    while (isal.part == Isal::Part::header && at < input.size()) {
        isal.header[static_cast<std::size_t>(isal.count)] = input[at];
        take(input[at++]);
        if (isal.count < 2)
            continue;
        unsigned method = isal.header[0] & 0x0F;
        unsigned window_bits = (isal.header[0] >> 4) + 8;
        outcome.status = InflateStatus::error;
        if ((isal.header[0] * 256U + isal.header[1]) % 31 != 0) {
            outcome.message = "incorrect header check";
            return finish_step(at);
        }
        if (method != Z_DEFLATED) {
            outcome.message = "unknown compression method";
            return finish_step(at);
        }
        if (window_bits > 15) {
            outcome.message = "invalid window size";
            return finish_step(at);
        }
        outcome.status = InflateStatus::more;
        isal.count = 0;
        if ((isal.header[1] & 0x20) != 0) {
            isal.part = Isal::Part::dictionary;
        } else {
            isal.part = Isal::Part::body;
            isal_calls().inflate_init(&isal.state);
            isal.state.crc_flag = ISAL_DEFLATE;
            // The whole 32 KiB: zlib too takes a distance past a smaller
            // window the header names, wherever it still holds the bytes.
            isal.state.hist_bits = 0;
            isal.consumed = isal.position + at;
        }
    }
    while (isal.part == Isal::Part::dictionary && at < input.size()) {
        take(input[at++]);
        if (isal.count == 4) {
            outcome.status = InflateStatus::error;
            outcome.message = zError(Z_NEED_DICT);
            return finish_step(at);
        }
    }
    if (isal.part == Isal::Part::body) {
        inflate_state& state = isal.state;
        state.next_in = const_cast<std::uint8_t*>(input.data() + at);
        state.avail_in = static_cast<std::uint32_t>(input.size() - at);
        state.next_out = output.data();
        state.avail_out = static_cast<std::uint32_t>(output.size());
        int result = isal_calls().inflate(&state);
        outcome.produced = output.size() - state.avail_out;
        // Where ISA-L stopped reading, counted from the stream's start. At the
        // end of the deflate data it may give bytes back, from this input or
        // an earlier one: the last few it read are kept.
        std::uint64_t stopped = isal.position + static_cast<std::uint64_t>(state.next_in - input.data());
        for (std::uint64_t p = std::max({isal.consumed, stopped - std::min<std::uint64_t>(stopped, 16),
                                         isal.position});
             p < stopped; ++p)
            isal.recent[p % isal.recent.size()] = input[static_cast<std::size_t>(p - isal.position)];
        isal.consumed = std::max(isal.consumed, stopped);
        if (result < 0) {
            outcome.status = InflateStatus::error;
            outcome.message = isal_message(result);
            return finish_step(static_cast<std::size_t>(std::max(stopped, isal.position) - isal.position));
        }
        bool ended = state.block_state == ISAL_BLOCK_INPUT_DONE ||
                     state.block_state == ISAL_BLOCK_FINISH;
        if (ended && !isal.end_known) {
            // Whole bytes left in its bit buffer were read past the deflate
            // data; the rest of a byte belongs to it.
            isal.deflate_end = stopped - static_cast<std::uint64_t>(state.read_in_length / 8);
            isal.end_known = true;
        }
        if (!ended)
            return finish_step(static_cast<std::size_t>(stopped - isal.position));
        // Nothing past the trailer counts as taken: it goes back to the caller.
        std::uint64_t trailer_end = isal.deflate_end + 4;
        std::uint64_t used_to = std::clamp(trailer_end, isal.position + at, std::max(stopped, isal.position + at));
        if (state.block_state != ISAL_BLOCK_FINISH)
            return finish_step(static_cast<std::size_t>(used_to - isal.position));
        isal.part = Isal::Part::trailer;
        isal.count = 0;
    }
    if (isal.part == Isal::Part::trailer) {
        // The trailer's bytes: those already read from the ones kept, the
        // rest from this input.
        for (; isal.count < 4; ) {
            std::uint64_t p = isal.deflate_end + static_cast<std::uint64_t>(isal.count);
            if (p >= isal.position) {
                if (p - isal.position >= input.size())
                    break;
                take(input[static_cast<std::size_t>(p - isal.position)]);
            } else {
                take(isal.recent[p % isal.recent.size()]);
            }
        }
        std::uint64_t reached = isal.deflate_end + static_cast<std::uint64_t>(isal.count);
        std::size_t used = reached > isal.position
                               ? static_cast<std::size_t>(std::min<std::uint64_t>(reached - isal.position, input.size()))
                               : 0;
        if (isal.count == 4)
            outcome.status = InflateStatus::end;
        return finish_step(used);
    }
    return finish_step(at);
}

#else

InflateStep Inflater::step_isal(std::span<const std::uint8_t> input, std::span<std::uint8_t> output)
{
    return step_zlib(input, output);
}

#endif
