#include "viewer/check.h"

#include "tests/png_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

ImageHeader header_of(const std::string& data)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    ImageHeader header;
    header.width = static_cast<std::uint32_t>(byte(0)) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    header.height = static_cast<std::uint32_t>(byte(4)) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
    header.bit_depth = byte(8);
    header.color_type = byte(9);
    header.compression = byte(10);
    header.filter = byte(11);
    header.interlace = byte(12);
    return header;
}

// The check of an image's chunks, fed as show_chunk feeds them, with the
// image data replaced by `stream`; what it prints.
std::string check_output(const std::vector<ParsedChunk>& chunks, const std::string& stream)
{
    testing::internal::CaptureStdout();
    {
        ChunkCheck check;
        bool stream_given = false;
        for (const ParsedChunk& parsed : chunks) {
            if (parsed.type == "IDAT" && stream_given)
                continue;
            std::string data = parsed.type == "IDAT" ? stream : parsed.data;
            std::uint32_t crc = parsed.type == "IDAT" ? chunk_crc("IDAT", stream) : parsed.stored_crc;
            stream_given = stream_given || parsed.type == "IDAT";
            char type[5] = {};
            std::memcpy(type, parsed.type.data(), 4);
            check.begin_chunk(type, static_cast<std::int32_t>(data.size()));
            if (parsed.type == "IHDR")
                check.add_header(header_of(data));
            else
                check.add_data(std::span(reinterpret_cast<const std::uint8_t*>(data.data()),
                                         data.size()));
            check.end_chunk(crc, true);
            check.print_findings();
        }
        check.finish(true, 0);
    }
    return testing::internal::GetCapturedStdout();
}

// Every small size, interlaced or not, at the smallest and largest pixel:
// the rows of each pass, empty passes among them, add up to exactly the
// image data libpng writes, not a byte more or less.
TEST(ChunkCheck, ImageDataSizeOfEverySmallImage)
{
    const std::string short_by_one =
        "Image data error: the zlib stream ends before the image is complete\n1 error\n";
    const std::string long_by_one = "Image data error: more data than the image holds\n1 error\n";
    for (const PngFormat format : {PngFormat{0, 1}, PngFormat{6, 16}, PngFormat{3, 2}}) {
        for (int interlace : {0, 1}) {
            for (std::uint32_t width = 1; width <= 10; ++width) {
                for (std::uint32_t height = 1; height <= 10; ++height) {
                    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) +
                                 ", colour type " + std::to_string(format.color_type) +
                                 ", interlace " + std::to_string(interlace));
                    const std::vector<ParsedChunk> chunks = parse_chunks(write_png(
                        {.width = width, .height = height, .bit_depth = format.bit_depth,
                         .color_type = format.color_type, .interlace = interlace}));
                    std::string stream;
                    for (const ParsedChunk& parsed : chunks)
                        stream += parsed.type == "IDAT" ? parsed.data : "";
                    const std::string raw = inflated(stream);
                    EXPECT_EQ(check_output(chunks, stream), "No errors\n");
                    EXPECT_EQ(check_output(chunks, compressed(raw.substr(0, raw.size() - 1))),
                              short_by_one);
                    EXPECT_EQ(check_output(chunks, compressed(raw + '\0')), long_by_one);
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

}  // namespace
