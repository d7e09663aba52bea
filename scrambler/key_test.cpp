#include "scrambler/key.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ScrambleKey, ExactlyEightHexDigitsKeyByteZeroFirst)
{
    const struct {
        const char* text;
        int result;
        ScrambleKey key;
    } cases[] = {
        {"0123abCD", 0, {{0x01, 0x23, 0xAB, 0xCD}}},
        {"FFffFF00", 0, {{0xFF, 0xFF, 0xFF, 0x00}}},
        {"", -1, {}},
        {"0123abc", -1, {}},
        {"0123abcde", -1, {}},
        {"0123abcg", -1, {}},
        {"0x23abcd", -1, {}},
        {" 123abcd", -1, {}},
        {"0123abc\n", -1, {}},
    };
    for (const auto& c : cases) {
        ScrambleKey key = SCRAMBLE_KEY;
        EXPECT_EQ(parse_scramble_key(c.text, key), c.result) << c.text;
        EXPECT_EQ(key.bytes, c.result == 0 ? c.key.bytes : SCRAMBLE_KEY.bytes) << c.text;
    }
}

TEST(ScrambleKey, DefaultHasFourDifferentNonZeroBytes)
{
    const auto& bytes = SCRAMBLE_KEY.bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_NE(bytes[i], 0);
        for (std::size_t j = i + 1; j < bytes.size(); ++j)
            EXPECT_NE(bytes[i], bytes[j]);
    }
}

// A key set in the environment is taken only whole; set but not a key, it
// refuses the run rather than falling back to the built-in one.
TEST(ScrambleKey, FromTheEnvironmentOnlyWhenValid)
{
    const struct {
        const char* setting;  // null: unset
        int result;
        ScrambleKey key;
    } cases[] = {
        {nullptr, 0, SCRAMBLE_KEY},
        {"0123abcd", 0, {{0x01, 0x23, 0xAB, 0xCD}}},
        {"", -1, SCRAMBLE_KEY},
        {"a73c5ed", -1, SCRAMBLE_KEY},
    };
    for (const auto& c : cases) {
        if (c.setting == nullptr)
            unsetenv("KAVREL_KEY");
        else
            setenv("KAVREL_KEY", c.setting, 1);
        ScrambleKey key{};
        EXPECT_EQ(key_from_environment(key), c.result)
            << (c.setting != nullptr ? c.setting : "unset");
        if (c.result == 0) {
            EXPECT_EQ(key.bytes, c.key.bytes) << (c.setting != nullptr ? c.setting : "unset");
        }
    }
    unsetenv("KAVREL_KEY");
}

}  // namespace
