/*
 * Tests the command-line front end from one argument up: parse_option on a single word,
 * read_arguments on a whole command line, then the combined status and the loop over the files
 * named. The flag table's callbacks append their letter to one shared string, so a test sees which
 * flags acted and in what order. That string is cleared before each parse, by the loop in the
 * first test and by the read helper in the ReadArguments tests.
 */
#include "common/options.h"

#include "common/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A tool with two setting letters (a, b) of its own, beside the informational
// h, v and l that every tool has; each text printed is recorded by its letter.
std::string applied;

int record_flag(char letter)
{
    applied += letter;
    return 0;
}

constexpr std::string_view TEST_LETTERS = "ab";
constexpr std::string_view TEST_NAMES[] = {"alpha", "beta"};
// The three texts are lambdas without captures, since the table holds plain function pointers;
// they can reach the record because it has namespace scope.
constexpr FlagTable TEST_FLAGS{
    TEST_LETTERS,
    TEST_NAMES,
    record_flag,
    {[] { applied += 'h'; }, [] { applied += 'v'; }, [] { applied += 'l'; }}};

struct OptionCase {
    const char* argument;
    const char* applied;
    int result;
    const char* diagnostics;
    // Counts letters, not arguments: -help leaves 2, for e and p. parse_option only adds to the
    // count, so the test starts it at 0 for each case.
    int unknown = 0;
};

// A lone - has no letters after it, so nothing is applied or reported. The -- here is reported as
// an unknown long name, because only read_arguments treats it as the end of the flags.
const OptionCase OPTION_CASES[] = {
    {"-a", "a", 0, ""},
    {"-h", "h", 1, ""},
    {"-ab", "ab", 0, ""},
    // Every known letter of a bundle is applied, also after one that stops.
    {"-hv", "hv", 1, ""},
    {"-ha", "ha", 1, ""},
    {"-help", "hl", 1, "Flag unknown: -e\nFlag unknown: -p\n", 2},
    {"-bva", "bva", 1, ""},
    {"--license", "l", 1, ""},
    {"--version", "v", 1, ""},
    {"-H", "", 0, "Flag unknown: -H\n", 1},
    {"-", "", 0, ""},
    {"--help", "h", 1, ""},
    {"--beta", "b", 0, ""},
    // Long names are compared whole and with their letter case.
    {"--HELP", "", 0, "Flag unknown: --HELP\n", 1},
    {"--help=x", "", 0, "Flag unknown: --help=x\n", 1},
    {"--hel", "", 0, "Flag unknown: --hel\n", 1},
    {"--", "", 0, "Flag unknown: --\n", 1},
    {"---help", "", 0, "Flag unknown: ---help\n", 1},
    {"plain", "", 0, ""},
};

TEST(ParseOption, AppliesLettersAndReportsUnknownOnes)
{
    for (const OptionCase& c : OPTION_CASES) {
        applied.clear();
        testing::internal::CaptureStderr();
        int unknown = 0;
        int result = parse_option(c.argument, TEST_FLAGS, unknown);
        std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(applied, c.applied) << c.argument;
        EXPECT_EQ(result, c.result) << c.argument;
        EXPECT_EQ(diagnostics, c.diagnostics) << c.argument;
        EXPECT_EQ(unknown, c.unknown) << c.argument;
    }
}

// Puts a program name in front of the words, as main would get them. The paths in the result are
// views into `storage`, which is static so that they outlive the call; the next call replaces the
// strings, so a result must be checked before then.
Arguments read(std::vector<std::string> words)
{
    static std::vector<std::string> storage;
    storage = std::move(words);
    storage.insert(storage.begin(), "tool");
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    applied.clear();
    return read_arguments(static_cast<int>(storage.size()), argv.data(), TEST_FLAGS);
}

using Names = std::vector<std::string_view>;

TEST(ReadArguments, EveryNonFlagNamesAnInputWholeAndInOrder)
{
    std::string long_name(300, 'n');
    Arguments arguments = read({"-a", long_name, "second", "-b", "second", "/h"});
    EXPECT_FALSE(arguments.stop);
    EXPECT_EQ(arguments.input_paths, (Names{long_name, "second", "second", "/h"}));
    EXPECT_EQ(applied, "ab");
}

TEST(ReadArguments, EmptyArgumentNamesNothing)
{
    Arguments arguments = read({"", "pic.png", ""});
    EXPECT_EQ(arguments.input_paths, Names{"pic.png"});
}

TEST(ReadArguments, StopsWithoutLookingFurther)
{
    Arguments arguments = read({"in.txt", "-h", "-a", "--nonsense"});
    EXPECT_TRUE(arguments.stop);
    EXPECT_EQ(applied, "h");
}

TEST(ReadArguments, DoubleDashEndsTheFlags)
{
    struct Case {
        std::vector<std::string> words;
        Names names;
        std::string applied;
        bool flag_unknown;
    };
    // In -bad.png the letters b and a act and the other five characters are unknown, so the word
    // is no input; after -- the same word is a name. -Z before -h shows that an unknown flag is
    // still recorded when a later one stops the loop.
    const Case cases[] = {
        {{"--"}, {}, "", false},
        {{"-a", "--", "-b", "-h", "--", "--help", "", "x"},
         {"-b", "-h", "--", "--help", "x"},
         "a",
         false},
        {{"-bad.png", "--", "-bad.png"}, {"-bad.png"}, "ba", true},
        {{"x", "--", "-"}, {"x", "-"}, "", false},
        {{"--nonsense", "y"}, {"y"}, "", true},
        {{"-Z", "-h"}, {}, "h", true},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Arguments arguments = read(c.words);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(arguments.input_paths, c.names) << c.words.size();
        EXPECT_EQ(applied, c.applied) << c.words.size();
        EXPECT_EQ(arguments.flag_unknown, c.flag_unknown) << c.words.size();
    }
}

TEST(ReadArguments, NoArgumentsMeansNoInput)
{
    Arguments arguments = read({});
    EXPECT_FALSE(arguments.stop);
    EXPECT_TRUE(arguments.input_paths.empty());
}

TEST(ReadArguments, SlashIsNotAFlag)
{
    Arguments arguments = read({"/h"});
    EXPECT_FALSE(arguments.stop);
    EXPECT_EQ(arguments.input_paths, Names{"/h"});
    EXPECT_EQ(applied, "");
}

// For {1, -1, -1}, -1 becomes 255 under the mask and so beats 1, though it is the smaller int.
// OUTPUT_FAILED is -2, which would count as 254 were it not turned into -1 first.
struct StatusCase {
    int so_far;
    int file;
    int combined;
};

// As the shell sees them: 255 (-1) over 1 over 0, whatever the order.
// clang-format off
const StatusCase STATUS_CASES[] = {
    {0, 0, 0},  {0, 1, 1},   {1, 0, 1},   {0, -1, -1}, {-1, 0, -1},
    {1, -1, -1}, {-1, 1, -1}, {1, 1, 1},  {0, OUTPUT_FAILED, -1}, {1, OUTPUT_FAILED, -1},
};
// clang-format on

TEST(CombineStatus, TakesTheHighestAsTheShellSeesIt)
{
    for (const StatusCase& c : STATUS_CASES)
        EXPECT_EQ(combine_status(c.so_far, c.file), c.combined) << c.so_far << " " << c.file;
}

TEST(HandleEveryFile, GoesOnAfterFailuresAndStopsWhenOutputFails)
{
    // With fa, 0b, 1c the 255 of the first file holds against the later 0 and 1, and all three are
    // handled. With oa the loop returns at once, so 0c is not reached.
    struct Case {
        Names paths;
        std::string handled;
        int status;
    };
    // The file's status is its name's first character: 0, 1, f (-1) or o
    // (standard output failed).
    const Case cases[] = {
        {{}, "", 0},
        {{"0a"}, "0a", 0},
        {{"fa", "0b", "1c"}, "fa0b1c", -1},
        {{"1a", "0b", "1a"}, "1a0b1a", 1},
        {{"0a", "oa", "0c"}, "0aoa", -1},
    };
    for (const Case& c : cases) {
        std::string handled;
        int status = handle_every_file(c.paths, [&handled](const char* path) {
            handled += path;
            switch (path[0]) {
            case '1': return 1;
            case 'f': return -1;
            case 'o': return OUTPUT_FAILED;
            default: return 0;
            }
        });
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(status, c.status) << c.handled;
    }
}

}  // namespace
