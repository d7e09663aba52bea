#include "common/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A tool with two informational letters (h, v) and two setting letters (a, b).
std::string applied;

int record_flag(char letter)
{
    applied += letter;
    return letter == 'h' || letter == 'v' ? 1 : 0;
}

constexpr std::string_view TEST_LETTERS = "hvab";
constexpr std::string_view TEST_NAMES[] = {"help", "version", "alpha", "beta"};
constexpr FlagTable TEST_FLAGS{TEST_LETTERS, TEST_NAMES, record_flag};

struct OptionCase {
    const char* argument;
    const char* applied;
    int result;
    const char* diagnostics;
};

const OptionCase OPTION_CASES[] = {
    {"-a", "a", 0, ""},
    {"-h", "h", 1, ""},
    {"-ab", "ab", 0, ""},
    // Every known letter of a bundle is applied, also after one that stops.
    {"-hv", "hv", 1, ""},
    {"-ha", "ha", 1, ""},
    {"-help", "h", 1, "Flag unknown: -e\nFlag unknown: -l\nFlag unknown: -p\n"},
    {"-H", "", 0, "Flag unknown: -H\n"},
    {"-", "", 0, ""},
    {"--help", "h", 1, ""},
    {"--beta", "b", 0, ""},
    // Long names are compared whole and with their letter case.
    {"--HELP", "", 0, "Flag unknown: --HELP\n"},
    {"--help=x", "", 0, "Flag unknown: --help=x\n"},
    {"--hel", "", 0, "Flag unknown: --hel\n"},
    {"--", "", 0, "Flag unknown: --\n"},
    {"---help", "", 0, "Flag unknown: ---help\n"},
    {"plain", "", 0, ""},
};

TEST(ParseOption, AppliesLettersAndReportsUnknownOnes)
{
    for (const OptionCase& c : OPTION_CASES) {
        applied.clear();
        testing::internal::CaptureStderr();
        int result = parse_option(c.argument, TEST_FLAGS);
        std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(applied, c.applied) << c.argument;
        EXPECT_EQ(result, c.result) << c.argument;
        EXPECT_EQ(diagnostics, c.diagnostics) << c.argument;
    }
}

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

TEST(ReadArguments, FirstNonFlagNamesTheInputWhole)
{
    std::string long_name(300, 'n');
    Arguments arguments = read({"-a", long_name, "second", "-b"});
    EXPECT_FALSE(arguments.stop);
    EXPECT_EQ(arguments.input_path, long_name);
    EXPECT_EQ(applied, "ab");
}

TEST(ReadArguments, EmptyArgumentLeavesRoomForALaterName)
{
    Arguments arguments = read({"", "pic.png"});
    EXPECT_EQ(arguments.input_path, "pic.png");
}

TEST(ReadArguments, StopsWithoutLookingFurther)
{
    Arguments arguments = read({"in.txt", "-h", "-a", "--nonsense"});
    EXPECT_TRUE(arguments.stop);
    EXPECT_EQ(applied, "h");
}

TEST(ReadArguments, NoArgumentsMeansNoInput)
{
    Arguments arguments = read({});
    EXPECT_FALSE(arguments.stop);
    EXPECT_TRUE(arguments.input_path.empty());
}

TEST(ReadArguments, SlashIsNotAFlag)
{
    Arguments arguments = read({"/h"});
    EXPECT_FALSE(arguments.stop);
    EXPECT_EQ(arguments.input_path, "/h");
    EXPECT_EQ(applied, "");
}

}  // namespace
