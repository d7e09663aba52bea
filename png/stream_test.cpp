/*
 * Runs the PNG stream helpers over tables of inputs, whole and cut short, and compares what they
 * return, what they write and where they leave the input. Every case opens streams of its own, so
 * no read position or end-of-file indicator passes from one case to the next.
 */
#include "png/stream.h"

#include "tests/stream_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The hex escape \x89 ends at P, which is no hex digit, and no byte is zero, so the literal yields
// all eight bytes.
const std::string SIGNATURE = "\x89PNG\r\n\x1a\n";

struct SignatureCase {
    std::string input;
    int result;
    std::string written;
    int next_byte;  // what a read after the check gives
};

TEST(CheckSignature, ConsumesEightBytesAndWritesTheExpectedOnes)
{
    const SignatureCase cases[] = {
        {SIGNATURE, 0, SIGNATURE, EOF},
        {SIGNATURE + "X", 0, SIGNATURE, 'X'},
        // A mismatch still consumes all eight bytes.
        {"GIF89a..9th", -1, SIGNATURE, '9'},
        {std::string("\x89PNG\r\n\x1a\x0b", 8) + "Z", -1, SIGNATURE, 'Z'},
        // Cut short: one signature byte is written for the read that met the end.
        {SIGNATURE.substr(0, 7), -1, SIGNATURE, EOF},
        {SIGNATURE.substr(0, 3), -1, SIGNATURE.substr(0, 4), EOF},
        {"", -1, "\x89", EOF},
    };
    for (const SignatureCase& c : cases) {
        File input = stream_of(c.input);
        File output(std::tmpfile());
        EXPECT_EQ(check_signature(input.get(), output.get()), c.result) << c.input;
        EXPECT_EQ(contents(output.get()), c.written) << c.input;
        EXPECT_EQ(std::getc(input.get()), c.next_byte) << c.input;

        // The first stream is already consumed, so the check without an output needs a new one
        // over the same bytes.
        File again = stream_of(c.input);
        EXPECT_EQ(check_signature(again.get()), c.result) << c.input;
    }
}

TEST(ReadU32Be, MissingBytesCountAsMinusOne)
{
    // For 0x12 0x34 the value is 0x1234 after two bytes; the first missing byte makes it 0x1234 *
    // 256 - 1 = 0x1233FF, the second 0x1233FF * 256 - 1 = 0x1233FEFF.
    const struct {
        std::string input;
        std::uint32_t value;
    } cases[] = {
        {std::string("\0\0\0\x0d", 4), 13},
        {std::string("\x80\0\0\0", 4), 0x80000000},
        {"\xff\xff\xff\xff", 0xFFFFFFFF},
        {"\x12\x34\x56\x78\x9a", 0x12345678},
        {"", 0xFEFEFEFF},
        {"\x12", 0x11FEFEFF},
        {"\x12\x34", 0x1233FEFF},
        {"\x12\x34\x56", 0x123455FF},
    };
    for (const auto& c : cases) {
        File input = stream_of(c.input);
        EXPECT_EQ(static_cast<std::uint32_t>(read_u32_be(input.get())), c.value) << c.input.size();
        // Exactly four bytes satisfy the reads without meeting the end, so only shorter inputs set
        // the indicator.
        EXPECT_EQ(std::feof(input.get()) != 0, c.input.size() < 4) << c.input.size();
    }
}

TEST(WriteU32Be, WritesTwosComplementMostSignificantFirst)
{
    const struct {
        std::int32_t value;
        std::string bytes;
    } cases[] = {
        {13, std::string("\0\0\0\x0d", 4)},
        {-1, "\xff\xff\xff\xff"},
        {INT32_MIN, std::string("\x80\0\0\0", 4)},
        {0x12345678, "\x12\x34\x56\x78"},
    };
    for (const auto& c : cases) {
        File output(std::tmpfile());
        write_u32_be(c.value, output.get());
        EXPECT_EQ(contents(output.get()), c.bytes) << c.value;
    }
}

TEST(ReadChunkType, EndsTheTypeWithAZero)
{
    // Of "IH\0DR" four bytes are read, so the end is not met, yet the type compares as "IH"
    // because a C string stops at its first zero.
    const struct {
        std::string input;
        std::string type;
        bool at_end;
    } cases[] = {
        {"IENDrest", "IEND", false},
        {"IEND", "IEND", false},
        {std::string("IH\0DR", 5), "IH", false},
        {"ID", "ID", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        File input = stream_of(c.input);
        // Filled with letters so that a zero found afterwards must come from the call.
        char type[5] = {'x', 'x', 'x', 'x', 'x'};
        read_chunk_type(input.get(), type);
        EXPECT_EQ(type[4], '\0');
        EXPECT_EQ(std::string(type), c.type) << c.input;
        EXPECT_EQ(std::feof(input.get()) != 0, c.at_end) << c.input;
    }
}

}  // namespace
