/*
 * Runs ChunkCheck over PNG chunks built in memory and compares its captured standard output with
 * expected text. A fixture's PNG bytes are parsed back into chunks, which go through begin_chunk,
 * add_header or add_data, end_chunk and print_findings one at a time, with finish at the end. One
 * test cuts or lengthens the image data by a byte and expects exact messages from the built
 * backends. The other damages animation data and compares the findings of ISA-L with those of
 * zlib, reduced to a Verdict where the two may word an error differently.
 */
#include "viewer/check.h"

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

// Reads the 13 bytes of IHDR data, the numbers big-endian. The caller must pass at least 13 bytes,
// since the indexing has no bounds check.
ImageHeader header_of(const std::string& data)
{
    // The cast through an unsigned type keeps bytes of 0x80 and above from turning negative and
    // spoiling the shifts.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    ImageHeader header;
    // The top byte is widened to 32 unsigned bits before the shift by 24, which would otherwise
    // reach the sign bit of an int.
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
std::string check_output(const std::vector<ParsedChunk>& chunks, const std::string& stream,
                         InflateBackend backend)
{
    // The check lives in an inner block, so that it is destroyed before the captured text is
    // fetched and whatever it still prints by then is included.
    testing::internal::CaptureStdout();
    {
        ChunkCheck check(backend);
        bool stream_given = false;
        for (const ParsedChunk& parsed : chunks) {
            // The first IDAT carries the whole replacement stream, so later ones are dropped;
            // feeding them too would repeat the data.
            if (parsed.type == "IDAT" && stream_given)
                continue;
            std::string data = parsed.type == "IDAT" ? stream : parsed.data;
            // The stored CRC belongs to the old data, so the replaced IDAT gets one computed from
            // `stream`. Without it the chunk would carry a CRC that does not match its data.
            std::uint32_t crc = parsed.type == "IDAT" ? chunk_crc("IDAT", stream) : parsed.stored_crc;
            stream_given = stream_given || parsed.type == "IDAT";
            // Four letters are copied into five zeroed bytes, which leaves the name
            // zero-terminated.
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
std::vector<InflateBackend> built_backends()
{
    // zlib is listed unconditionally; ISA-L joins when the build has it, so the same test runs
    // with one backend or two.
    std::vector<InflateBackend> backends = {InflateBackend::zlib};
    if (inflate_backend_built(InflateBackend::isal))
        backends.push_back(InflateBackend::isal);
    return backends;
}

// Three streams are checked for each size: the one written, one a byte short and one a byte long.
// The changed streams are compressed again from the raw bytes, so the zlib stream itself is well
// formed and the size is what differs.
TEST(ChunkCheck, ImageDataSizeOfEverySmallImage)
{
  for (InflateBackend backend : built_backends()) {
    SCOPED_TRACE("backend " + std::to_string(static_cast<int>(backend)));
    // The expected texts hold the finding and the count line, so an extra finding makes the
    // comparison fail as well.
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
                    // The data of all IDAT chunks is joined first, because one zlib stream may run
                    // across several of them.
                    std::string stream;
                    for (const ParsedChunk& parsed : chunks)
                        stream += parsed.type == "IDAT" ? parsed.data : "";
                    const std::string raw = inflated(stream);
                    EXPECT_EQ(check_output(chunks, stream, backend), "No errors\n");
                    EXPECT_EQ(check_output(chunks, compressed(raw.substr(0, raw.size() - 1)), backend),
                              short_by_one);
                    EXPECT_EQ(check_output(chunks, compressed(raw + '\0'), backend), long_by_one);
                    // Stops at the first size that fails, as its neighbours would likely repeat
                    // the same failure many times over.
                    if (HasFailure())
                        return;
                }
            }
        }
    }
  }
}

// What the check prints for a whole file's chunks, fed as show_chunk feeds them.
std::string checked_by(InflateBackend backend, const std::string& png)
{
    testing::internal::CaptureStdout();
    {
        ChunkCheck check(backend);
        for (const ParsedChunk& parsed : parse_chunks(png)) {
            char type[5] = {};
            std::memcpy(type, parsed.type.data(), 4);
            check.begin_chunk(type, static_cast<std::int32_t>(parsed.length));
            // header_of needs 13 bytes, so an IHDR of another length goes in as plain data.
            if (parsed.type == "IHDR" && parsed.length == 13)
                check.add_header(header_of(parsed.data));
            else
                check.add_data(std::span(reinterpret_cast<const std::uint8_t*>(parsed.data.data()),
                                         parsed.data.size()));
            check.end_chunk(parsed.stored_crc, true);
            check.print_findings();
        }
        check.finish(true, 0);
    }
    return testing::internal::GetCapturedStdout();
}

// Findings about a deflate body that zlib and ISA-L word each in their own way.
bool worded_by_the_inflater(const std::string& line)
{
    // A line holding one of these phrases counts as worded alike by both backends. A phrase
    // missing here makes the comparison looser, since its line then goes by stream name instead of
    // by its words.
    for (const char* shared : {"Adler-32", "the zlib stream ends", "more data than", "filter type",
                               "header check", "data after the end", "chunks end inside",
                               "window size", "need dictionary", "compression method"}) {
        if (line.find(shared) != std::string::npos)
            return false;
    }
    return line.starts_with("Image data error");
}

// What is left of a check's output once the wording of the inflater is taken out of it.
struct Verdict {
    bool inflater_worded = false;
    std::set<std::string> image_data_streams;  // "Image data error in frame 2", ...
    std::vector<std::string> other_lines;      // every other finding, in order
};

// Sorts the output line by line. The count line is dropped, because two inflaters that differ in
// their wording need not agree on the number of findings.
Verdict verdict_of(const std::string& output)
{
    Verdict verdict;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // The count line: "No errors", "1 error", "2 errors" ...
        if (line.ends_with(" errors") || line == "1 error" || line == "No errors")
            continue;
        if (line.starts_with("Image data error")) {
            // Keeps the part before the colon: "Image data error in frame 2: ..." becomes "Image
            // data error in frame 2". The set merges several findings about one stream into one
            // entry.
            verdict.image_data_streams.insert(line.substr(0, line.find(':')));
            verdict.inflater_worded = verdict.inflater_worded || worded_by_the_inflater(line);
        } else {
            verdict.other_lines.push_back(line);
        }
    }
    return verdict;
}

// zlib, the reference, and ISA-L on the same files: animations of every
// format, whole and with a byte of their IDAT or fdAT data changed (the CRC
// made right), give the same findings, word for word where the words are
// the check's own.
TEST(ChunkCheck, EveryInflaterFindsWhatZlibFinds)
{
    if (!inflate_backend_built(InflateBackend::isal))
        GTEST_SKIP() << "built without ISA-L: zlib is the only inflater";
    // Fixed seeds make the same images and the same damage on each run, so a failing variant can
    // be repeated.
    std::mt19937 random(21);
    unsigned seed = 200;
    for (const PngFormat& format : PNG_FORMATS) {
        for (int interlace : {0, 1}) {
            AnimationLayout layout;
            layout.canvas = image_in_format(format, interlace, ++seed);
            // The seed rises by one per image, so smooth and other canvases take turns.
            layout.canvas.smooth = seed % 2 == 0;
            layout.frames = {{layout.canvas.width, layout.canvas.height},
                           {.width = 20, .height = 9, .x = 3, .y = 2},
                           {.width = 37, .height = layout.canvas.height}};
            layout.fdat_size = 64;
            std::vector<std::string> chunks;
            for (const ParsedChunk& parsed : parse_chunks(write_animation(layout)))
                chunks.push_back(chunk(parsed.type, parsed.data));
            // Variant 0 is the untouched file; variants 1 to 39 each start from a fresh copy and
            // change one byte.
            for (int variant = 0; variant < 40; ++variant) {
                std::vector<std::string> changed = chunks;
                if (variant > 0) {
                    std::size_t at = 0;
                    do {
                        // Draws chunks until one holds image data. A chunk's bytes are 4 of
                        // length, 4 of type, the data and 4 of CRC, so the type starts at 4 and
                        // the data is 12 bytes shorter than the whole.
                        at = random() % changed.size();
                    } while (changed[at].substr(4, 4) != "IDAT" && changed[at].substr(4, 4) != "fdAT");
                    std::string data = changed[at].substr(8, changed[at].size() - 12);
                    // The data of fdAT begins with a 4-byte sequence number. It is left alone, so
                    // that the damage falls on the compressed stream and not on the order of the
                    // frames.
                    std::size_t first = changed[at].substr(4, 4) == "fdAT" ? 4 : 0;
                    if (data.size() <= first)
                        continue;
                    char& changed_byte = data[first + random() % (data.size() - first)];
                    // The value xored in is 1 to 255 and not 0, so the byte is sure to change.
                    changed_byte = static_cast<char>(static_cast<unsigned char>(changed_byte) ^
                                                     (1 + random() % 255));
                    changed[at] = chunk(changed[at].substr(4, 4), data);
                }
                const std::string png = png_of(changed);
                SCOPED_TRACE("colour type " + std::to_string(format.color_type) + ", depth " +
                             std::to_string(format.bit_depth) + ", interlace " +
                             std::to_string(interlace) + ", variant " + std::to_string(variant));
                std::string by_zlib = checked_by(InflateBackend::zlib, png);
                std::string by_isal = checked_by(InflateBackend::isal, png);
                // If the undamaged file gave findings, two equal outputs would prove little, so
                // zlib's result is pinned down here.
                if (variant == 0) {
                    EXPECT_EQ(by_zlib, "No errors\n");
                }
                const Verdict zlib_verdict = verdict_of(by_zlib);
                const Verdict isal_verdict = verdict_of(by_isal);
                // One backend-worded line on either side is enough to rule out comparing the full
                // text. Otherwise the outputs must be equal, count line included.
                if (!zlib_verdict.inflater_worded && !isal_verdict.inflater_worded) {
                    EXPECT_EQ(by_isal, by_zlib);
                } else {
                    // Decoders of a broken deflate body part where it breaks
                    // (a damaged code table reads differently): found in the
                    // same streams all the same, the rest word for word.
                    EXPECT_EQ(isal_verdict.other_lines, zlib_verdict.other_lines) << by_zlib << "--\n" << by_isal;
                    EXPECT_EQ(isal_verdict.image_data_streams, zlib_verdict.image_data_streams)
                        << by_zlib << "--\n" << by_isal;
                }
            }
        }
    }
}

}  // namespace
