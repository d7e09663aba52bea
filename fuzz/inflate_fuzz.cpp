// The inflaters behind lumvex -k on the same arbitrary stream, fed in the
// same pieces (the first input byte chooses their size, the second the size
// of the output buffer), and on the rest of the input compressed by zlib,
// whole and with one bit or byte changed: wherever ISA-L takes a stream to
// its end, zlib, the reference, must too, with the same bytes out, the same
// input taken and the same stored check value; where zlib refuses it, ISA-L
// gives up, so that lumvex finds what zlib finds. A stream that zlib wrote
// ISA-L ends. No backend may take more input than it is given.
#include "fuzz/memory_stream.h"
#include "viewer/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Outcome {
    InflateStatus status = InflateStatus::MORE;
    std::string output;
    std::size_t used = 0;
    std::uint32_t stored = 0;
};

Outcome inflate_all(InflateBackend backend, const std::uint8_t* data, std::size_t size,
                    std::size_t piece, std::size_t output_size)
{
    Inflater inflater(backend);
    Outcome outcome;
    require(inflater.start(), "an inflater starts");
    std::vector<std::uint8_t> output(output_size);
    for (std::size_t at = 0; at < size && outcome.status == InflateStatus::MORE; at += piece) {
        std::span<const std::uint8_t> input(data + at, std::min(piece, size - at));
        for (;;) {
            InflateStep step = inflater.step(input, output);
            require(step.used <= input.size() && step.produced <= output.size(),
                    "a step stays inside its buffers");
            outcome.output.append(reinterpret_cast<const char*>(output.data()), step.produced);
            outcome.output.append(reinterpret_cast<const char*>(step.passed_through.data()),
                                  step.passed_through.size());
            outcome.used += step.used;
            input = input.subspan(step.used);
            if (step.status != InflateStatus::MORE) {
                outcome.status = step.status;
                break;
            }
            if (input.empty() && step.produced < output.size())
                break;
            // A bound on the output: a stream of this size cannot give more.
            if (outcome.output.size() > (size + 1) * 1032)
                return outcome;
        }
    }
    if (outcome.status == InflateStatus::END)
        outcome.stored = inflater.stored_check();
    return outcome;
}

// `written_by_zlib`: the stream is zlib's own, whose codes ISA-L reads as sound.
void compare(const std::uint8_t* data, std::size_t size, std::size_t piece, std::size_t output_size,
             bool written_by_zlib = false)
{
    Outcome zlib = inflate_all(InflateBackend::ZLIB, data, size, piece, output_size);
    Outcome isal = inflate_all(InflateBackend::ISAL, data, size, piece, output_size);
    if (isal.status == InflateStatus::END) {
        require(zlib.status == InflateStatus::END, "a stream ISA-L ends zlib ends too");
        require(zlib.output == isal.output, "the same bytes out");
        require(zlib.used == isal.used, "the same input taken");
        require(zlib.stored == isal.stored, "the same stored check value");
    }
    if (zlib.status == InflateStatus::ERROR)
        require(isal.status != InflateStatus::END, "where zlib refuses a stream ISA-L gives up");
    if (written_by_zlib)
        require(isal.status == InflateStatus::END, "a stream zlib wrote ISA-L ends");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || !inflate_backend_available(InflateBackend::ISAL))
        return 0;
    std::size_t piece = 1 + data[0] % 64;
    if (data[0] >= 192)
        piece = size;
    std::size_t output_size = 1 + static_cast<std::size_t>(data[1]) * 67;
    compare(data + 2, size - 2, piece, output_size);
    // The same stream as zlib would write it, one bit or byte of it changed:
    // the input chooses which, and how.
    if (size < 8)
        return 0;
    std::vector<std::uint8_t> raw(data + 8, data + size);
    uLongf bound = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> stream(bound);
    int level = data[2] % 10;
    if (compress2(stream.data(), &bound, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
        return 0;
    stream.resize(bound);
    compare(stream.data(), stream.size(), piece, output_size, true);
    std::uint32_t where = std::uint32_t{data[3]} << 16 | std::uint32_t{data[4]} << 8 | data[5];
    std::size_t at = where % stream.size();
    if ((data[6] & 1) != 0)
        stream[at] = static_cast<std::uint8_t>(stream[at] ^ (1U << (data[7] % 8)));
    else
        stream[at] = data[7];
    compare(stream.data(), stream.size(), piece, output_size);
    return 0;
}
