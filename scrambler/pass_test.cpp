#include "scrambler/pass.h"

#include "common/file.h"
#include "png/stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string SIGNATURE("\x89PNG\r\n\x1a\n", 8);
const std::string MARKER =
    std::string("\0\0\0\4", 4) + std::string(MARKER_CHUNK.begin(), MARKER_CHUNK.end());

std::string pass_over(const std::string& bytes, int& result)
{
    File input(std::tmpfile());
    File output(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), input.get());
    std::rewind(input.get());
    PassReport report;
    result = scramble_or_restore({input.get(), output.get(), stdout}, SCRAMBLE_KEY, report);
    std::rewind(output.get());
    std::string written;
    for (int c; (c = std::getc(output.get())) != EOF;)
        written += static_cast<char>(c);
    return written;
}

std::string chunk_of(const std::string& type, std::size_t length)
{
    // Only the lowest length byte is set, so `length` must stay below 256. The CRC is a dummy that
    // the tests expect to come through unchanged.
    std::string bytes{'\0', '\0', '\0', static_cast<char>(length)};
    return bytes + type + std::string(length, 'd') + "crc!";
}

TEST(ScrambleOrRestore, WithoutTheSignatureNothingButItsCopyIsWritten)
{
    int result = 0;
    // Every signature byte read is answered by the expected one, the read that
    // met the end included; no chunk is carried after a wrong signature.
    EXPECT_EQ(pass_over("GIF", result), SIGNATURE.substr(0, 4));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pass_over("GIF89a..." + chunk_of("IEND", 0), result), SIGNATURE);
    EXPECT_EQ(result, -1);
}

TEST(ScrambleOrRestore, MarksTheSecondChunkStopsAtIendAndUndoesItself)
{
    const std::string header = chunk_of("IHDR", 13);
    const std::string text = chunk_of("tEXt", 3);
    const std::string end = chunk_of("IEND", 0);
    int result = -1;
    std::string scrambled = pass_over(SIGNATURE + header + text + end + "after", result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(scrambled, SIGNATURE + header + MARKER + text + end);
    EXPECT_EQ(pass_over(scrambled, result), SIGNATURE + header + text + end);
    EXPECT_EQ(result, 0);
}

}  // namespace
