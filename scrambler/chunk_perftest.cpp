// The XOR-and-CRC loop of kavrel: one large IDAT chunk carried through
// process_chunk between two streams in memory, without the disk.
#include "scrambler/chunk.h"

#include "png/stream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr std::size_t DATA_SIZE = std::size_t{4} << 20;

std::vector<std::uint8_t> idat_chunk()
{
    std::vector<std::uint8_t> chunk = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
    put_u32_be_at(chunk.data(), static_cast<std::uint32_t>(DATA_SIZE));
    std::mt19937 random(9);
    for (std::size_t i = 0; i < DATA_SIZE; ++i)
        chunk.push_back(static_cast<std::uint8_t>(random()));
    chunk.insert(chunk.end(), {0, 0, 0, 0});  // the stored CRC, replaced
    return chunk;
}

void carry_idat(benchmark::State& state)
{
    std::vector<std::uint8_t> input = idat_chunk();
    std::vector<std::uint8_t> output(input.size());
    // The progress line goes to /dev/null, not into the benchmark's own report.
    std::FILE* progress = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        std::FILE* in = fmemopen(input.data(), input.size(), "rb");
        std::FILE* out = fmemopen(output.data(), output.size(), "wb");
        PassState fresh;
        benchmark::DoNotOptimize(process_chunk({in, out, progress}, false, SCRAMBLE_KEY, fresh));
        std::fclose(out);
        std::fclose(in);
    }
    std::fclose(progress);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DATA_SIZE));
}

BENCHMARK(carry_idat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
