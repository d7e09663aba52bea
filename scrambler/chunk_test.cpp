#include "scrambler/chunk.h"

#include "tests/stream_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// CRCs of chunks other than IDAT are copied, never computed, so any value does.
std::string plain_chunk(const std::string& type, const std::string& data)
{
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(0x01020304);
}

// A chunk carried as the first of a file is, its progress line on standard output.
int carry(std::FILE* input, std::FILE* output, bool marker_place = false)
{
    PassState fresh;
    return process_chunk({input, output, stdout}, marker_place, SCRAMBLE_KEY, fresh);
}

TEST(ProcessChunk, ResultsFollowTheChunks)
{
    const std::string ihdr = plain_chunk("IHDR", std::string(13, 'h'));
    const std::string text = plain_chunk("tEXt", std::string("a\0b", 3));
    const std::string iend = plain_chunk("IEND", "");
    // Taking the last byte of the input is not its end: IEND as the last
    // bytes still gives 1, the same chunk one byte short gives -1.
    File input = stream_of(ihdr + text + iend);
    File output(std::tmpfile());
    EXPECT_EQ(carry(input.get(), output.get()), 0);
    EXPECT_EQ(carry(input.get(), output.get()), 0);
    EXPECT_EQ(carry(input.get(), output.get()), 1);
    EXPECT_EQ(contents(output.get()), ihdr + text + iend);

    File cut = stream_of(iend.substr(0, iend.size() - 1));
    File cut_output(std::tmpfile());
    EXPECT_EQ(carry(cut.get(), cut_output.get()), -1);
    EXPECT_EQ(contents(cut_output.get()), iend.substr(0, iend.size() - 1));

    File empty = stream_of("");
    File empty_output(std::tmpfile());
    EXPECT_EQ(carry(empty.get(), empty_output.get(), true), -1);
    EXPECT_EQ(contents(empty_output.get()), "");
}

TEST(ProcessChunk, ReadErrorEndsTheCallWritingNothing)
{
    // Reading a directory fails with an error, not with the end of input.
    File input(std::fopen(std::filesystem::temp_directory_path().c_str(), "rb"));
    ASSERT_TRUE(input);
    File output(std::tmpfile());
    EXPECT_EQ(carry(input.get(), output.get(), true), -1);
    EXPECT_TRUE(std::ferror(input.get()));
    EXPECT_EQ(contents(output.get()), "");
}

TEST(ProcessChunk, FailedWriteStopsReadingTheChunk)
{
    const std::uint32_t length = 4 * 1024 * 1024;
    File input = stream_of(be32(length) + "IDAT" + std::string(length, 'x') + be32(0));
    File output(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(output);
    EXPECT_EQ(carry(input.get(), output.get()), -1);
    EXPECT_TRUE(std::ferror(output.get()));
    // The rest of a huge chunk is not read once nothing can be written.
    EXPECT_LT(std::ftell(input.get()), 1024 * 1024);
}

}  // namespace
