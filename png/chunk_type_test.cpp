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
        {"IH\0R", "IH"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(printable_type(c.type).text), c.printed) << c.printed;
}

}  // namespace
