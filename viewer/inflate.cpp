#include "viewer/inflate.h"

#include <zlib.h>
#ifdef LUMVEX_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>

bool inflate_backend_built(InflateBackend backend)
{
#ifdef LUMVEX_WITH_ISAL
    return backend == InflateBackend::zlib || backend == InflateBackend::isal;
#else
    return backend == InflateBackend::zlib;
#endif
}

InflateBackend fastest_inflate_backend()
{
    return inflate_backend_built(InflateBackend::isal) ? InflateBackend::isal
                                                       : InflateBackend::zlib;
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

// ISA-L inflates raw deflate data; the zlib header and trailer around it are
// read here, with zlib's words for a header it refuses.
struct Inflater::Isal {
    enum class Part { header, dictionary, body, trailer };
#ifdef LUMVEX_WITH_ISAL
    inflate_state state{};
#endif
    Part part = Part::header;
    std::array<std::uint8_t, 2> header{};
    int count = 0;  // bytes of the current part taken
};

Inflater::Inflater(InflateBackend backend)
    : backend_(inflate_backend_built(backend) ? backend : InflateBackend::zlib)
{
}

Inflater::~Inflater() = default;

bool Inflater::start()
{
    last_four_ = 0;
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
    if (!isal_)
        isal_ = std::make_unique<Isal>();
    isal_->part = Isal::Part::header;
    isal_->count = 0;
    return true;
}

void Inflater::remember(std::span<const std::uint8_t> used)
{
    for (std::uint8_t byte : used)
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
    InflateStep step;
    step.used = input.size() - stream.avail_in;
    step.produced = output.size() - stream.avail_out;
    remember(input.first(step.used));
    if (result == Z_STREAM_END) {
        step.status = InflateStatus::end;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
        step.status = InflateStatus::error;
        step.message = stream.msg != nullptr ? stream.msg : zError(result);
    }
    return step;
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
    InflateStep step;
    std::size_t at = 0;
    // The bytes of the zlib wrapper, one at a time; they are few.
    auto take = [&](std::uint8_t byte) {
        last_four_ = last_four_ << 8 | byte;
        ++isal.count;
    };
    while (isal.part == Isal::Part::header && at < input.size()) {
        isal.header[static_cast<std::size_t>(isal.count)] = input[at];
        take(input[at++]);
        if (isal.count < 2)
            continue;
        unsigned method = isal.header[0] & 0x0F;
        unsigned window_bits = (isal.header[0] >> 4) + 8;
        step.used = at;
        step.status = InflateStatus::error;
        if ((isal.header[0] * 256U + isal.header[1]) % 31 != 0) {
            step.message = "incorrect header check";
            return step;
        }
        if (method != Z_DEFLATED) {
            step.message = "unknown compression method";
            return step;
        }
        if (window_bits > 15) {
            step.message = "invalid window size";
            return step;
        }
        step.status = InflateStatus::more;
        isal.count = 0;
        if ((isal.header[1] & 0x20) != 0) {
            isal.part = Isal::Part::dictionary;
        } else {
            isal.part = Isal::Part::body;
            isal_inflate_init(&isal.state);
            isal.state.crc_flag = ISAL_DEFLATE;
            isal.state.hist_bits = window_bits;
        }
    }
    while (isal.part == Isal::Part::dictionary && at < input.size()) {
        take(input[at++]);
        if (isal.count == 4) {
            step.used = at;
            step.status = InflateStatus::error;
            step.message = zError(Z_NEED_DICT);
            return step;
        }
    }
    if (isal.part == Isal::Part::body) {
        inflate_state& state = isal.state;
        state.next_in = const_cast<std::uint8_t*>(input.data() + at);
        state.avail_in = static_cast<std::uint32_t>(input.size() - at);
        state.next_out = output.data();
        state.avail_out = static_cast<std::uint32_t>(output.size());
        int result = isal_inflate(&state);
        step.produced = output.size() - state.avail_out;
        if (result < 0) {
            step.used = input.size() - state.avail_in;
            step.status = InflateStatus::error;
            step.message = isal_message(result);
            return step;
        }
        auto taken = static_cast<std::size_t>(state.next_in - input.data());
        // Once the deflate data has ended, ISA-L's bit buffer may hold bytes
        // read past it, behind the rest of the last byte: the trailer starts
        // there. What it read beyond the trailer goes back to the input it
        // came from (from an earlier input it cannot, and is not seen).
        bool ended = state.block_state == ISAL_BLOCK_INPUT_DONE ||
                     state.block_state == ISAL_BLOCK_FINISH;
        auto ahead = ended ? static_cast<unsigned>(state.read_in_length / 8) : 0U;
        std::size_t beyond = ahead > 4 ? ahead - 4 : 0;
        at = taken - std::min(beyond, taken - at);
        if (state.block_state != ISAL_BLOCK_FINISH) {
            step.used = at;
            return step;
        }
        isal.part = Isal::Part::trailer;
        isal.count = 0;
        std::uint64_t bits = state.read_in >> (state.read_in_length % 8);
        for (unsigned i = 0; i < ahead && isal.count < 4; ++i)
            take(static_cast<std::uint8_t>(bits >> (8 * i)));
        if (isal.count == 4) {
            step.used = at;
            step.status = InflateStatus::end;
            return step;
        }
    }
    while (isal.part == Isal::Part::trailer && at < input.size()) {
        take(input[at++]);
        if (isal.count == 4) {
            step.used = at;
            step.status = InflateStatus::end;
            return step;
        }
    }
    step.used = at;
    return step;
}

#else

InflateStep Inflater::step_isal(std::span<const std::uint8_t> input, std::span<std::uint8_t> output)
{
    return step_zlib(input, output);
}

#endif
