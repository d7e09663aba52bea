// The chunk CRC over a block: a byte at a time, eight bytes per step, the
// forms that fold with carry-less multiplication, 128 and 512 bits at a time,
// and the one chosen for the processor.
#include "png/crc32.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// A multiple of 16, so where crc_add_block folds, it folds the whole block and leaves no tail to
// the portable loop.
constexpr std::size_t BLOCK_SIZE = std::size_t{64} * 1024;

std::vector<std::uint8_t> random_block()
{
    // The fixed seed gives every benchmark the same bytes, so their times can be compared.
    std::mt19937 random(5);
    std::vector<std::uint8_t> block(BLOCK_SIZE);
    for (std::uint8_t& byte : block)
        byte = static_cast<std::uint8_t>(random());
    return block;
}

void crc_bytes(benchmark::State& state)
{
    std::vector<std::uint8_t> block = random_block();
    for (auto _ : state) {
        std::uint32_t crc = crc_start();
        for (std::uint8_t byte : block)
            crc = crc_add_byte(crc, byte);
        // The result has to count as used, or the compiler could drop the inline loop above.
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_SIZE));
}

void crc_block(benchmark::State& state)
{
    std::vector<std::uint8_t> block = random_block();
    // Without carry-less multiplication this call falls through to the portable loop and should
    // time much like crc_block_portable.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc_add_block(crc_start(), block));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_SIZE));
}

void crc_block_portable(benchmark::State& state)
{
    std::vector<std::uint8_t> block = random_block();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc_add_block_portable(crc_start(), block));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_SIZE));
}

#if defined(__x86_64__)
void crc_block_128_bit_fold(benchmark::State& state)
{
    std::vector<std::uint8_t> block = random_block();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc_add_block_narrow(crc_start(), block));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_SIZE));
}

// The 512-bit fold in 1, 2 and 4 registers: one register is a single chain
// of multiplications, each waiting for the one before.
void crc_block_512_bit_fold(benchmark::State& state)
{
    if (!has_wide_carryless_multiply()) {
        state.SkipWithError("the processor has no VPCLMULQDQ");
        return;
    }
    std::vector<std::uint8_t> block = random_block();
    const auto registers = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc_fold_wide(registers, crc_start(), block.data(), block.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_SIZE));
}
#endif

BENCHMARK(crc_bytes);
BENCHMARK(crc_block_portable);
#if defined(__x86_64__)
BENCHMARK(crc_block_128_bit_fold);
BENCHMARK(crc_block_512_bit_fold)->Arg(1)->Arg(2)->Arg(4);
#endif
BENCHMARK(crc_block);

}  // namespace

BENCHMARK_MAIN();
