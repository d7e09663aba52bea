// The mapping loops alone, on Italian-like text with about 3 % accented
// letters, without the cost of reading and writing.
#include "accent/map_block.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t BLOCK_SIZE = std::size_t{64} * 1024;

std::vector<std::uint8_t> italian_text(std::size_t size)
{
    constexpr std::string_view WORDS[] = {"perch\xE9", "citt\xE0", "casa",  "strada", "giorno",
                                          "sera",     "acqua",    "della", "nella",  "il",
                                          "la",       "che",      "non",   "tempo",  "lavoro",
                                          "amico",    "scuola",   "libro", "parola", "quando"};
    std::mt19937 random(3);
    std::vector<std::uint8_t> text;
    while (text.size() < size) {
        std::string_view word = WORDS[random() % std::size(WORDS)];
        text.insert(text.end(), word.begin(), word.end());
        text.push_back(random() % 12 == 0 ? '\n' : ' ');
    }
    text.resize(size);
    return text;
}

template <const ReplacementTable& TABLE>
void map_text_block(benchmark::State& state)
{
    std::vector<std::uint8_t> block = italian_text(BLOCK_SIZE);
    block.resize(BLOCK_SIZE + MAP_SLACK);
    std::vector<std::uint8_t> out(BLOCK_SIZE * LONGEST_REPLACEMENT + MAP_SLACK);
    for (auto _ : state) {
        benchmark::DoNotOptimize(map_text<TABLE>({block.data(), BLOCK_SIZE}, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_SIZE));
}

template <const ByteTable& TABLE>
void map_bytes_block(benchmark::State& state)
{
    std::vector<std::uint8_t> text = italian_text(BLOCK_SIZE);
    for (auto _ : state) {
        map_bytes<TABLE>(text);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_SIZE));
}

BENCHMARK(map_text_block<ASCII_REPLACEMENTS>)->Name("map_text/ascii");
BENCHMARK(map_text_block<HTML_REPLACEMENTS>)->Name("map_text/html");
BENCHMARK(map_text_block<INFORM_REPLACEMENTS>)->Name("map_text/inform");
BENCHMARK(map_bytes_block<DOS_BYTES>)->Name("map_bytes/dos");
BENCHMARK(map_bytes_block<WIN_BYTES>)->Name("map_bytes/win");

}  // namespace

BENCHMARK_MAIN();
