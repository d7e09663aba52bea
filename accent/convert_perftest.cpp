// The mapping loops alone, on Italian-like text with about 3 % accented
// letters (Latin-1, or UTF-8 for the -u loops; -d -u also on dialogue in
// typographic quotes), without the cost of reading and writing. Each round maps the next of 64
// different blocks, as a real input brings new text to every block: on one block mapped again and
// again the branch predictor would learn where its accented letters are.
#include "accent/map_block.h"
#include "accent/map_utf8.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

// Input bytes in a block, without its slack. The stride in map_blocks, the size of its output
// buffer and the bytes it reports all follow from this number.
constexpr std::size_t BLOCK_SIZE = std::size_t{64} * 1024;
// 64 blocks of 64 KiB make 4 MiB of text before the slack is added.
constexpr std::size_t BLOCKS = 64;

constexpr std::string_view LATIN1_WORDS[] = {"perch\xE9", "citt\xE0", "casa",  "strada", "giorno",
                                             "sera",      "acqua",    "della", "nella",  "il",
                                             "la",        "che",      "non",   "tempo",  "lavoro",
                                             "amico",     "scuola",   "libro", "parola", "quando"};
// The words of LATIN1_WORDS in the same order. With the same seed and the same count, both texts
// draw the same sequence of words; a block of this one holds slightly fewer, as each accented
// letter takes two bytes.
constexpr std::string_view UTF8_WORDS[] = {
    "perch\xC3\xA9", "citt\xC3\xA0", "casa",   "strada", "giorno", "sera",  "acqua",
    "della",         "nella",        "il",     "la",     "che",    "non",   "tempo",
    "lavoro",        "amico",        "scuola", "libro",  "parola", "quando"};

// The same in typographic quotes, a line of dialogue at a time.
// clang-format off
constexpr std::string_view UTF8_QUOTED_WORDS[] = {
    "perch\xC3\xA9", "citt\xC3\xA0", "casa",  "strada", "giorno", "sera",   "acqua",
    "della",         "nella",        "il",    "la",     "che",    "non",    "tempo",
    "lavoro",        "amico",        "scuola", "libro", "parola", "\xE2\x80\x9Cquando",
    "l\342\200\231acqua", "dice\xE2\x80\x9D"};
// clang-format on

template <std::size_t N>
std::vector<std::uint8_t> italian_text(std::size_t size, const std::string_view (&words)[N])
{
    // A fixed seed: each run, and each benchmark on the same words, maps the same text, so their
    // figures can be compared.
    std::mt19937 random(3);
    std::vector<std::uint8_t> text;
    while (text.size() < size) {
        std::string_view word = words[random() % std::size(words)];
        text.insert(text.end(), word.begin(), word.end());
        // A second draw for each word: a line ends after about one word in twelve.
        text.push_back(random() % 12 == 0 ? '\n' : ' ');
    }
    // The loop stops past `size`, by up to a word and its separator. The cut can fall inside a
    // character: "perch\xC3\xA9 " cut to 6 bytes ends in a lone \xC3.
    text.resize(size);
    return text;
}

// BLOCKS blocks of text, each followed by the slack the loops read past it.
template <std::size_t N>
std::vector<std::uint8_t> text_blocks(const std::string_view (&words)[N], std::size_t slack)
{
    // One running text, cut every BLOCK_SIZE bytes wherever that falls, so a block may begin or
    // end within a word or within a UTF-8 sequence.
    std::vector<std::uint8_t> text = italian_text(BLOCKS * BLOCK_SIZE, words);
    std::vector<std::uint8_t> blocks;
    for (std::size_t block = 0; block < BLOCKS; ++block) {
        auto start = text.begin() + static_cast<std::ptrdiff_t>(block * BLOCK_SIZE);
        blocks.insert(blocks.end(), start, start + BLOCK_SIZE);
        // The slack is zero bytes, not the next block's text, and the last block has it too, so
        // reads past its end stay inside the vector. Block n therefore starts at n * (BLOCK_SIZE +
        // slack).
        blocks.resize(blocks.size() + slack);
    }
    return blocks;
}

// Runs `map(block, out)` over the blocks in turn.
template <typename Map>
void map_blocks(benchmark::State& state, std::vector<std::uint8_t> blocks, std::size_t slack,
                Map map)
{
    // Room for a block in which every byte becomes the longest replacement. It is allocated before
    // the timed loop and overwritten in each round.
    std::vector<std::uint8_t> out(BLOCK_SIZE * LONGEST_REPLACEMENT + UTF8_MAP_SLACK);
    std::size_t block = 0;
    for (auto _ : state) {
        // `slack` must be the one given to text_blocks: with 32 bytes, block 2 starts at 131136,
        // with none at 131072.
        std::uint8_t* start = blocks.data() + block * (BLOCK_SIZE + slack);
        // Using the result keeps the compiler from dropping the call.
        benchmark::DoNotOptimize(map(std::span<std::uint8_t>{start, BLOCK_SIZE}, out.data()));
        // Counts as a read of memory, so that the stores to `out`, or to the block itself, are not
        // removed as dead.
        benchmark::ClobberMemory();
        block = (block + 1) % BLOCKS;
    }
    // Counts input bytes, whatever the length of the output, so the rates of modes that lengthen
    // the text differently share one base.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK_SIZE));
}

template <const ReplacementTable& TABLE>
void map_text_block(benchmark::State& state)
{
    map_blocks(state, text_blocks(LATIN1_WORDS, MAP_SLACK), MAP_SLACK,
               [](std::span<std::uint8_t> block, std::uint8_t* out) {
                   return map_text<TABLE>(block, out);
               });
}

template <const ByteTable& TABLE>
void map_bytes_block(benchmark::State& state)
{
    // These loops get no slack: the blocks stand back to back. They are rewritten in place, so
    // from the second pass over them the loop maps its own earlier output.
    map_blocks(state, text_blocks(LATIN1_WORDS, 0), 0,
               [](std::span<std::uint8_t> block, std::uint8_t*) {
                   map_bytes<TABLE>(block);
                   // The mapping keeps the length, so the block's size stands for the count that
                   // the other loops return.
                   return block.size();
               });
}

template <const ByteTable& TABLE>
void map_bytes_portable_block(benchmark::State& state)
{
    map_blocks(state, text_blocks(LATIN1_WORDS, 0), 0,
               [](std::span<std::uint8_t> block, std::uint8_t*) {
                   map_bytes_portable<TABLE>(block);
                   return block.size();
               });
}

template <const ReplacementTable& TABLE>
void map_utf8_text_block(benchmark::State& state)
{
    map_blocks(state, text_blocks(UTF8_WORDS, UTF8_MAP_SLACK), UTF8_MAP_SLACK,
               [](std::span<std::uint8_t> block, std::uint8_t* out) {
                   // With `last` false, a sequence cut off at the block's end is held back, not
                   // written. The kept count is dropped, as the next round maps a separate block.
                   return map_utf8_text<TABLE>(block, false, out).written;
               });
}

// The loop comes as an argument, not as a table, so one template serves the dispatched and the
// AVX2 form on either list of words.
template <typename Map, std::size_t N>
void map_utf8_dos_block(benchmark::State& state, const std::string_view (&words)[N], Map map)
{
    map_blocks(state, text_blocks(words, UTF8_MAP_SLACK), UTF8_MAP_SLACK,
               [map](std::span<std::uint8_t> block, std::uint8_t* out) {
                   // A new state for each block: neither lost characters nor anything else carries
                   // over between rounds.
                   Utf8State utf8;
                   return map(block, false, utf8, out).written;
               });
}

#if defined(MAP_BYTES_AVX2)
// The AVX2 forms beside the dispatched ones (AVX-512 where the processor has
// it), on the same blocks in the same run.
template <const ReplacementTable& TABLE>
void map_text_avx2_block(benchmark::State& state)
{
    map_blocks(state, text_blocks(LATIN1_WORDS, MAP_SLACK), MAP_SLACK,
               [](std::span<std::uint8_t> block, std::uint8_t* out) {
                   return map_text_fast<TABLE>(block, out);
               });
}

template <const ByteTable& TABLE>
void map_bytes_avx2_block(benchmark::State& state)
{
    map_blocks(state, text_blocks(LATIN1_WORDS, 0), 0,
               [](std::span<std::uint8_t> block, std::uint8_t*) {
                   map_bytes_avx2<TABLE>(block);
                   return block.size();
               });
}

template <const ReplacementTable& TABLE>
void map_utf8_text_avx2_block(benchmark::State& state)
{
    map_blocks(state, text_blocks(UTF8_WORDS, UTF8_MAP_SLACK), UTF8_MAP_SLACK,
               [](std::span<std::uint8_t> block, std::uint8_t* out) {
                   return map_utf8_text_fast<TABLE>(block, false, out).written;
               });
}

BENCHMARK(map_text_avx2_block<ASCII_REPLACEMENTS>)->Name("map_text_avx2/ascii");
BENCHMARK(map_text_avx2_block<INFORM_REPLACEMENTS>)->Name("map_text_avx2/inform");
BENCHMARK(map_text_avx2_block<CP850_TO_UTF8>)->Name("map_text_avx2/cp850_to_utf8");
BENCHMARK(map_bytes_avx2_block<DOS_BYTES>)->Name("map_bytes_avx2/dos");
BENCHMARK(map_utf8_text_avx2_block<UTF8_ASCII_REPLACEMENTS>)->Name("map_utf8_text_avx2/ascii");
BENCHMARK(map_utf8_text_avx2_block<UTF8_INFORM_REPLACEMENTS>)->Name("map_utf8_text_avx2/inform");
// The arguments after the label go to the function after `state`; Name replaces the name built
// from the label.
BENCHMARK_CAPTURE(map_utf8_dos_block, avx2, UTF8_WORDS, map_utf8_dos_fast)
    ->Name("map_utf8_dos_avx2");
BENCHMARK_CAPTURE(map_utf8_dos_block, avx2_quotes, UTF8_QUOTED_WORDS, map_utf8_dos_fast)
    ->Name("map_utf8_dos_avx2/quotes");
#endif

BENCHMARK(map_text_block<ASCII_REPLACEMENTS>)->Name("map_text/ascii");
BENCHMARK(map_text_block<HTML_REPLACEMENTS>)->Name("map_text/html");
BENCHMARK(map_text_block<INFORM_REPLACEMENTS>)->Name("map_text/inform");
BENCHMARK(map_bytes_block<DOS_BYTES>)->Name("map_bytes/dos");
BENCHMARK(map_bytes_block<WIN_BYTES>)->Name("map_bytes/win");
BENCHMARK(map_bytes_portable_block<DOS_BYTES>)->Name("map_bytes_portable/dos");
BENCHMARK(map_bytes_portable_block<WIN_BYTES>)->Name("map_bytes_portable/win");
BENCHMARK(map_utf8_text_block<UTF8_ASCII_REPLACEMENTS>)->Name("map_utf8_text/ascii");
BENCHMARK(map_utf8_text_block<UTF8_HTML_REPLACEMENTS>)->Name("map_utf8_text/html");
BENCHMARK(map_utf8_text_block<UTF8_INFORM_REPLACEMENTS>)->Name("map_utf8_text/inform");
BENCHMARK_CAPTURE(map_utf8_dos_block, dispatched, UTF8_WORDS, map_utf8_dos)->Name("map_utf8_dos");
BENCHMARK_CAPTURE(map_utf8_dos_block, quotes, UTF8_QUOTED_WORDS, map_utf8_dos)
    ->Name("map_utf8_dos/quotes");
// The Latin-1 words serve here too: read as code page 850, \xE9 and \xE0 are other letters, but
// still two bytes each in UTF-8.
BENCHMARK(map_text_block<CP850_TO_UTF8>)->Name("map_text/cp850_to_utf8");

}  // namespace

BENCHMARK_MAIN();
