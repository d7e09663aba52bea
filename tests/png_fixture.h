// PNG fixtures made by the tests themselves: hand-built chunk streams for
// malformed cases, real images written and read back by libpng, and an
// independent chunk parser. CRCs here come from zlib, not from png/crc32.
#pragma once

#include "tests/stream_fixture.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Inline, so that it is set up before the tables of cases that tests build from it.
inline const std::string PNG_SIGNATURE_BYTES("\x89PNG\r\n\x1a\n", 8);

std::uint32_t chunk_crc(std::string_view type, std::string_view data);

// A chunk with the true length and CRC, or with any length field and CRC.
std::string chunk(std::string_view type, std::string_view data);
std::string chunk_with(std::uint32_t length, std::string_view type, std::string_view data,
                       std::uint32_t crc);

// The 13 data bytes of an IHDR chunk.
std::string ihdr_data(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
                      std::uint8_t color_type, std::uint8_t compression = 0,
                      std::uint8_t filter = 0, std::uint8_t interlace = 0);

// Bytes that do not compress, the same for the same seed.
std::string random_bytes(std::size_t count, unsigned seed);

// Image data as IDAT chunks hold it: `rows` (each a filter-type byte and its
// pixels) compressed by zlib, at its default level or at `level` (0: stored,
// so that each byte of the stream's body is a byte of the rows).
std::string compressed(std::string_view rows, int level = -1);
// `rows` as a zlib stream whose blocks take turns: `segment` bytes stored,
// then as many compressed at zlib's default level, and so on, in one window
// (a sync flush between, an empty stored block), so that the compressed
// blocks reach back into the stored ones.
std::string compressed_in_turns(std::string_view rows, std::size_t segment);

// The rows again: a zlib stream inflated up to its end, or up to where zlib
// finds it broken or cut off.
std::string inflated(std::string_view stream);

// An ICC profile that libpng takes for an image: a display profile of
// `color_space` ("RGB " or "GRAY") in XYZ with the D50 illuminant, `tags`
// tags of 4 bytes each, then `padding` bytes derived from `seed`.
std::string icc_profile(std::string_view color_space, std::uint32_t tags = 0,
                        std::size_t padding = 0, unsigned seed = 1);

struct ImageSpec {
    std::uint32_t width = 16;
    std::uint32_t height = 16;
    int bit_depth = 8;
    int color_type = 2;  // PNG_COLOR_TYPE_RGB
    int interlace = 0;
    std::size_t idat_size = 8192;  // the largest IDAT chunk libpng writes
    unsigned seed = 1;             // for the pseudo-random pixels
    bool with_text = false;        // add a tEXt chunk before the image data
    bool smooth = false;           // a gradient with a little noise, which compresses
};

// A real image, written by libpng, with pixels derived from `seed`.
std::string write_png(const ImageSpec& wanted);

struct PngFormat {
    int color_type;
    int bit_depth;
};

// Every colour type and bit depth that libpng writes.
inline constexpr PngFormat PNG_FORMATS[] = {
    {0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
    {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16},
};

// An image of `format` in several IDAT chunks (for the larger ones), with a
// tEXt chunk for every even seed: the shape the format tables are tried on.
inline ImageSpec image_in_format(const PngFormat& format, int interlace, unsigned seed)
{
    ImageSpec wanted;
    wanted.width = 37;
    wanted.height = 23 + static_cast<std::uint32_t>(format.bit_depth);
    wanted.bit_depth = format.bit_depth;
    wanted.color_type = format.color_type;
    wanted.interlace = interlace;
    wanted.idat_size = 512;
    wanted.seed = seed;
    wanted.with_text = seed % 2 == 0;
    return wanted;
}

struct DecodedPng {
    bool ok = false;
    std::string error;  // libpng's message when it refused the file
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = 0, compression = 0, filter = 0, interlace = 0;
    std::vector<std::uint8_t> pixels;  // all rows, as libpng returns them
};

// Decodes the whole image with libpng as strictly as it can: a CRC error in
// any chunk and each of the faults it calls benign (too much image data,
// data after the zlib stream, IDAT chunks that are not consecutive ...) are
// errors. Its limits on image and chunk sizes, which are not rules of the
// format, are lifted.
DecodedPng decode_png(const std::string& bytes);

// What libpng says while it reads the whole file as a viewer does, the
// chunks after the image data included (into an info structure, so that it
// parses them rather than skips them): whether it gave up, and every
// complaint on the way, its warnings and the faults it calls benign alike.
// A CRC error in any chunk is a refusal; the limits on sizes are lifted.
struct LibpngReading {
    bool refused = false;
    std::vector<std::string> complaints;  // in the order made, the refusal's last

    bool accepted() const { return !refused && complaints.empty(); }
};

LibpngReading read_with_libpng(const std::string& bytes);

struct ParsedChunk {
    std::uint32_t length;
    std::string type;
    std::string data;
    std::uint32_t stored_crc;
    bool crc_ok;
};

// Splits a complete chunk stream after the signature; stops at the first
// chunk that does not fit in the bytes.
std::vector<ParsedChunk> parse_chunks(const std::string& png);

// One frame of an animation: its rectangle on the canvas, and its fcTL's
// dispose and blend ops.
struct FrameSpec {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint8_t dispose = 0;
    std::uint8_t blend = 0;
};

// The 26 data bytes of a frame's fcTL chunk: a delay of 1/1 s.
std::string fctl_data(std::uint32_t sequence, const FrameSpec& frame);

// An animation built here from images that libpng writes: `canvas` gives the
// size, format and interlace (every frame shares the format), and the pixel seed of
// the first frame; each frame's data is a libpng image of its size, in IDAT
// for the default image and in fdAT chunks (`fdat_size` bytes of data each,
// 0 for one chunk) for the others, with an fdAT of its sequence number alone
// in each frame when `empty_fdat` is set.
struct AnimationLayout {
    ImageSpec canvas;
    std::vector<FrameSpec> frames;
    bool default_image_is_frame = true;  // otherwise a default image of its own comes first
    std::size_t fdat_size = 0;
    bool empty_fdat = false;
};

std::string write_animation(const AnimationLayout& wanted);

// The signature and the chunks, as a file holds them.
std::string png_of(const std::vector<std::string>& chunks);

// The same file with the header of each stream of image data naming the
// whole 32 KiB window (libpng names a smaller one for a small image): the
// same data, read by either inflater.
std::string with_full_window(const std::string& png);

// Every frame of an animation as a still image of the frame's size, with the
// animation's PLTE and tRNS: the frame's data as it stands in the file (the
// default image's IDAT data, or the fdAT data after each sequence number),
// so that libpng can be asked whether it shows that frame.
std::vector<std::string> frames_as_images(const std::string& animation);
