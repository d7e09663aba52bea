// The inflaters behind lumvex -k on the same arbitrary stream, fed in the
// same pieces (the first input byte chooses their size, the second the size
// of the output buffer): wherever zlib, the reference, takes a stream to its
// end, ISA-L must too, with the same bytes out, the same input taken and the
// same stored check value. (ISA-L takes some streams zlib refuses: code
// length sets that zlib finds incomplete; there it may end where zlib does
// not.) No backend may take more input than it is given.
#include "fuzz/memory_stream.h"
#include "viewer/inflate.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Outcome {
    InflateStatus status = InflateStatus::more;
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
    for (std::size_t at = 0; at < size && outcome.status == InflateStatus::more; at += piece) {
        std::span<const std::uint8_t> input(data + at, std::min(piece, size - at));
        for (;;) {
            InflateStep step = inflater.step(input, output);
            require(step.used <= input.size() && step.produced <= output.size(),
                    "a step stays inside its buffers");
            outcome.output.append(reinterpret_cast<const char*>(output.data()), step.produced);
            outcome.used += step.used;
            input = input.subspan(step.used);
            if (step.status != InflateStatus::more) {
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
    if (outcome.status == InflateStatus::end)
        outcome.stored = inflater.stored_check();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || !inflate_backend_built(InflateBackend::isal))
        return 0;
    std::size_t piece = 1 + data[0] % 64;
    if (data[0] >= 192)
        piece = size;
    std::size_t output_size = 1 + static_cast<std::size_t>(data[1]) * 67;
    Outcome zlib = inflate_all(InflateBackend::zlib, data + 2, size - 2, piece, output_size);
    Outcome isal = inflate_all(InflateBackend::isal, data + 2, size - 2, piece, output_size);
    if (zlib.status == InflateStatus::end) {
        require(isal.status == InflateStatus::end, "a stream zlib ends ISA-L ends too");
        require(zlib.output == isal.output, "the same bytes out");
        require(zlib.used == isal.used, "the same input taken");
        require(zlib.stored == isal.stored, "the same stored check value");
    }
    return 0;
}
