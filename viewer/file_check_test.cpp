#include "viewer/file_check.h"

#include "tests/png_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

ImageHeader header_of(const std::string& data)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    ImageHeader header;
    header.width = be32_at(data, 0);
    header.height = be32_at(data, 4);
    header.bit_depth = byte(8);
    header.color_type = byte(9);
    header.compression = byte(10);
    header.filter = byte(11);
    header.interlace = byte(12);
    return header;
}

// What the check prints for a whole file's chunks, fed as show_chunk feeds
// them, in the pass that InflaterChoice::first_pass makes with `backend` for
// every stream; and whether ISA-L gave up on a stream.
struct Checked {
    std::string output;
    bool given_up = false;
};

Checked checked_by(InflateBackend backend, const std::vector<ParsedChunk>& chunks)
{
    Checked checked;
    testing::internal::CaptureStdout();
    {
        ReportOutput output;
        const InflaterChoice choice =
            InflaterChoice::first_pass(backend == InflateBackend::ISAL, 0);
        FileCheck check(output, choice);
        for (const ParsedChunk& parsed : chunks) {
            char type[5] = {};
            std::memcpy(type, parsed.type.data(), 4);
            check.begin_chunk(type, static_cast<std::int32_t>(parsed.data.size()));
            if (parsed.type == "IHDR" && parsed.data.size() == 13)
                check.add_header(header_of(parsed.data));
            else
                check.add_data(std::span(reinterpret_cast<const std::uint8_t*>(parsed.data.data()),
                                         parsed.data.size()));
            check.end_chunk(parsed.stored_crc, true);
            check.print_findings();
        }
        check.finish(true, 0);
        checked.given_up = check.given_up().has_value();
    }
    checked.output = testing::internal::GetCapturedStdout();
    return checked;
}

Checked checked_by(InflateBackend backend, const std::string& png)
{
    return checked_by(backend, parse_chunks(png));
}

// The chunks of an image with its image data replaced by `stream`, in one IDAT chunk.
std::vector<ParsedChunk> with_stream(const std::vector<ParsedChunk>& chunks,
                                     const std::string& stream)
{
    std::vector<ParsedChunk> changed;
    bool given = false;
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type != "IDAT") {
            changed.push_back(parsed);
        } else if (!given) {
            given = true;
            changed.push_back({static_cast<std::uint32_t>(stream.size()), "IDAT", stream,
                               chunk_crc("IDAT", stream), true});
        }
    }
    return changed;
}

// What the first pass with ISA-L may print: zlib's report whole, or where it
// gives up on a stream, the start of it, which the second pass goes on from.
void expect_isal_agrees(const std::vector<ParsedChunk>& chunks)
{
    const Checked by_zlib = checked_by(InflateBackend::ZLIB, chunks);
    const Checked by_isal = checked_by(InflateBackend::ISAL, chunks);
    EXPECT_FALSE(by_zlib.given_up);
    if (by_isal.given_up) {
        EXPECT_TRUE(by_zlib.output.starts_with(by_isal.output)) << by_zlib.output << "--\n"
                                                                << by_isal.output;
    } else {
        EXPECT_EQ(by_isal.output, by_zlib.output);
    }
}

// Every small size, interlaced or not, at the smallest and largest pixel:
// the rows of each pass, empty passes among them, add up to exactly the
// image data libpng writes, not a byte more or less.
TEST(FileCheck, ImageDataSizeOfEverySmallImage)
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
                    const std::vector<ParsedChunk> chunks =
                        parse_chunks(write_png({.width = width,
                                                .height = height,
                                                .bit_depth = format.bit_depth,
                                                .color_type = format.color_type,
                                                .interlace = interlace}));
                    std::string stream;
                    for (const ParsedChunk& parsed : chunks)
                        stream += parsed.type == "IDAT" ? parsed.data : "";
                    const std::string raw = inflated(stream);
                    // zlib's own stream, whose window is the whole 32 KiB, and libpng's.
                    for (const std::string& whole : {stream, compressed(raw)}) {
                        EXPECT_EQ(
                            checked_by(InflateBackend::ZLIB, with_stream(chunks, whole)).output,
                            "No errors\n");
                        expect_isal_agrees(with_stream(chunks, whole));
                    }
                    for (const auto& [changed, expected] :
                         {std::pair{compressed(raw.substr(0, raw.size() - 1)), short_by_one},
                          std::pair{compressed(raw + '\0'), long_by_one}}) {
                        EXPECT_EQ(
                            checked_by(InflateBackend::ZLIB, with_stream(chunks, changed)).output,
                            expected);
                        expect_isal_agrees(with_stream(chunks, changed));
                    }
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

// zlib, the reference, and ISA-L on the same files: animations of every
// format, their streams' windows the whole 32 KiB so that ISA-L reads them,
// whole and with a byte of their IDAT or fdAT data changed (the CRC made
// right): ISA-L's pass prints zlib's report, or the start of it where it
// gives up on a stream.
TEST(FileCheck, EveryInflaterFindsWhatZlibFinds)
{
    if (!inflate_backend_available(InflateBackend::ISAL))
        GTEST_SKIP() << "built without ISA-L: zlib is the only inflater";
    std::mt19937 random(21);
    unsigned seed = 200;
    for (const PngFormat& format : PNG_FORMATS) {
        for (int interlace : {0, 1}) {
            AnimationLayout layout;
            layout.canvas = image_in_format(format, interlace, ++seed);
            layout.canvas.smooth = seed % 2 == 0;
            layout.frames = {{layout.canvas.width, layout.canvas.height},
                             {.width = 20, .height = 9, .x = 3, .y = 2},
                             {.width = 37, .height = layout.canvas.height}};
            layout.fdat_size = 64;
            std::vector<std::string> chunks;
            for (const ParsedChunk& parsed :
                 parse_chunks(with_full_window(write_animation(layout))))
                chunks.push_back(chunk(parsed.type, parsed.data));
            for (int variant = 0; variant < 40; ++variant) {
                std::vector<std::string> changed = chunks;
                if (variant > 0) {
                    std::size_t at = 0;
                    do {
                        at = random() % changed.size();
                    } while (changed[at].substr(4, 4) != "IDAT" &&
                             changed[at].substr(4, 4) != "fdAT");
                    std::string data = changed[at].substr(8, changed[at].size() - 12);
                    std::size_t first = changed[at].substr(4, 4) == "fdAT" ? 4 : 0;
                    if (data.size() <= first)
                        continue;
                    char& changed_byte = data[first + random() % (data.size() - first)];
                    changed_byte = static_cast<char>(static_cast<unsigned char>(changed_byte) ^
                                                     (1 + random() % 255));
                    changed[at] = chunk(changed[at].substr(4, 4), data);
                }
                const std::string png = png_of(changed);
                SCOPED_TRACE("colour type " + std::to_string(format.color_type) + ", depth " +
                             std::to_string(format.bit_depth) + ", interlace " +
                             std::to_string(interlace) + ", variant " + std::to_string(variant));
                if (variant == 0) {
                    EXPECT_EQ(checked_by(InflateBackend::ZLIB, png).output, "No errors\n");
                    EXPECT_FALSE(checked_by(InflateBackend::ISAL, png).given_up);
                }
                expect_isal_agrees(parse_chunks(png));
            }
        }
    }
}

}  // namespace
