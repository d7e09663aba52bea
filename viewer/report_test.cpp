/*
 * Runs show_chunk over in-memory chunks and compares three things: the return value, the text
 * printed to standard output and, where it is defined, the stream position left behind. The cases
 * expect 1 for an end chunk, 0 for another chunk read whole and -1 once input runs out or the
 * length is negative. A second test covers a stream whose reads fail.
 */
#include "viewer/report.h"

#include "tests/stream_fixture.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const std::string IEND = be32(0) + "IEND" + be32(0xAE426082);
const std::string IEND_LINE = "Chunk IEND    len=     0       crc=AE426082\n";
// The explicit length 5 keeps the zero bytes, at which a plain literal would end. With the two
// sizes they make the 13 data bytes the length announces.
const std::string HEADER = be32(13) + "IHDR" + be32(640) + be32(480) +
                           std::string("\x08\x02\x00\x00\x01", 5) + be32(0x12345678);

struct ChunkCase {
    const char* name;
    std::string bytes;
    int result;
    std::string output;
    long position;  // where the next read starts; -1: not checked
};

// What one call reads and where it leaves the input matter beyond the printed
// report: bytes after IEND stay unread, and a negative length never moves the
// position backwards.
TEST(ShowChunk, ResultOutputAndWhereTheReadingStops)
{
    // A missing CRC byte counts as -1 in the sum: 12 34 and two missing bytes give 0x12340000 -
    // 0x100 - 1 = 0x1233FEFF, and four missing give FEFEFEFF.
    const ChunkCase cases[] = {
        {"IEND", IEND, 1, IEND_LINE, 12},
        {"after IEND", IEND + IEND, 1, IEND_LINE, 12},
        {"lower-case iend", be32(0) + "iEnD" + be32(7), 1,
         "Chunk iEnD    len=     0       crc=00000007\n", 12},
        {"other chunk", be32(4) + "gAMA" + be32(45455) + be32(0x0BFC6105) + IEND, 0,
         "Chunk gAMA    len=     4       crc=0BFC6105\n", 16},
        {"header", HEADER + IEND, 0,
         "PNG Image Header: Size 640 x 480\nBitDepth 8, ColorType 2 (rgb)\n"
         "Compression 0, Filter 0, Interlace 1\n",
         25},
        {"nothing left", "", -1, "", -1},
        {"length cut off", std::string("\x00\x00", 2), -1, "", -1},
        {"type cut off", be32(0) + "IE", -1, "", -1},
        {"data cut off", be32(100) + "IDAT" + "xyz", -1,
         "Chunk IDAT    len=   100       crc=FEFEFEFF\n", -1},
        {"CRC cut off", be32(0) + "IEND" + "\x12\x34", -1,
         "Chunk IEND    len=     0       crc=1233FEFF\n", -1},
        {"header CRC cut off", HEADER.substr(0, 21), -1,
         "PNG Image Header: Size 640 x 480\nBitDepth 8, ColorType 2 (rgb)\n"
         "Compression 0, Filter 0, Interlace 1\n",
         -1},
        {"largest length", be32(0x7FFFFFFF) + "IDAT" + IEND, -1,
         "Chunk IDAT    len=2147483647       crc=FEFEFEFF\n", -1},
        {"negative length", be32(0xFFFFFFF4) + "IDAT" + IEND + IEND, -1,
         "Chunk IDAT    len=   -12       crc=FEFEFEFF\n", 8},
    };
    for (const ChunkCase& c : cases) {
        File input = stream_of(c.bytes);
        testing::internal::CaptureStdout();
        int result = show_chunk(input.get());
        // Ends the capture before the checks, so that their failure messages reach the real
        // output.
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
        if (c.position >= 0) {
            EXPECT_EQ(ftello(input.get()), c.position) << c.name;
        }
    }
}

TEST(ShowChunk, ReadErrorEndsLikeTheEndOfInput)
{
    // A stream that can only be written fails every read.
    File file(std::tmpfile());
    // fdopen takes over its descriptor, so dup gives this stream one of its own to close.
    File write_only(fdopen(dup(fileno(file.get())), "w"));
    ASSERT_TRUE(write_only);
    testing::internal::CaptureStdout();
    int result = show_chunk(write_only.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, -1);
}

}  // namespace
