/*
 * Compares what the JSON writer and its helpers give with exact expected results. Two tests run
 * tables of inputs, many at the limits of UTF-8; one builds a nested value call by call, and one
 * checks the hexadecimal form.
 */
#include "viewer/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string as_json_string(std::string_view text)
{
    std::string out;
    // With no bracket open, separate() adds nothing, so the result is the string alone.
    JsonWriter(out).string(text);
    return out;
}

TEST(Json, StringsAreEscapedAsTheGrammarAsks)
{
    struct Case {
        // A std::string, since a const char* would end the case that holds a NUL at that byte.
        std::string text;
        std::string json;
    } const cases[] = {
        {"pic.png", R"("pic.png")"},
        {"", R"("")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"tab\tnew\nline\r", R"("tab\u0009new\u000aline\u000d")"},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"\x1F\x7F", "\"\\u001f\x7F\""},
        // Well-formed UTF-8 as it is, the slash too.
        {"citt\xC3\xA0/\xE2\x80\x99/\xF0\x9F\x98\x80",
         "\"citt\xC3\xA0/\xE2\x80\x99/\xF0\x9F\x98\x80\""},
        // Each byte of no well-formed sequence is one U+FFFD.
        {"caff\xE8", "\"caff\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(as_json_string(c.text), c.json) << c.json;
}

TEST(Json, Utf8IsTold)
{
    // Several cases sit on either side of a limit: F4 8F BF BF is U+10FFFF, the last code point,
    // and F4 90 80 80 would be the next.
    struct Case {
        const char* text;
        bool utf8;
        // clang-format off
    } const cases[] = {
        {"plain", true},        {"\xC3\xA0", true},        {"\xE2\x82\xAC", true},
        {"\xF0\x90\x80\x80", true}, {"\xF4\x8F\xBF\xBF", true}, {"\xC3", false},
        {"\x80", false},        {"\xC1\xBF", false},       {"\xE0\x9F\xBF", false},
        {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(is_utf8(c.text), c.utf8) << hex_bytes(c.text);
}

TEST(Json, CommasStandBetweenValuesOnly)
{
    std::string out;
    JsonWriter json(out);
    json.begin_object();
    json.key("a");
    json.number(-1);
    json.key("b");
    json.begin_array();
    // Closing this empty object must bring back the array's own entry, or the comma before
    // 4294967295 would be missing.
    json.begin_object();
    json.end_object();
    json.unsigned_number(4294967295U);
    json.boolean(true);
    json.null();
    json.end_array();
    json.key("c");
    json.begin_array();
    json.end_array();
    json.key("d");
    json.string("x");
    json.end_object();
    EXPECT_EQ(out, R"({"a":-1,"b":[{},4294967295,true,null],"c":[],"d":"x"})");
}

TEST(Json, HexGivesEveryByteBack)
{
    // The length 4 keeps the NUL in, which must come out as two digits, 00.
    EXPECT_EQ(hex_bytes(std::string("a\0\xFF\x80", 4)), "6100ff80");
    EXPECT_EQ(hex_bytes(""), "");
}

}  // namespace
