#include "png/chunk_type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableType, EscapesEverythingOutsidePrintableAscii)
{
    const struct {
        const char type[5];
        const char* printed;
    } cases[] = {
        {"IHDR", "IHDR"},
        {"KvRL", "KvRL"},
        {"a b~", "a b~"},
        {"\x1b[2J", "\\x1B[2J"},
        {"\x7f\x80\xff\x01", "\\x7F\\x80\\xFF\\x01"},
        {"IH\0R", "IH\\x00R"},
        {"", "\\x00\\x00\\x00\\x00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(printable_type(c.type).text), c.printed) << c.printed;
}

// The listing and kavrel's progress lines print the type as the string it
// is: a zero byte ends it there, and the other bytes are escaped as above.
TEST(PrintableType, ZeroByteCanEndTheType)
{
    const struct {
        const char type[5];
        const char* printed;
    } cases[] = {
        {"IHDR", "IHDR"},
        {"IH\0R", "IH"},
        {"\x1b\0\0\0", "\\x1B"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(printable_type(c.type, ZeroByte::ENDS_TYPE).text), c.printed)
            << c.printed;
}

}  // namespace
