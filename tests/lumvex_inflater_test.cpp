// lumvex -k words a broken stream of image data as zlib does, whichever
// inflater the build found: damaged copies of images that libpng writes (bits
// flipped in the data of an IDAT or fdAT chunk, its CRC made right again, or
// the file cut inside the image data) are checked by lumvex built to inflate
// every stream with ISA-L, by lumvex itself (which leaves images this small
// to zlib) and by the same program built without ISA-L, and the reports must
// be the same, byte for byte, from a file and from a pipe.
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string LUMVEX = LUMVEX_PROGRAM;

// Where a chunk's data is in the file, and how much of it is a stream's.
struct StreamPiece {
    std::size_t data_at;  // the first byte of the stream in the chunk
    std::size_t size;
    std::size_t crc_at;
    std::size_t chunk_at;  // the chunk's type
};

std::vector<StreamPiece> stream_pieces(const std::string& png)
{
    std::vector<StreamPiece> pieces;
    std::size_t at = PNG_SIGNATURE_BYTES.size();
    for (const ParsedChunk& parsed : parse_chunks(png)) {
        std::size_t skipped = parsed.type == "fdAT" ? 4 : 0;
        if ((parsed.type == "IDAT" || parsed.type == "fdAT") && parsed.length > skipped)
            pieces.push_back(
                {at + 8 + skipped, parsed.length - skipped, at + 8 + parsed.length, at + 4});
        at += 12 + parsed.length;
    }
    return pieces;
}

void put_u32_be(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
}

// A copy with one to three bits flipped in one piece of a stream, the chunk's
// CRC made right; `at_start`, in the first 80 bytes of the stream, where its
// header and first code tables are, which the inflaters judge differently.
std::string flipped(const std::string& png, std::mt19937& random, bool at_start)
{
    std::vector<StreamPiece> pieces = stream_pieces(png);
    std::string copy = png;
    if (pieces.empty())
        return copy;
    const StreamPiece& piece = at_start ? pieces.front() : pieces[random() % pieces.size()];
    std::size_t span = at_start ? std::min<std::size_t>(piece.size, 80) : piece.size;
    int flips = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < flips; ++i) {
        std::size_t at = piece.data_at + random() % span;
        copy[at] = static_cast<char>(copy[at] ^ (1 << (random() % 8)));
    }
    std::size_t crc_length = piece.crc_at - piece.chunk_at - 4;
    put_u32_be(copy, piece.crc_at,
               chunk_crc(copy.substr(piece.chunk_at, 4), copy.substr(piece.chunk_at + 4, crc_length)));
    return copy;
}

// A copy cut within 200 bytes after the first 80 of the stream, chosen by `draw`.
std::string cut(const std::string& png, std::uint32_t draw)
{
    std::vector<StreamPiece> pieces = stream_pieces(png);
    if (pieces.empty())
        return png;
    return png.substr(0, pieces.front().data_at + 80 + draw % 200);
}

// The images tried: of every format libpng writes, interlaced or not, smooth
// enough to be compressed with code tables of their own, in several IDAT
// chunks; and animations whose frames are in several fdAT chunks.
std::vector<std::string> images()
{
    std::vector<std::string> made;
    unsigned seed = 1;
    for (const PngFormat& format : PNG_FORMATS) {
        for (int interlace = 0; interlace < 2; ++interlace) {
            ImageSpec wanted = image_in_format(format, interlace, seed++);
            wanted.width = 61;
            wanted.height = 47;
            wanted.smooth = true;
            wanted.idat_size = 300;
            made.push_back(write_png(wanted));
        }
    }
    for (int interlace = 0; interlace < 2; ++interlace) {
        AnimationLayout animation;
        animation.canvas.width = 40;
        animation.canvas.height = 30;
        animation.canvas.interlace = interlace;
        animation.canvas.smooth = true;
        animation.canvas.seed = 50 + static_cast<unsigned>(interlace);
        animation.frames = {{40, 30}, {20, 16, 5, 7}, {33, 21, 2, 3}};
        animation.fdat_size = 200;
        made.push_back(write_animation(animation));
    }
    return made;
}

std::string report(const std::string& program, const std::vector<std::string>& flags,
                   const std::string& path, const std::string& input = {})
{
    std::vector<std::string> arguments = {program};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.push_back(path);
    ProcessOptions options;
    options.input = input;
    ProcessResult result = run_program(arguments, options);
    return std::to_string(result.status) + "\n" + result.output + result.errors;
}

TEST(LumvexInflater, DamagedImageDataIsReportedAsWithoutIsal)
{
#ifndef LUMVEX_ZLIB_ONLY_PROGRAM
    GTEST_SKIP() << "the build found no ISA-L: lumvex inflates with zlib alone";
#else
    const std::string zlib_only = LUMVEX_ZLIB_ONLY_PROGRAM;
    const std::string isal_always = LUMVEX_ISAL_ALWAYS_PROGRAM;
    // Where the library does not load, every program inflates with zlib and
    // the comparison shows nothing.
    void* library = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << "the build found ISA-L, but libisal.so.2 does not load: " << dlerror();
    dlclose(library);
    ScratchDirectory directory;
    std::mt19937 random(19);
    std::vector<std::string> originals = images();
    int found = 0;
    int cases = 0;
    for (const std::string& original : originals) {
        bool animation = original.find("fdAT") != std::string::npos;
        int copies = animation ? 40 : 8;
        for (int i = 0; i < copies; ++i) {
            // Every fourth is cut as well, a little after flips among the code
            // tables: ISA-L, which takes some tables zlib refuses, may not have
            // failed yet where the file ends.
            std::string damaged = flipped(original, random, i % 4 == 3 || random() % 2 == 0);
            if (i % 4 == 3)
                damaged = cut(damaged, static_cast<std::uint32_t>(random()));
            std::string path = directory / ("case" + std::to_string(cases++) + ".png");
            write_file(path, damaged);
            // The plain and the quiet report take turns beside the listing.
            std::vector<std::string> other = i % 2 == 0 ? std::vector<std::string>{"-k"}
                                                        : std::vector<std::string>{"-k", "-q"};
            for (const auto& flags : {std::vector<std::string>{"-k", "-c"}, other}) {
                std::string expected = report(zlib_only, flags, path);
                EXPECT_EQ(report(isal_always, flags, path), expected)
                    << path << (animation ? " (an animation)" : "");
                if (i % 4 == 0) {
                    EXPECT_EQ(report(LUMVEX, flags, path), expected) << path << " (lumvex)";
                }
                found += expected.find("Image data error") != std::string::npos ? 1 : 0;
            }
            // From a pipe, which cannot be read again.
            if (i % 8 == 0) {
                EXPECT_EQ(report(isal_always, {"-k", "-c"}, "/dev/stdin", damaged),
                          report(zlib_only, {"-k", "-c"}, "/dev/stdin", damaged))
                    << path << " from a pipe";
            }
        }
    }
    // The damage is found in most cases, in both reports of each.
    EXPECT_GT(found, cases);
#endif
}

// Images large enough that lumvex itself inflates them with ISA-L (512 KiB
// and more once inflated), interlaced or not, damaged the same ways.
TEST(LumvexInflater, DamagedLargeImagesAreReportedAsWithoutIsal)
{
#ifndef LUMVEX_ZLIB_ONLY_PROGRAM
    GTEST_SKIP() << "the build found no ISA-L: lumvex inflates with zlib alone";
#else
    const std::string zlib_only = LUMVEX_ZLIB_ONLY_PROGRAM;
    ScratchDirectory directory;
    std::mt19937 random(23);
    int found = 0;
    int cases = 0;
    for (int interlace = 0; interlace < 2; ++interlace) {
        ImageSpec wanted;
        wanted.width = 520;
        wanted.height = 400;  // 624,400 bytes inflated as RGB
        wanted.interlace = interlace;
        wanted.smooth = true;
        wanted.seed = 70 + static_cast<unsigned>(interlace);
        std::string original = write_png(wanted);
        for (int i = 0; i < 6; ++i) {
            std::string damaged = flipped(original, random, i % 2 == 0);
            if (i % 3 == 2)
                damaged = cut(damaged, static_cast<std::uint32_t>(random()));
            std::string path = directory / ("large" + std::to_string(cases++) + ".png");
            write_file(path, damaged);
            std::string expected = report(zlib_only, {"-k", "-c"}, path);
            EXPECT_EQ(report(LUMVEX, {"-k", "-c"}, path), expected) << path;
            found += expected.find("Image data error") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_GT(found, cases / 2);
#endif
}

}  // namespace
