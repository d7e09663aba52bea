#include "accent/map_utf8.h"
#include "tests/accent_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Utf8Loop =
    std::function<Mapped(std::span<const std::uint8_t>, bool, Utf8State&, std::uint8_t*)>;

Cp850Repertoire cp850_repertoire()
{
    Cp850Repertoire repertoire{};
    std::copy(CP850_CODE_POINTS.begin(), CP850_CODE_POINTS.end(), repertoire.begin());
    return repertoire;
}

// `loop` over the input read in pieces of `piece` bytes (the last piece the
// rest), a kept sequence put in front of the next piece, as the converter
// does; an empty read ends it. Slack past each block holds bytes that start
// sequences, which the loops must not read as text.
Utf8Expected map_in_pieces(const Utf8Loop& loop, std::string_view input, std::size_t piece)
{
    Utf8Expected result;
    Utf8State state;
    std::vector<std::uint8_t> block;
    std::size_t read = 0;
    for (;;) {
        std::size_t size = std::min(piece, input.size() - read);
        block.insert(block.end(), input.begin() + static_cast<std::ptrdiff_t>(read),
                     input.begin() + static_cast<std::ptrdiff_t>(read + size));
        read += size;
        bool last = size == 0;
        std::size_t length = block.size();
        block.resize(length + UTF8_MAP_SLACK, 0xC3);
        std::vector<std::uint8_t> out(length * LONGEST_REPLACEMENT + UTF8_MAP_SLACK);
        Mapped mapped = loop({block.data(), length}, last, state, out.data());
        EXPECT_LE(mapped.written, length * LONGEST_REPLACEMENT);
        EXPECT_LT(mapped.kept, LONGEST_SEQUENCE);
        result.output.append(out.begin(),
                             out.begin() + static_cast<std::ptrdiff_t>(mapped.written));
        if (last) {
            EXPECT_EQ(mapped.kept, 0U);
            break;
        }
        block.erase(block.begin(),
                    block.begin() + static_cast<std::ptrdiff_t>(length - mapped.kept));
        block.resize(mapped.kept);
    }
    result.lost_characters = state.lost_characters;
    return result;
}

// Inputs that the walk and the decoding may get wrong: every code point of
// one and two bytes, samples of three and four, malformed and cut-off
// sequences, each at the edges of a group and of the spans listed at once,
// and at the start, where a byte-order mark may be.
std::vector<std::string> utf8_inputs()
{
    // clang-format off
    const std::string samples[] = {
        "\xC3\xA9",         "\xC3\x88",     "\xC2\xA3",         "\xC2\xB0",     "&",
        "\xE2\x82\xAC",     "\xE2\x80\x99", "\xF0\x9D\x84\x9E", "\x80",         "\xBF",
        "\xC0\x80",         "\xC1\xBF",     "\xE0\x80\x80",     "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\xF5",             "\xFF",         "\xC3",             "\xE2\x82",     "\xF0\x9D\x84",
        "\xC3\xC3\xA9",     "\xE2\xC3\xA9", "\xEF\xBB\xBF",     "\xDF\xBF",     "\xD0\x96",
        // Typographic quotes and dashes, box drawing and blocks (some in code
        // page 850, some not), and the three-byte lead ill-followed.
        "\xE2\x80\x9C",     "\xE2\x80\x9D", "\xE2\x80\x94",     "\xE2\x80\x97", "\xE2\x94\x80",
        "\xE2\x95\xAC",     "\xE2\x96\x88", "\xE2\x96\xA0",     "\xE2\x96\xBF", "\xE2\x97\x8F",
        "\xE2\x80\xC3\xA9", "\xE2\xC2\x80", "\xC4\xB1",         "\xC6\x92",
    };
    // clang-format on
    std::vector<std::string> inputs;
    std::string every;
    for (char32_t code_point = 0; code_point < 0x800; ++code_point)
        every += utf8_of(code_point);
    inputs.push_back(every);
    for (const std::string& sample : samples) {
        inputs.push_back(sample);
        inputs.push_back(std::string(sample).append("x").append(sample).append(sample));
        for (std::size_t before : {1, 2, 3, 61, 62, 63, 64, 65, 127, 128, 129}) {
            std::string input = std::string(before, 'a').append(sample);
            inputs.push_back(input);
            inputs.push_back(input.append("zz"));
        }
        std::string across(LIST_SPAN - 2, 'b');
        inputs.push_back(across.append(sample).append(sample).append(sample).append("c"));
    }
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        std::string input;
        std::size_t size = random() % 400;
        while (input.size() < size)
            input += random() % 4 != 0   ? std::string(1, static_cast<char>('a' + random() % 26))
                     : random() % 3 != 0 ? samples[random() % std::size(samples)]
                                         : std::string(1, static_cast<char>(random()));
        inputs.push_back(input);
    }
    return inputs;
}

void expect_loop(Mode mode, const Utf8Loop& loop, const char* name)
{
    static const Cp850Repertoire cp850 = cp850_repertoire();
    for (const std::string& input : utf8_inputs()) {
        Utf8Expected expected = expected_utf8_for(mode, input, cp850);
        // Whole, then split at every point of short inputs, then a byte at a time.
        std::vector<std::size_t> pieces{input.size() + 1, 1};
        if (input.size() < 300) {
            for (std::size_t split = 1; split < input.size(); ++split)
                pieces.push_back(split);
        }
        for (std::size_t piece : pieces) {
            Utf8Expected mapped = map_in_pieces(loop, input, piece);
            ASSERT_EQ(mapped.output, expected.output)
                << name << ", " << input.size() << " bytes in pieces of " << piece;
            ASSERT_EQ(mapped.lost_characters, expected.lost_characters) << name;
        }
    }
}

template <const ReplacementTable& TABLE>
void expect_every_text_form(Mode mode)
{
    auto loop = [](auto map) {
        return [map](std::span<const std::uint8_t> block, bool last, Utf8State&,
                     std::uint8_t* out) { return map(block, last, out); };
    };
    expect_loop(mode, loop(map_utf8_text_portable<TABLE>), "portable");
    expect_loop(mode, loop(map_utf8_text<TABLE>), "dispatched");
#if defined(MAP_BYTES_AVX2)
    if (has_fast_text_loops())
        expect_loop(mode, loop(map_utf8_text_fast<TABLE>), "fast");
#endif
}

// Long Italian text in UTF-8 with typographic quotes and apostrophes, the
// odd box drawing and malformed byte, read in pieces that cut sequences at
// every place in the groups and end blocks at every distance from a group.
std::vector<std::string> long_utf8_inputs()
{
    // clang-format off
    const std::string words[] = {"perch\xC3\xA9", "citt\xC3\xA0", "casa", "l\342\200\231acqua",
                                 "\xE2\x80\x9Cgiorno\xE2\x80\x9D", "pi\xC3\xB9", "\xC3\x88",
                                 "sera", "\xE2\x94\x80\xE2\x94\x80", "\xC2\xB0", "na\xC3\xAFve"};
    // clang-format on
    const std::string rare[] = {"\xE2\x82\xAC", "\xD0\x96", "\xF0\x9D\x84\x9E",
                                "\xC3",         "\xBF",     "\xE2\x80",
                                "\xFF",         "&",        "\xC4\xB1"};
    std::mt19937 random(23);
    std::vector<std::string> inputs;
    for (int round = 0; round < 6; ++round) {
        std::string input;
        while (input.size() < 5000) {
            input += random() % 40 == 0 ? rare[random() % std::size(rare)]
                                        : words[random() % std::size(words)];
            input += random() % 9 == 0 ? '\n' : ' ';
        }
        inputs.push_back(input);
    }
    return inputs;
}

void expect_long_loop(Mode mode, const Utf8Loop& loop, const char* name)
{
    static const Cp850Repertoire cp850 = cp850_repertoire();
    for (const std::string& input : long_utf8_inputs()) {
        Utf8Expected expected = expected_utf8_for(mode, input, cp850);
        for (std::size_t piece :
             {input.size() + 1, std::size_t{65}, std::size_t{66}, std::size_t{67}, std::size_t{129},
              std::size_t{130}, std::size_t{1000}, LIST_SPAN + 1}) {
            Utf8Expected mapped = map_in_pieces(loop, input, piece);
            ASSERT_EQ(mapped.output, expected.output) << name << ", in pieces of " << piece;
            ASSERT_EQ(mapped.lost_characters, expected.lost_characters) << name;
        }
    }
}

Utf8Loop text_loop(Mapped (*map)(std::span<const std::uint8_t>, bool, std::uint8_t*))
{
    return [map](std::span<const std::uint8_t> block, bool last, Utf8State&, std::uint8_t* out) {
        return map(block, last, out);
    };
}

TEST(MapUtf8, EveryFormAgreesOnLongText)
{
    expect_long_loop(Mode::DOS, map_utf8_dos_portable<>, "portable");
    expect_long_loop(Mode::DOS, map_utf8_dos, "dispatched");
    expect_long_loop(Mode::ASCII, text_loop(map_utf8_text_portable<UTF8_ASCII_REPLACEMENTS>),
                     "portable");
    expect_long_loop(Mode::ASCII, text_loop(map_utf8_text<UTF8_ASCII_REPLACEMENTS>), "dispatched");
    expect_long_loop(Mode::HTML, text_loop(map_utf8_text<UTF8_HTML_REPLACEMENTS>), "dispatched");
    expect_long_loop(Mode::INFORM, text_loop(map_utf8_text<UTF8_INFORM_REPLACEMENTS>),
                     "dispatched");
}

// -d -u and the text modes whose replacements fit three slots.
TEST(MapUtf8, Avx512FormsAgreeWithTheMapping)
{
#if defined(MAP_BYTES_AVX2)
    if (!has_avx512_loops())
        GTEST_SKIP() << "the processor lacks AVX-512 (F, BW, VL, VBMI, VBMI2)";
    for (auto expect : {expect_loop, expect_long_loop}) {
        expect(Mode::DOS, map_utf8_dos_avx512, "AVX-512");
        expect(Mode::ASCII, text_loop(map_utf8_text_avx512<UTF8_ASCII_REPLACEMENTS>), "AVX-512");
        expect(Mode::INFORM, text_loop(map_utf8_text_avx512<UTF8_INFORM_REPLACEMENTS>), "AVX-512");
    }
#else
    GTEST_SKIP() << "no AVX-512 forms on this processor family";
#endif
}

TEST(MapUtf8, EveryTextFormAgreesWithTheMapping)
{
    expect_every_text_form<UTF8_ASCII_REPLACEMENTS>(Mode::ASCII);
    expect_every_text_form<UTF8_HTML_REPLACEMENTS>(Mode::HTML);
    expect_every_text_form<UTF8_INFORM_REPLACEMENTS>(Mode::INFORM);
}

TEST(MapUtf8, EveryDosFormAgreesWithTheMapping)
{
    expect_loop(Mode::DOS, map_utf8_dos_portable<>, "portable");
    expect_loop(Mode::DOS, map_utf8_dos, "dispatched");
#if defined(MAP_BYTES_AVX2)
    if (has_fast_text_loops())
        expect_loop(Mode::DOS, map_utf8_dos_fast, "fast");
#endif
}

}  // namespace
