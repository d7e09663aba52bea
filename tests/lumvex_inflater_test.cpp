// lumvex -k words a broken stream of image data as zlib does, whichever
// inflater the build found: damaged copies of images that libpng writes (bits
// flipped in the data of an IDAT or fdAT chunk, its CRC made right again or
// not, or the file cut inside the image data), half of them with headers that
// name the whole 32 KiB window so that ISA-L reads them, are checked by lumvex
// built to read every stream it can with ISA-L, by lumvex itself (which leaves
// images this small to zlib) and by the same program built without ISA-L, and
// the reports must be the same, byte for byte, from a file and from a pipe.
// lumvex loads ISA-L only where a large stream of a file needs it, and goes
// on with zlib where the library cannot be loaded.
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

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

// A copy with one to three bits flipped in one piece of a stream, the chunk's
// CRC made right unless `keep_crc`; `at_start`, in the first 80 bytes of the
// stream, where its header and first code tables are, which the inflaters
// judge differently.
std::string flipped(const std::string& png, std::mt19937& random, bool at_start,
                    bool keep_crc = false)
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
    if (keep_crc)
        return copy;
    std::size_t crc_length = piece.crc_at - piece.chunk_at - 4;
    copy.replace(piece.crc_at, 4,
                 be32(chunk_crc(copy.substr(piece.chunk_at, 4),
                                copy.substr(piece.chunk_at + 4, crc_length))));
    return copy;
}

// The same file with the first IDAT's stream header naming a window of
// 2^(8 + `cinfo`) bytes, its CRC made right.
std::string with_small_window(const std::string& png, int cinfo)
{
    std::vector<std::string> chunks;
    bool first = true;
    for (const ParsedChunk& parsed : parse_chunks(png)) {
        std::string data = parsed.data;
        if (parsed.type == "IDAT" && first) {
            first = false;
            auto cmf = static_cast<unsigned>(cinfo << 4 | 8);
            auto flags = static_cast<unsigned>(static_cast<std::uint8_t>(data[1]) & 0xE0);
            data[0] = static_cast<char>(cmf);
            data[1] = static_cast<char>(flags + (31 - (cmf * 256 + flags) % 31) % 31);
        }
        chunks.push_back(chunk(parsed.type, data));
    }
    return png_of(chunks);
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
    ASSERT_NE(library, nullptr) << "the build found ISA-L, but libisal.so.2 does not load: "
                                << dlerror();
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
            // Every fifth keeps its chunk's old CRC: the stream's finding
            // and the CRC's come in zlib's order.
            std::string damaged = flipped(i % 2 == 0 ? with_full_window(original) : original,
                                          random, i % 4 == 3 || random() % 2 == 0, i % 5 == 4);
            if (i % 4 == 3)
                damaged = cut(damaged, static_cast<std::uint32_t>(random()));
            std::string path = directory / ("case" + std::to_string(cases++) + ".png");
            write_file(path, damaged);
            // The plain and the quiet report take turns beside the listing.
            std::vector<std::string> other =
                i % 2 == 0 ? std::vector<std::string>{"-k"} : std::vector<std::string>{"-k", "-q"};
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
        for (int i = 0; i < 8; ++i) {
            // The last two under a header that names a window of 16 or 4 KiB,
            // which zlib alone judges, smaller than the data's distances need.
            std::string damaged = i < 6 ? flipped(original, random, i % 2 == 0)
                                        : with_small_window(original, i == 6 ? 6 : 4);
            if (i % 3 == 2)
                damaged = cut(damaged, static_cast<std::uint32_t>(random()));
            std::string path = directory / ("large" + std::to_string(cases++) + ".png");
            write_file(path, damaged);
            for (const auto& flags :
                 {std::vector<std::string>{"-k", "-c"}, std::vector<std::string>{"-k"}}) {
                std::string expected = report(zlib_only, flags, path);
                EXPECT_EQ(report(LUMVEX, flags, path), expected) << path;
                found += expected.find("Image data error") != std::string::npos ? 1 : 0;
            }
        }
    }
    EXPECT_GT(found, cases);
#endif
}

// The image whose ISA-L is to be loaded: a large one, in a file.
std::string large_image(unsigned seed)
{
    ImageSpec wanted;
    wanted.width = 520;
    wanted.height = 400;
    wanted.smooth = true;
    wanted.seed = seed;
    return write_png(wanted);
}

// Whether the run loaded ISA-L (or tried to), as the dynamic loader tells.
bool loads_isal(const std::vector<std::string>& arguments, const std::string& input = {})
{
    ProcessOptions options;
    options.input = input;
    options.set_environment = {"LD_DEBUG=files"};
    ProcessResult result = run_program(arguments, options);
    return result.errors.find("file=libisal.so.2") != std::string::npos;
}

// ISA-L is loaded for a large image in a file, and for nothing else: not for
// a small image, whose inflating takes less than the loading would, nor for
// a pipe, which cannot be read again if ISA-L gives up on a stream.
TEST(LumvexInflater, IsalIsLoadedForALargeImageInAFileAlone)
{
#ifndef LUMVEX_ZLIB_ONLY_PROGRAM
    GTEST_SKIP() << "the build found no ISA-L: lumvex inflates with zlib alone";
#else
    ScratchDirectory directory;
    const std::string large = large_image(5);
    write_file(directory / "large.png", large);
    write_file(directory / "small.png", write_png({}));
    std::vector<std::string> probe = {LUMVEX, "-k", directory / "large.png"};
    if (!loads_isal(probe))
        GTEST_SKIP() << "the dynamic loader does not say what it loads, or ISA-L does not load";
    EXPECT_FALSE(loads_isal({LUMVEX, "-k", directory / "small.png"}));
    EXPECT_FALSE(loads_isal({LUMVEX, "-k", "/dev/stdin"}, large));
    EXPECT_FALSE(loads_isal({LUMVEX, "-c", directory / "large.png"}));
#endif
}

// Where ISA-L cannot be loaded (its library hidden under an empty file in a
// mount namespace of the test's own), lumvex checks with zlib: the reports
// of damaged large images are those of the build without ISA-L.
TEST(LumvexInflater, WithoutItsLibraryZlibInflates)
{
#ifndef LUMVEX_ZLIB_ONLY_PROGRAM
    GTEST_SKIP() << "the build found no ISA-L: lumvex inflates with zlib alone";
#else
    void* library = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0);
    const std::string library_path = std::filesystem::canonical(map->l_name);
    dlclose(library);
    if (geteuid() != 0)
        GTEST_SKIP() << "hiding the library needs root";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own here";
    ASSERT_EQ(mount("/dev/null", library_path.c_str(), nullptr, MS_BIND, nullptr), 0)
        << library_path;
    ASSERT_EQ(dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL), nullptr) << "the library is hidden";
    ScratchDirectory directory;
    std::mt19937 random(29);
    const std::string original = large_image(6);
    for (int i = 0; i < 3; ++i) {
        std::string path = directory / ("large" + std::to_string(i) + ".png");
        write_file(path, i == 0 ? original : flipped(original, random, i == 1));
        EXPECT_EQ(report(LUMVEX, {"-k", "-c"}, path),
                  report(LUMVEX_ZLIB_ONLY_PROGRAM, {"-k", "-c"}, path))
            << path;
    }
#endif
}

// A file large enough to be read ahead on a thread of its own (8 MiB and
// more), whole, with a byte of its data changed, and cut inside a chunk's
// data, its length, its CRC and past IEND: the report is that of the same
// bytes from a pipe, which is read as it comes.
TEST(LumvexInflater, AFileReadAheadIsReportedAsAPipe)
{
    const std::uint32_t width = 1024, height = 3000;  // 9.2 MB of RGB rows
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y)
        raw += '\0' + random_bytes(std::size_t{width} * 3, y);
    const std::string stream = compressed(raw, 0);
    std::vector<std::string> chunks = {chunk("IHDR", ihdr_data(width, height, 8, 2))};
    for (std::size_t at = 0; at < stream.size(); at += 65536)
        chunks.push_back(chunk("IDAT", stream.substr(at, 65536)));
    chunks.push_back(chunk("IEND", ""));
    const std::string whole = png_of(chunks);
    std::string changed = whole;
    changed[whole.size() / 2] = static_cast<char>(changed[whole.size() / 2] ^ 0x40);
    const std::size_t chunk_start = 8 + 25 + 40 * (65536 + 12);  // the 41st IDAT
    ScratchDirectory directory;
    // clang-format off
    const std::vector<std::string> files = {
        whole, changed, whole.substr(0, whole.size() * 2 / 3), whole.substr(0, chunk_start + 2),
        whole.substr(0, chunk_start + 12 + 65536 + 1), whole + "after"};
    // clang-format on
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string path = directory / "large.png";
        write_file(path, files[i]);
        for (const auto& flags :
             {std::vector<std::string>{"-k"}, std::vector<std::string>{"-k", "-c"}}) {
            std::string from_file = report(LUMVEX, flags, path);
            std::string from_pipe = report(LUMVEX, flags, "/dev/stdin", files[i]);
            // The status, then all but the line that names the file.
            EXPECT_EQ(from_file.substr(0, from_file.find('\n')),
                      from_pipe.substr(0, from_pipe.find('\n')))
                << "case " << i;
            EXPECT_EQ(from_file.substr(from_file.find('\n', from_file.find('\n') + 1)),
                      from_pipe.substr(from_pipe.find('\n', from_pipe.find('\n') + 1)))
                << "case " << i;
        }
    }
}

// A stored stream, each byte of its body a byte of the rows, under a header
// that names a window of 16 KiB, so that zlib gives out a row at a time, as
// libpng has it: in two IDAT chunks split at the end of each row in turn, the
// first chunk ends where a call's output does, and zlib's answer to the next
// call, that it can go no further without input, is no fault.
TEST(LumvexInflater, AChunkThatEndsWithACallsOutput)
{
    const std::uint32_t width = 60, height = 20;
    const std::size_t row = 1 + std::size_t{width} * 3;
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y)
        raw += '\0' + random_bytes(row - 1, 40 + y);
    std::string stream = compressed(raw, 0);
    stream[0] = 0x68;  // a window of 16 KiB
    stream[1] = static_cast<char>((31 - (0x68 * 256) % 31) % 31);
    // After the zlib header, one stored block: its type byte, its length and
    // the length's complement, then the rows.
    const std::size_t rows_at = 2 + 5;
    ScratchDirectory directory;
    const std::string header = ihdr_data(width, height, 8, 2);
    for (std::uint32_t y = 1; y < height; ++y) {
        std::size_t split = rows_at + y * row;
        const std::string file =
            png_of({chunk("IHDR", header), chunk("IDAT", stream.substr(0, split)),
                    chunk("IDAT", stream.substr(split)), chunk("IEND", "")});
        std::string path = directory / "split.png";
        write_file(path, file);
        for (const std::string& name : {path, std::string("/dev/stdin")}) {
            ProcessResult result = run_program({LUMVEX, "-k", name}, {.input = file});
            EXPECT_TRUE(result.output.ends_with("No errors\n")) << split << " " << name << "\n"
                                                                << result.output;
        }
    }
}

}  // namespace
