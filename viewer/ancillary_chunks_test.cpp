#include "viewer/ancillary_chunks.h"

#include "tests/png_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(ChunkRuleTable, OneRuleForEachAncillaryType)
{
    std::set<std::string_view> types;
    for (const ChunkRule& rule : chunk_rules()) {
        SCOPED_TRACE(std::string(rule.type));
        ASSERT_EQ(rule.type.size(), 4U);
        EXPECT_TRUE(types.insert(rule.type).second);
        // Bit 5 of the first letter: a decoder may pass over the chunk.
        EXPECT_NE(rule.type[0] & 0x20, 0);
        char type[5] = {};
        std::memcpy(type, rule.type.data(), 4);
        EXPECT_EQ(chunk_rule(type), &rule);
    }
    for (const char* other : {"IDAT", "PLTE", "tEXt", "gama", "acTL"}) {
        char type[5] = {};
        std::memcpy(type, other, 4);
        EXPECT_EQ(chunk_rule(type), nullptr) << other;
    }
}

const ImageHeader RGB_HEADER{16, 16, 8, 2, 0, 0, 0};

// The finding for one chunk after an RGB header, its data fed in pieces of `piece` bytes.
std::string finding_of(const std::string& type, const std::string& data, std::size_t piece)
{
    AncillaryChunkCheck rules;
    char header_type[5] = "IHDR";
    rules.begin_chunk(header_type, 13, nullptr);
    rules.end_chunk(true);
    char chunk_type[5] = {};
    std::memcpy(chunk_type, type.data(), 4);
    rules.begin_chunk(chunk_type, static_cast<std::int32_t>(data.size()), &RGB_HEADER);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t at = 0; at < data.size(); at += piece)
        rules.add_data(std::span(bytes + at, std::min(piece, data.size() - at)));
    const char* finding = rules.end_chunk(true);
    return finding == nullptr ? "" : finding;
}

// A profile of `size` bytes whose header says `declared`.
std::string profile(std::uint32_t declared, std::size_t size)
{
    return be32(declared) + icc_profile("RGB ", 3, size - 132 - 48, 9).substr(4);
}

// However the data is cut, the same finding: the header strings, the stream
// and the entries are walked across pieces. Long streams inflate through the
// fixed buffer; a text is inflated no further than libpng's limit of 8 MB
// for the chunk (its keyword, method byte, text and a zero byte).
TEST(AncillaryChunkCheck, TheSameFindingForEveryCutOfTheData)
{
    const std::string long_text =
        compressed(std::string(3'000'000, 'a') + random_bytes(100'000, 2));
    const std::string at_limit = compressed(std::string(7'999'990, 'b'));
    const std::string over_limit = compressed(std::string(7'999'991, 'b'));
    const std::string far_over_limit = compressed(std::string(8'100'000, 'b'));
    const std::string stream = compressed("words of the text");
    const std::string plain = "words of the text";
    const auto adler = static_cast<std::uint32_t>(
        adler32(1, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
    char adler_text[96];
    std::snprintf(adler_text, sizeof adler_text,
                  "Chunk error: zTXt text: Adler-32 stored %08X, computed %08X\n",
                  static_cast<unsigned>(adler ^ 0x10), static_cast<unsigned>(adler));
    const std::vector<std::pair<std::string, std::string>> chunks = {
        {"zTXt", std::string("Comment\0\0", 9) + long_text},
        {"zTXt", std::string("Comment\0\0", 9) + long_text.substr(0, long_text.size() - 1)},
        {"zTXt", std::string("Comment\0\0", 9) + stream + "more"},
        {"iTXt", std::string("Comment\0\x01\0en\0Remark\0", 20) + long_text},
        {"iTXt", std::string("Comment\0\x01\0en\0Remark\0", 20) + "not zlib"},
        {"iTXt", std::string("Comment\0\0\0en\0Remark", 19)},
        {"iCCP", std::string("profile\0\0", 9) + compressed(profile(1'000'000, 1'000'000))},
        {"iCCP", std::string("profile\0\0", 9) + compressed(profile(1'000'004, 1'000'000))},
        {"iCCP", std::string("profile\0\0", 9) + compressed(profile(1'000'002, 1'000'004))},
        {"sPLT", std::string("palette\0\x08", 9) + random_bytes(6000, 3)},
        {"sPLT", std::string("palette\0\x10", 9) + random_bytes(10001, 3)},
        {"zTXt", std::string(100, 'k')},
        {"zTXt", std::string("Comment\0\0", 9) + stream.substr(0, stream.size() - 1) +
                     static_cast<char>(stream.back() ^ 0x10)},
        {"zTXt", std::string("Comment\0\0", 9) + at_limit},
        {"zTXt", std::string("Comment\0\0", 9) + over_limit},
        // What follows the limit is not looked at.
        {"zTXt",
         std::string("Comment\0\0", 9) + far_over_limit.substr(0, far_over_limit.size() - 5)},
        {"iTXt", std::string("Comment\0\x01\0en\0Remark\0", 20) + over_limit},
        {"iCCP", std::string("profile\0\0", 9) + compressed(profile(8'000'004, 1000))},
    };
    const std::vector<std::string> expected = {
        "",
        "Chunk error: zTXt text: the chunk ends inside the zlib stream\n",
        "Chunk error: zTXt text: data after the end of the zlib stream\n",
        "",
        "Chunk error: iTXt text: incorrect header check\n",
        "Chunk error: iTXt ends inside its header\n",
        "",
        "Chunk error: iCCP profile: the zlib stream ends before the profile's 1000004 bytes\n",
        "Chunk error: iCCP profile of 1000002 bytes, not a multiple of 4\n",
        "",
        "Chunk error: sPLT entries of 10 bytes in 10001 bytes\n",
        "Chunk error: zTXt keyword longer than 79 bytes\n",
        adler_text,
        "",
        "Chunk error: zTXt text inflates to more than 7999990 bytes\n",
        "Chunk error: zTXt text inflates to more than 7999990 bytes\n",
        "Chunk error: iTXt text inflates to more than 7999979 bytes\n",
        "Chunk error: iCCP profile of 8000004 bytes, over 8000000\n",
    };
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& [type, data] = chunks[i];
        SCOPED_TRACE(type + " " + std::to_string(i));
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{65536}, data.size()}) {
            // One byte at a time only where the data is short enough to stay quick.
            if (piece == 1 && data.size() > 100'000)
                continue;
            EXPECT_EQ(finding_of(type, data, piece), expected[i]) << "pieces of " << piece;
        }
    }
}

// A chunk whose CRC is wrong is not judged, and is not counted as seen.
TEST(AncillaryChunkCheck, AChunkWithABadCrcIsNotJudged)
{
    AncillaryChunkCheck rules;
    char gamma[5] = "gAMA";
    rules.begin_chunk(gamma, 3, &RGB_HEADER);
    EXPECT_EQ(rules.end_chunk(false), nullptr);
    const std::uint8_t value[4] = {0, 0, 0xB1, 0x8F};
    rules.begin_chunk(gamma, 4, &RGB_HEADER);
    rules.add_data(value);
    EXPECT_EQ(rules.end_chunk(false), nullptr);
    rules.begin_chunk(gamma, 4, &RGB_HEADER);
    rules.add_data(value);
    EXPECT_EQ(rules.end_chunk(true), nullptr);
}

}  // namespace
