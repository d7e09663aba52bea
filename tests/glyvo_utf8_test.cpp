// glyvo -u: UTF-8 text in every mode, held to the table of tests/accent_oracle.h
// for the text modes and to iconv, run here, for the code page modes.
#include "tests/accent_oracle.h"
#include "tests/iconv_oracle.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string GLYVO = GLYVO_PROGRAM;

struct Utf8Flags {
    Mode mode;
    std::vector<std::string> flags;  // the mode with -u, in one of its spellings
};

// Every mode, each spelled another way: bundles, long names, either order.
const Utf8Flags UTF8_FLAGS[] = {
    {Mode::ASCII, {"-u"}},         {Mode::HTML, {"-tu"}},   {Mode::DOS, {"--utf8", "--dos"}},
    {Mode::WIN, {"-w", "--utf8"}}, {Mode::INFORM, {"-ui"}},
};

std::vector<std::string> glyvo(const std::vector<std::string>& flags)
{
    std::vector<std::string> words{GLYVO};
    words.insert(words.end(), flags.begin(), flags.end());
    return words;
}

std::string hex(std::string_view bytes)
{
    std::string shown;
    char digits[4];
    for (char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", static_cast<std::uint8_t>(c));
        shown += digits;
    }
    return shown;
}

// The output of a run over the pieces of `expected` laid end to end; a
// mismatch is told by the first piece that differs, named by `names`.
testing::AssertionResult same_pieces(const std::string& output,
                                     const std::vector<std::string>& expected,
                                     const std::vector<std::string>& names)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (output.compare(at, expected[i].size(), expected[i]) != 0)
            return testing::AssertionFailure()
                   << names[i] << ": [" << hex(output.substr(at, expected[i].size())) << "] where ["
                   << hex(expected[i]) << "] was expected";
        at += expected[i].size();
    }
    if (at != output.size())
        return testing::AssertionFailure() << output.size() - at << " bytes too many at the end";
    return testing::AssertionSuccess();
}

// U+0000-U+07FF, every one- and two-byte form, and three- and four-byte
// forms: the first and last of each length, what code page 850 has among
// them (box drawing, shades, the double low line), punctuation Italian text
// uses, the byte-order mark after the start, the edges of the surrogates.
std::vector<char32_t> sample_code_points()
{
    std::vector<char32_t> code_points;
    for (char32_t c = 0; c < 0x800; ++c)
        code_points.push_back(c);
    for (char32_t c :
         {0x0800, 0x0FFF, 0x2013, 0x2014, 0x2017, 0x2018, 0x2019, 0x201C,  0x201D,  0x2026,  0x20AC,
          0x2500, 0x2502, 0x253C, 0x2550, 0x256C, 0x2580, 0x2588, 0x2591,  0x2593,  0x25A0,  0x25A1,
          0x3042, 0xD7FF, 0xE000, 0xFB01, 0xFEFF, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF})
        code_points.push_back(c);
    return code_points;
}

TEST(GlyvoUtf8, EveryCodePointThroughEveryMode)
{
    const Cp850Repertoire cp850 = cp850_from_iconv();
    const std::vector<char32_t> code_points = sample_code_points();
    std::string input;
    std::vector<std::string> names;
    for (char32_t c : code_points) {
        input += utf8_of(c);
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
        names.emplace_back(name);
    }

    // iconv's judgement of each character: code page 850 has it exactly
    // when it is among the 256, and then it is that byte. iconv -c leaves out
    // each character it cannot write.
    std::string written_by_iconv;
    std::vector<std::string> dos;
    std::size_t lost = 0;
    for (char32_t c : code_points) {
        std::size_t byte = 0;
        while (byte < cp850.size() && cp850[byte] != c)
            ++byte;
        if (byte < cp850.size()) {
            written_by_iconv += static_cast<char>(byte);
            dos.emplace_back(1, static_cast<char>(byte));
        } else {
            dos.emplace_back("?");
            ++lost;
        }
    }
    ASSERT_EQ(hex(iconv({"-c", "-f", "UTF-8", "-t", "CP850"}, input)), hex(written_by_iconv));

    for (const Utf8Flags& flag : UTF8_FLAGS) {
        SCOPED_TRACE(flag.flags.front());
        ProcessResult result = run_program(glyvo(flag.flags), {.input = input});
        if (flag.mode == Mode::WIN) {
            // Here the input is code page 850: bytes, whatever they spell.
            EXPECT_EQ(result.output, iconv({"-f", "CP850", "-t", "UTF-8"}, input));
            EXPECT_EQ(result.status, 0);
            continue;
        }
        if (flag.mode == Mode::DOS) {
            EXPECT_TRUE(same_pieces(result.output, dos, names));
            EXPECT_EQ(result.errors, lost_line(lost));
            EXPECT_EQ(result.status, 1);
            continue;
        }
        std::vector<std::string> expected;
        expected.reserve(code_points.size());
        for (char32_t c : code_points)
            expected.push_back(expected_utf8_for(flag.mode, c));
        EXPECT_TRUE(same_pieces(result.output, expected, names));
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST(GlyvoUtf8, CodePage850RoundTripsThroughUtf8)
{
    const std::string bytes = every_byte();
    ProcessResult to_utf8 = run_program({GLYVO, "-w", "-u"}, {.input = bytes});
    EXPECT_EQ(to_utf8.output, iconv({"-f", "CP850", "-t", "UTF-8"}, bytes));
    EXPECT_EQ(to_utf8.status, 0);
    ProcessResult back = run_program({GLYVO, "-du"}, {.input = to_utf8.output});
    EXPECT_EQ(hex(back.output), hex(bytes));
    EXPECT_EQ(back.errors, "");
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(iconv({"-f", "UTF-8", "-t", "CP850"}, to_utf8.output), bytes);
}

// Malformed and cut-off input, and the byte-order mark; what each mode
// writes, worked out by hand. The text modes copy what is not a character.
struct MalformedCase {
    const char* name;
    std::string input;
    std::string ascii;
    std::string html;    // empty: as `ascii`
    std::string inform;  // empty: as `ascii`
    std::string dos;
    std::size_t lost;  // characters written as "?" by -d -u
};

// clang-format off
const MalformedCase MALFORMED[] = {
    {"lone continuation bytes", "a\x80" "b\xBF", "a\x80" "b\xBF", "", "", "a?b?", 2},
    {"overlong C0 80", "\xC0\x80", "\xC0\x80", "", "", "??", 2},
    {"overlong C1 BF", "\xC1\xBF", "\xC1\xBF", "", "", "??", 2},
    {"overlong E0 80 80", "\xE0\x80\x80", "\xE0\x80\x80", "", "", "???", 3},
    {"overlong E0 9F BF", "\xE0\x9F\xBF", "\xE0\x9F\xBF", "", "", "???", 3},
    {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", "\xF0\x8F\xBF\xBF", "", "", "????", 4},
    {"surrogate ED A0 80", "\xED\xA0\x80", "\xED\xA0\x80", "", "", "???", 3},
    {"surrogate ED BF BF", "\xED\xBF\xBF", "\xED\xBF\xBF", "", "", "???", 3},
    {"past U+10FFFF: F4 90 80 80", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", "", "", "????", 4},
    {"past U+10FFFF: F5 80 80 80", "\xF5\x80\x80\x80", "\xF5\x80\x80\x80", "", "", "????", 4},
    {"bytes FE FF", "\xFE\xFF", "\xFE\xFF", "", "", "??", 2},
    {"U+10FFFF is one character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "", "", "?", 1},
    {"cut by the end: C3", "perch\xC3", "perch\xC3", "", "", "perch?", 1},
    {"cut by the end: E2 82", "\xE2\x82", "\xE2\x82", "", "", "??", 2},
    {"cut by the end: F0 9F 98", "x\xF0\x9F\x98", "x\xF0\x9F\x98", "", "", "x???", 3},
    {"cut by a letter", "\xE2\x82" "A\xC3" "B", "\xE2\x82" "A\xC3" "B", "", "", "??A?B", 3},
    {"cut by a lead byte", "\xC3\xC3\xA0\xC2\xC3\xA9", "\xC3" "a'\xC2" "e'",
     "\xC3&agrave;\xC2&eacute;", "\xC3@`a\xC2@'e", "?\x85?\x82", 2},
    {"code page 850 bytes are no characters", "citt\x85 \x8A", "citt\x85 \x8A", "", "",
     "citt? ?", 2},
    {"a C1 control is no letter", "\xC2\x85", "\xC2\x85", "", "", "?", 1},
    {"byte-order mark at the start", "\xEF\xBB\xBF" "perch\xC3\xA8", "\xEF\xBB\xBF" "perche'",
     "\xEF\xBB\xBF" "perch&egrave;", "\xEF\xBB\xBF" "perch@`e", "perch\x8A", 0},
    {"byte-order mark later", "a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b", "", "", "a?b", 1},
    {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF", "", "",
     "?", 1},
    {"byte-order mark cut off", "\xEF\xBB", "\xEF\xBB", "", "", "??", 2},
    {"capitals, signs and markup", "\xC3\x88 \xC3\x87 \xC2\xA3\xC2\xA7\xC2\xB0 & <b>",
     "E' C L|^ & <b>", "&Egrave; &Ccedil; &pound;&sect;&deg; &amp; <b>",
     "@`E \xC3\x87 \xC2\xA3\xC2\xA7\xC2\xB0 & <b>", "\xD4 \x80 \x9C\xF5\xF8 & <b>", 0},
};
// clang-format on

std::string expected_output(const MalformedCase& c, Mode mode)
{
    switch (mode) {
    case Mode::HTML: return c.html.empty() ? c.ascii : c.html;
    case Mode::INFORM: return c.inform.empty() ? c.ascii : c.inform;
    case Mode::DOS: return c.dos;
    default: return c.ascii;
    }
}

TEST(GlyvoUtf8, MalformedInputWholeAndOneByteAtATime)
{
    const Cp850Repertoire cp850 = cp850_from_iconv();
    for (const MalformedCase& c : MALFORMED) {
        for (const Utf8Flags& flag : UTF8_FLAGS) {
            if (flag.mode == Mode::WIN)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", " + flag.flags.front());
            const std::string output = expected_output(c, flag.mode);
            std::size_t lost = flag.mode == Mode::DOS ? c.lost : 0;
            // The model agrees with the hand, so the fuzz target holds the loops to the same rules.
            Utf8Expected model = expected_utf8_for(flag.mode, c.input, cp850);
            EXPECT_EQ(hex(model.output), hex(output)) << "the model";
            EXPECT_EQ(model.lost_characters, lost) << "the model";
            for (bool byte_by_byte : {false, true}) {
                SCOPED_TRACE(byte_by_byte ? "one byte per read" : "whole");
                ProcessResult result = run_program(
                    glyvo(flag.flags), {.input = c.input, .input_byte_by_byte = byte_by_byte});
                EXPECT_EQ(hex(result.output), hex(output));
                EXPECT_EQ(result.errors, lost > 0 ? lost_line(lost) : "");
                EXPECT_EQ(result.status, lost > 0 ? 1 : 0);
            }
        }
    }
}

// Text of every kind of sequence at every offset, over many blocks, from a
// file and from a pipe, against the byte-by-byte reading of the model: mixed
// text, and Italian dialogue in typographic quotes with the odd box drawing,
// whose groups the vector loops take whole.
void expect_large_text_across_blocks(const std::string (&pieces)[18])
{
    const Cp850Repertoire cp850 = cp850_from_iconv();
    std::mt19937 random(11);
    std::string input;
    while (input.size() < 300000) {
        const std::string& piece = pieces[random() % std::size(pieces)];
        // Long runs of ASCII as well, so that whole groups are skipped.
        input += random() % 8 == 0 ? std::string(random() % 200, 'x') : piece;
    }
    ScratchDirectory scratch;
    write_file(scratch / "mixed.txt", input);
    for (const Utf8Flags& flag : UTF8_FLAGS) {
        SCOPED_TRACE(flag.flags.front());
        Utf8Expected expected = expected_utf8_for(flag.mode, input, cp850);
        std::vector<std::string> words = glyvo(flag.flags);
        words.push_back((scratch / "mixed.txt").string());
        ProcessResult from_file = run_program(words);
        EXPECT_TRUE(from_file.output == expected.output);
        EXPECT_EQ(from_file.status, expected.lost_characters > 0 ? 1 : 0);
        EXPECT_EQ(from_file.errors,
                  expected.lost_characters > 0 ? lost_line(expected.lost_characters) : "");
        ProcessResult from_pipe = run_program(glyvo(flag.flags), {.input = input});
        EXPECT_TRUE(from_pipe.output == expected.output);
        EXPECT_EQ(from_pipe.errors, from_file.errors);
    }
}

TEST(GlyvoUtf8, LargeMixedTextAcrossBlocks)
{
    // clang-format off
    const std::string mixed[] = {"a",           "&",           " ",        "\n",
                                 "\xC3\xA0",    "\xC3\x88",    "\xC2\xB0", "\xC2\xA3",
                                 "\xC3\xBC",    "\xD0\xB6",    "\xE2\x80\x99", "\xE2\x94\x80",
                                 "\xF0\x9F\x98\x80", "\x80",    "\xC3",     "\xE2\x82",
                                 "\xED\xA0\x80", "\xEF\xBB\xBF"};
    // clang-format on
    expect_large_text_across_blocks(mixed);
    // clang-format off
    const std::string dialogue[] = {"perch\xC3\xA9 ", "citt\xC3\xA0 ", "l\xE2\x80\x99", "acqua ",
                                    "\xE2\x80\x9C",    "\xE2\x80\x9D\n", "\xE2\x80\x94 ",
                                      "pi\xC3\xB9 ",
                                    "\xC3\x88 ",       "\xE2\x94\x80",    "\xE2\x95\xAC",
                                       "\xE2\x96\x88",
                                    "\xE2\x80\x97",   "\xC2\xB0",        "\xC2\xA7 ",      "casa ",
                                    "& ",              "\xE2\x80"};
    // clang-format on
    expect_large_text_across_blocks(dialogue);
}

// Interactive input is converted as it comes: what a read completes is
// written at once; the start of a character that a mode rewrites, cut off,
// is held for the next read (the text modes copy other characters byte by
// byte, so they hold only the lead bytes of U+0080-U+00FF).
TEST(GlyvoUtf8, ConvertsAsTheInputComesAndHoldsACutCharacter)
{
    const struct {
        std::vector<std::string> flags;
        std::vector<std::pair<std::string, std::string>> steps;  // written, then all output so far
        // clang-format off
    } cases[] = {
        {{"-u"}, {{"citt\xC3", "citt"}, {"\xA0 e\n", "citta' e\n"}, {"\xC3\x88 l\xE2\x80",
         "citta' e\nE' l\xE2\x80"},
                  {"\x99ora\n", "citta' e\nE' l\xE2\x80\x99ora\n"}}},
        {{"-du"}, {{"\xEF\xBB", ""}, {"\xBFperch\xC3", "perch"}, {"\xA9\n", "perch\x82\n"}}},
        {{"-wu"}, {{"citt\x85", "citt\xC3\xA0"}}},
        {{"-t"}, {{"perch\xE8 &", "perch&egrave; &amp;"}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.front());
        InteractiveRun run(glyvo(c.flags));
        for (const auto& [written, output] : c.steps) {
            run.write_input(written);
            EXPECT_TRUE(run.wait_for_output(output)) << "[" << hex(run.output()) << "]";
        }
        EXPECT_EQ(run.wait(), 0);
        EXPECT_EQ(hex(run.output()), hex(c.steps.back().second));
    }
}

TEST(GlyvoUtf8, FlagCombinesWithEveryModeInAnyPosition)
{
    const std::string text = "\xC3\x88 gi\xC3\xA0";
    const struct {
        std::vector<std::string> arguments;  // in.txt holds `text`
        std::string output;
    } cases[] = {
        {{"-u"}, "E' gia'"},
        {{"--utf8"}, "E' gia'"},
        {{"-tu"}, "&Egrave; gi&agrave;"},
        {{"-ut"}, "&Egrave; gi&agrave;"},
        {{"-u", "-t"}, "&Egrave; gi&agrave;"},
        {{"-t", "in.txt", "-u"}, "&Egrave; gi&agrave;"},
        {{"in.txt", "--utf8", "--inform"}, "@`E gi@`a"},
        {{"--utf8", "-d"}, "\xD4 gi\x85"},
        {{"-u", "-d", "-t"}, "&Egrave; gi&agrave;"},
        {{"-uw", "-d"}, "\xD4 gi\x85"},
        {{"-t", "-u", "-w", "-u"}, "\xE2\x94\x9C\xC3\xAA gi\xE2\x94\x9C\xC3\xA1"},
        // Without -u the same bytes are Latin-1, and none of them is a letter to replace.
        {{"-t"}, text},
    };
    ScratchDirectory scratch;
    write_file(scratch / "in.txt", text);
    for (const auto& c : cases) {
        std::vector<std::string> words = glyvo(c.arguments);
        std::string shown;
        for (const std::string& word : c.arguments)
            shown += " [" + word + "]";
        ProcessResult result =
            run_program(words, {.input = text, .working_directory = scratch.path()});
        EXPECT_EQ(hex(result.output), hex(c.output)) << shown;
        EXPECT_EQ(result.status, 0) << shown;
    }
}

TEST(GlyvoUtf8, LostCharactersAndFailuresKeepTheirOwnStatus)
{
    // An output that cannot be written: 255, and no count of lost characters.
    for (std::size_t size : {std::size_t{10}, std::size_t{3} << 20}) {
        std::string input;
        while (input.size() < size)
            input += "\xE2\x80\x99";
        ProcessResult result =
            run_program({GLYVO, "-du"}, {.input = input, .output_path = "/dev/full"});
        EXPECT_EQ(result.status, 255) << size;
        EXPECT_EQ(result.errors, "") << size;
    }
    // A file that cannot be read (a directory): 255 and nothing printed.
    ScratchDirectory scratch;
    ProcessResult directory = run_program({GLYVO, "-du", scratch.path().string()});
    EXPECT_EQ(directory.status, 255);
    EXPECT_EQ(directory.output, "");
    EXPECT_EQ(directory.errors, "");
    // Nothing lost: 0 and nothing on standard error, also with question marks in the text.
    ProcessResult plain = run_program({GLYVO, "-du"}, {.input = "perch\xC3\xA8?\n"});
    EXPECT_EQ(plain.output, "perch\x8A?\n");
    EXPECT_EQ(plain.errors, "");
    EXPECT_EQ(plain.status, 0);
}

}  // namespace
