#include "accent/map_block.h"
#include "accent/utf8_mappings.h"
#include "tests/accent_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Text in which every byte value comes up, in runs of every length around
// the group and vector sizes.
std::vector<std::string> sample_blocks()
{
    std::mt19937 random(17);
    std::vector<std::string> blocks;
    for (std::size_t size = 0; size < 300; ++size) {
        std::string block;
        for (std::size_t i = 0; i < size; ++i)
            block += static_cast<char>(random() % 3 == 0 ? random() : 'a' + random() % 26);
        blocks.push_back(block);
    }
    return blocks;
}

// Blocks that the text loops' walk may get wrong: every byte value at the
// edges of a group and of a run copy; rewritten bytes with runs of every
// length between them, and groups with more rewritten bytes than a group
// lists at once; text across the edges of the spans listed at once.
std::vector<std::string> walk_blocks()
{
    std::vector<std::string> blocks;
    for (std::size_t at : {0, 1, 62, 63, 64, 65, 126, 127, 128, 129, 130, 199}) {
        for (int byte = 0; byte < 256; ++byte) {
            std::string block(200, 'a');
            block[at] = static_cast<char>(byte);
            blocks.push_back(block);
        }
    }
    for (std::size_t run = 0; run < 300; ++run) {
        std::string block;
        for (int separator = 0; separator < 3; ++separator)
            block.append(1, '\xE0').append(run, 'x');
        blocks.push_back(block.append("&\xE9"));
    }
    for (std::size_t size = 1; size <= 3 * GROUP_SIZE; ++size) {
        blocks.push_back(std::string(size, '\xE8'));
        blocks.push_back(std::string(size, '&'));
    }
    std::mt19937 random(29);
    for (std::size_t end : {LIST_SPAN - 1, LIST_SPAN, LIST_SPAN + 1, 2 * LIST_SPAN + 70}) {
        std::string block;
        for (std::size_t i = 0; i < end; ++i)
            block += random() % 20 == 0 ? static_cast<char>(0x80 | random()) : 'o';
        for (std::size_t at = LIST_SPAN - 3; at < std::min(end, LIST_SPAN + 3); ++at)
            block[at] = '\xF9';
        blocks.push_back(block);
    }
    return blocks;
}

// The block followed by its slack, filled with bytes that every mode
// rewrites, which the loops must not touch.
std::vector<std::uint8_t> with_slack(const std::string& block)
{
    std::vector<std::uint8_t> bytes(block.begin(), block.end());
    bytes.resize(block.size() + MAP_SLACK, 0xE0);
    return bytes;
}

template <const ByteTable& TABLE, typename Map>
void expect_mapping(Mode mode, Map map, const char* name)
{
    for (const std::string& block : sample_blocks()) {
        std::vector<std::uint8_t> bytes(block.begin(), block.end());
        map(std::span<std::uint8_t>(bytes));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected_for(mode, block))
            << name << ", " << block.size() << " bytes";
    }
}

TEST(MapBytes, EveryFormAgreesWithTheMapping)
{
    expect_mapping<DOS_BYTES>(Mode::DOS, map_bytes_portable<DOS_BYTES>, "portable");
    expect_mapping<WIN_BYTES>(Mode::WIN, map_bytes_portable<WIN_BYTES>, "portable");
    expect_mapping<DOS_BYTES>(Mode::DOS, map_bytes<DOS_BYTES>, "dispatched");
    expect_mapping<WIN_BYTES>(Mode::WIN, map_bytes<WIN_BYTES>, "dispatched");
#if defined(MAP_BYTES_AVX2)
    if (!cpu_has(CpuFeature::AVX2))
        GTEST_SKIP() << "no AVX2 on this processor";
    expect_mapping<DOS_BYTES>(Mode::DOS, map_bytes_avx2<DOS_BYTES>, "AVX2");
    expect_mapping<WIN_BYTES>(Mode::WIN, map_bytes_avx2<WIN_BYTES>, "AVX2");
#endif
}

TEST(MapBytes, Avx512FormAgreesWithTheMapping)
{
#if defined(MAP_BYTES_AVX2)
    if (!has_avx512_loops())
        GTEST_SKIP() << "the processor lacks AVX-512 (F, BW, VL, VBMI, VBMI2)";
    expect_mapping<DOS_BYTES>(Mode::DOS, map_bytes_avx512<DOS_BYTES>, "AVX-512");
    expect_mapping<WIN_BYTES>(Mode::WIN, map_bytes_avx512<WIN_BYTES>, "AVX-512");
#else
    GTEST_SKIP() << "no AVX-512 forms on this processor family";
#endif
}

template <typename Map>
void expect_text_mapping(Mode mode, Map map, const char* name)
{
    std::vector<std::string> blocks = sample_blocks();
    std::vector<std::string> walk = walk_blocks();
    blocks.insert(blocks.end(), walk.begin(), walk.end());
    for (const std::string& block : blocks) {
        std::vector<std::uint8_t> bytes = with_slack(block);
        std::vector<std::uint8_t> out(block.size() * LONGEST_REPLACEMENT + MAP_SLACK);
        std::size_t written =
            map(std::span<const std::uint8_t>(bytes.data(), block.size()), out.data());
        ASSERT_LE(written, block.size() * LONGEST_REPLACEMENT);
        ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)),
                  expected_for(mode, block))
            << name << ", " << block.size() << " bytes";
    }
}

template <const ReplacementTable& TABLE>
void expect_every_text_form(Mode mode)
{
    expect_text_mapping(mode, map_text_portable<TABLE>, "portable");
    expect_text_mapping(mode, map_text<TABLE>, "dispatched");
#if defined(MAP_BYTES_AVX2)
    if (has_fast_text_loops())
        expect_text_mapping(mode, map_text_fast<TABLE>, "fast");
#endif
}

TEST(MapText, EveryFormAgreesWithTheMapping)
{
    expect_every_text_form<ASCII_REPLACEMENTS>(Mode::ASCII);
    expect_every_text_form<HTML_REPLACEMENTS>(Mode::HTML);
    expect_every_text_form<INFORM_REPLACEMENTS>(Mode::INFORM);
}

// The modes whose replacements fit three slots; HTML runs the fast form.
TEST(MapText, Avx512FormsAgreeWithTheMapping)
{
#if defined(MAP_BYTES_AVX2)
    if (!has_avx512_loops())
        GTEST_SKIP() << "the processor lacks AVX-512 (F, BW, VL, VBMI, VBMI2)";
    expect_text_mapping(Mode::ASCII, map_text_avx512<ASCII_REPLACEMENTS>, "AVX-512");
    expect_text_mapping(Mode::INFORM, map_text_avx512<INFORM_REPLACEMENTS>, "AVX-512");
    // Code page 850 into UTF-8 (-w -u), held to the portable form, whose
    // output the end-to-end tests hold to iconv.
    for (const std::string& block : sample_blocks()) {
        std::vector<std::uint8_t> bytes = with_slack(block);
        std::span<const std::uint8_t> input(bytes.data(), block.size());
        std::vector<std::uint8_t> portable(block.size() * LONGEST_REPLACEMENT + MAP_SLACK);
        std::vector<std::uint8_t> vector(portable.size());
        std::size_t written = map_text_portable<CP850_TO_UTF8>(input, portable.data());
        ASSERT_EQ(map_text_avx512<CP850_TO_UTF8>(input, vector.data()), written);
        ASSERT_TRUE(std::equal(vector.begin(),
                               vector.begin() + static_cast<std::ptrdiff_t>(written),
                               portable.begin()))
            << block.size() << " bytes";
    }
#else
    GTEST_SKIP() << "no AVX-512 forms on this processor family";
#endif
}

}  // namespace
