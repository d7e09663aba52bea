// lumvex -k against libpng, the independent decoder: on every image libpng
// writes, and on hand-built faults, one for each rule of the check, lumvex
// reports errors exactly when libpng refuses the file (where the two are
// known to differ, the test says so and pins it), and it says why, each
// finding on the line after the lines of its chunk.
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"
#include "tests/report_lines.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// LUMVEX_PROGRAM is expanded at compile time, so which program the tests run is settled when they
// are built, not when they are started.
const std::string LUMVEX = LUMVEX_PROGRAM;

// The first argument, 1, is the Adler-32 of no bytes, the value every such sum starts from. The
// sum is taken over the uncompressed bytes, as the trailer of a zlib stream holds it, so callers
// pass inflated image data and not the stream.
std::uint32_t adler_of(const std::string& raw)
{
    return static_cast<std::uint32_t>(
        adler32(1, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
}

// The length and CRC are written back as they were read, not worked out again. A chunk thus
// returns unchanged even when its CRC or length is wrong, which keeps the chunks of a scrambled
// file as they stood.
std::string bytes_of(const ParsedChunk& parsed)
{
    return chunk_with(parsed.length, parsed.type, parsed.data, parsed.stored_crc);
}

// A libpng image taken apart: its chunks and its image data inflated.
struct Image {
    std::string header;               // the IHDR chunk
    std::vector<std::string> before;  // the chunks between it and the first IDAT
    // Each entry is a whole chunk with length, type and CRC, in file order, so a case can leave
    // out, damage or insert something between two of them.
    std::vector<std::string> idats;
    // The rows as the filters left them, each led by its filter-type byte. Offsets into it are
    // therefore counted in rows of 1 + pixel bytes, and a change here needs a new compression
    // before it can go into a file.
    std::string raw;
};

// One zlib stream runs through all the IDAT chunks, so their data is joined in file order and
// inflated once at the end. A single chunk's data could not be inflated alone when the image has
// several.
Image image_of(const ImageSpec& wanted)
{
    Image image;
    std::string stream;
    for (const ParsedChunk& parsed : parse_chunks(write_png(wanted))) {
        // IEND is dropped because the cases supply their own ending. Whatever is neither IHDR,
        // IDAT nor IEND goes to `before` without a look at its place, so this suits images that
        // have no other chunks after the image data.
        if (parsed.type == "IHDR")
            image.header = bytes_of(parsed);
        else if (parsed.type == "IDAT")
            image.idats.push_back(bytes_of(parsed)), stream += parsed.data;
        else if (parsed.type != "IEND")
            image.before.push_back(bytes_of(parsed));
    }
    image.raw = inflated(stream);
    return image;
}

// Row sizes of the image data, filter byte included, pass by pass: written
// here from the PNG standard's Adam7 table, not from lumvex's.
std::vector<std::pair<std::uint32_t, std::size_t>> passes(std::uint32_t width, std::uint32_t height,
                                                          int bits_per_pixel, bool interlaced)
{
    // The first pixel of a pass, counted from the top left corner, and the distance to its next
    // pixel across and down.
    struct Step {
        std::uint32_t x, y, dx, dy;
    };
    const std::vector<Step> adam7 = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    // An image that is not interlaced is treated as a single pass that takes every pixel, so the
    // loop below needs no second branch.
    const std::vector<Step> whole = {{0, 0, 1, 1}};
    std::vector<std::pair<std::uint32_t, std::size_t>> sizes;
    for (const Step& s : interlaced ? adam7 : whole) {
        // A division rounded up: with width 16, pass 2 starts at 4 and steps by 8, so (16 - 4 + 7)
        // / 8 gives 2 columns, at 4 and 12. The test before it is needed because the numbers are
        // unsigned, and a start beyond the edge would wrap round to a huge count.
        std::uint32_t columns = width > s.x ? (width - s.x + s.dx - 1) / s.dx : 0;
        std::uint32_t rows = height > s.y ? (height - s.y + s.dy - 1) / s.dy : 0;
        // A pass with no columns stores nothing, not even filter bytes. Without this, an image 1
        // pixel wide would be given a row of one byte in pass 2, and the offsets of all later
        // passes would shift.
        if (columns == 0)
            rows = 0;
        // Pixels are packed and the row is filled up to a whole byte, then the filter byte is
        // added: 5 one-bit pixels take (5 + 7) / 8 = 1 byte, so the row is 2. The cast comes
        // before the multiplication to keep it out of 32 bits.
        sizes.emplace_back(rows, 1 + (static_cast<std::size_t>(columns) * bits_per_pixel + 7) / 8);
    }
    return sizes;
}

// One chunk of a case (or other bytes), and the findings printed after its lines.
struct Piece {
    std::string bytes;
    // Each finding must end with a newline, since expected_for counts errors by counting newlines.
    // Two findings on one chunk are simply two lines here.
    std::string findings{};
    // Unset and empty differ: unset means that lines_of derives the lines from `bytes`, while an
    // empty string says that the report shows nothing for them, as for bytes after IEND.
    std::optional<std::string> lines = std::nullopt;  // what -c shows, when not a whole chunk
};

// What the report shows of a whole chunk.
std::string lines_of(const Piece& piece)
{
    // This must come first, as the bytes of such a piece may be no chunk at all ("junk") or claim
    // a length far beyond their end, and could not be taken apart below.
    if (piece.lines)
        return *piece.lines;
    // The signature is put in front because parse_chunks is used on whole files throughout. A
    // piece is expected to hold one chunk; at(0) throws if none was found, which fails the test
    // instead of reading past the end.
    const ParsedChunk parsed = parse_chunks(PNG_SIGNATURE_BYTES + piece.bytes).at(0);
    std::string upper = parsed.type;
    // Only ASCII letters are raised, whatever the locale, so the comparison below ignores case.
    // The listing does the same: a chunk "ihdr" of 13 bytes is shown as a header although the
    // check refuses it as the first chunk.
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // The length counts too. An IHDR of 12 bytes has no complete set of header fields to print, so
    // it is listed like any other chunk.
    if (upper == "IHDR" && parsed.length == 13)
        return header_lines(parsed.data);
    return listing_line(parsed);
}

// AGREES demands that libpng decodes the file exactly when lumvex counts no error. ACCEPTS marks
// the known differences: lumvex reports something, yet libpng must decode the file, so a libpng
// that begins to refuse it fails the test and brings the difference to notice.
enum class Libpng { AGREES, ACCEPTS };

// The pieces joined after a PNG signature are the file, and the same pieces in the same order give
// the report expected for it. Input and expectation of a case therefore cannot drift apart in
// order.
struct CheckCase {
    std::string name;
    std::vector<Piece> pieces;
    // For findings that belong to the file as a whole, such as a missing IEND. They are printed
    // after everything about the chunks and before the count, and each ends with a newline like
    // those of a piece.
    std::string closing{};  // findings after the last chunk
    Libpng libpng = Libpng::AGREES;
};

// For runs of chunks about which nothing is to be reported: findings stay empty and the shown
// lines are derived from the bytes.
std::vector<Piece> plain(const std::vector<std::string>& chunks)
{
    std::vector<Piece> pieces;
    pieces.reserve(chunks.size());
    for (const std::string& c : chunks)
        pieces.push_back({c});
    return pieces;
}

// Lets a case put its damaged pieces between the untouched chunks of a real image, in the order
// given, without writing out how many IDAT chunks there are.
std::vector<Piece> joined(std::initializer_list<std::vector<Piece>> parts)
{
    std::vector<Piece> pieces;
    for (const std::vector<Piece>& part : parts)
        pieces.insert(pieces.end(), part.begin(), part.end());
    return pieces;
}

// Both sums are padded to eight upper-case digits, as the report prints them, so a CRC of 0x1F
// reads 0000001F. The type is printed as a C string and would end at a zero byte, so it suits only
// types without one.
std::string crc_error(const std::string& type, std::uint32_t stored, std::uint32_t computed)
{
    char text[128];
    std::snprintf(text, sizeof text, "CRC error in chunk %s: stored %08X, computed %08X\n",
                  type.c_str(), static_cast<unsigned>(stored), static_cast<unsigned>(computed));
    return text;
}

// The same chunk with one bit of its CRC turned over.
Piece with_bad_crc(const std::string& chunk_bytes)
{
    ParsedChunk parsed = parse_chunks(PNG_SIGNATURE_BYTES + chunk_bytes).at(0);
    // The chunk passed in must have a correct CRC, since the value it stores is the one the
    // finding quotes as computed. Turning over one bit is enough to make the two differ, and type
    // and data stay as they were, so no other rule of the check is broken.
    std::uint32_t bad = parsed.stored_crc ^ 0x00010000;
    return {chunk_with(parsed.length, parsed.type, parsed.data, bad),
            crc_error(parsed.type, bad, parsed.stored_crc)};
}

// The chunk gets a correct CRC, so only the fields themselves can cause a finding. The last five
// numbers are narrowed to one byte each and must lie in 0 to 255, or the file would hold another
// value than `findings` names.
Piece header_with(std::uint32_t width, std::uint32_t height, int depth, int color, int compression,
                  int filter, int interlace, const std::string& findings)
{
    return {
        chunk("IHDR",
              ihdr_data(width, height, static_cast<std::uint8_t>(depth),
                        static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(compression),
                        static_cast<std::uint8_t>(filter), static_cast<std::uint8_t>(interlace))),
        findings};
}

// Three bytes to an entry, with no limit applied: palette(257) is wanted as it is, for the chunk
// of 771 bytes that is over the 768 allowed.
std::string palette(std::size_t entries)
{
    return chunk("PLTE", random_bytes(3 * entries, 5));
}

// A zlib stream with the window its header names set to 2^(8 + `cinfo`)
// bytes, the header check made right.
std::string with_window(std::string stream, int cinfo)
{
    // The low four bits, 8, name deflate and the high four give the window: 0 stands for 256
    // bytes, 1 for 512 and 7 for 32 KiB. The compressed data is not touched, so it may hold
    // distances that the window now named does not reach.
    stream[0] = static_cast<char>(cinfo << 4 | 8);
    // The top three bits, level and preset dictionary, are kept. The low five are cleared because
    // they are the check value, which no longer fits the new first byte.
    auto flags = static_cast<unsigned>(static_cast<std::uint8_t>(stream[1]) & 0xE0);
    unsigned cmf = static_cast<unsigned>(cinfo << 4 | 8);
    // The two header bytes, read as one big-endian number, must be a multiple of 31. For `cinfo` 0
    // and flags 0 the number is 2048, which leaves 2, so 29 is added to reach 2077 = 67 * 31. The
    // outer remainder turns 31 into 0 when nothing has to be added, as 31 would be one multiple
    // too many.
    stream[1] = static_cast<char>(flags + (31 - (cmf * 256 + flags) % 31) % 31);
    return stream;
}

// An indexed image of `width` x `height` at `depth` bits: its header, a
// palette of `entries`, and IDAT holding `raw` (each row a filter-type byte
// and its packed pixels).
std::vector<Piece> indexed_image(std::uint32_t width, std::uint32_t height, int depth,
                                 std::size_t entries, const std::string& raw,
                                 const std::string& finding, int interlace = 0)
{
    // One IDAT chunk holds the whole stream, so a finding about the image data can only belong to
    // that piece. For an interlaced image `raw` must already be in pass order; nothing is
    // rearranged here.
    return {{chunk("IHDR", ihdr_data(width, height, static_cast<std::uint8_t>(depth), 3, 0, 0,
                                     static_cast<std::uint8_t>(interlace)))},
            {palette(entries)},
            {chunk("IDAT", compressed(raw)), finding},
            {chunk("IEND", "")}};
}

// Each broken case should break one rule and leave the rest intact, so checksums are made right
// again after a change unless the checksum is the fault. Otherwise libpng might refuse the file
// for another reason than the one lumvex names, and the comparison would prove nothing.
std::vector<CheckCase> check_cases()
{
    // The cases below index IDAT chunks 0, 1 and 2 of this image, and some list those three as its
    // whole data. A change of size or seed must still give exactly three, or those cases would be
    // cut short or read past the vector.
    const Image rgb = image_of({.idat_size = 300, .seed = 11});
    // The cases take before.at(0) of this image for its palette chunk, so nothing else may come
    // ahead of PLTE here.
    const Image indexed = image_of({.bit_depth = 8, .color_type = 3, .idat_size = 300, .seed = 12});
    const Image gray = image_of({.bit_depth = 8, .color_type = 0, .seed = 13});
    const Image interlaced = image_of({.interlace = 1, .seed = 14});
    // One-bit pixels can name only entries 0 and 1, which makes this the image for a palette of
    // 256 entries, far more than its depth can index, that must still pass.
    const Image one_bit =
        image_of({.width = 40, .height = 3, .bit_depth = 1, .color_type = 3, .seed = 15});
    // The length is given because the text holds a zero byte after the keyword: 7 + 1 + 10 = 18.
    // With 12 bytes of length, type and CRC the chunk is 30 bytes, the number in the finding for a
    // chunk after IEND.
    const std::string text = chunk("tEXt", std::string("Comment\0hand-built", 18));
    const std::string iend = chunk("IEND", "");
    // 49 bytes: the filter byte and 16 pixels of 3 bytes. Counted from zero, row n has its filter
    // byte at n * 49, while the findings count rows from one.
    const std::size_t row = 1 + 16 * 3;  // of the 16 x 16 RGB images
    // The same rows as in rgb.idats, compressed again into one stream, for the cases that need the
    // image data in a single chunk or cut at a place of their own.
    const std::string stream = compressed(rgb.raw);
    const std::string half_a = stream.substr(0, stream.size() / 2);
    const std::string half_b = stream.substr(stream.size() / 2);
    auto one_idat = [&](const std::string& data) { return chunk("IDAT", data); };
    // `raw` is taken by value so that the shared image stays as it was. Compressing after the
    // change gives the stream a fitting Adler-32, and the altered byte is the only thing left to
    // find.
    auto with_raw = [&](std::string raw, std::size_t at, char value) {
        raw[at] = value;
        return one_idat(compressed(raw));
    };
    const std::vector<Piece> rgb_idats = plain(rgb.idats);

    std::string bad_adler = stream;
    // The Adler-32 closes the stream with its lowest byte last, so turning over the last bit of
    // the stream turns over bit 0 of the stored sum. That is why the text below expects
    // adler_of(rgb.raw) ^ 0x01 as stored.
    bad_adler.back() = static_cast<char>(bad_adler.back() ^ 0x01);
    char adler_text[96];
    std::snprintf(
        adler_text, sizeof adler_text, "Image data error: Adler-32 stored %08X, computed %08X\n",
        static_cast<unsigned>(adler_of(rgb.raw) ^ 0x01), static_cast<unsigned>(adler_of(rgb.raw)));
    // A zlib header that asks for a 64 KiB window, and one that names a preset
    // dictionary; both with a correct header check.
    std::string wide_window = stream;
    // The high four bits are 8, one more than the 7 that stands for the largest window zlib takes,
    // 32 KiB.
    wide_window[0] = static_cast<char>(0x88);
    // 0x88 * 256 is 34816, which leaves 3 when divided by 31, so the second byte becomes 28 and
    // the check holds. Without it the stream would be refused for its header check and the window
    // never looked at.
    wide_window[1] = static_cast<char>(31 - (0x88 * 256) % 31);
    std::string broken_check = stream;
    // A change of one in the second byte moves the 16-bit number off its multiple of 31, so this
    // header always fails its check while its other fields keep their meaning.
    broken_check[1] = static_cast<char>(broken_check[1] ^ 0x01);
    std::string dictionary = stream;
    // 0x20 is the flag for a preset dictionary. The sum relies on a first byte of 0x78: 0x7820 is
    // 30752 = 992 * 31 already, so nothing is added and the byte stays 0x20; the outer remainder
    // is what keeps 31 from being added here.
    dictionary[1] = static_cast<char>(0x20 + (31 - (0x78 * 256 + 0x20) % 31) % 31);

    // A type holding zero bytes: the finding names all four bytes, escaped
    // as every byte outside printable ASCII is; the listing line shows the
    // type as the string it is, up to its first zero byte.
    const std::string zero_type("a\0b\x01", 4);
    // Written by hand and set as the piece's own lines, because the listing line and the finding
    // show this type differently: the one stops after "a", the other goes through all four bytes.
    char zero_type_line[64];
    std::snprintf(zero_type_line, sizeof zero_type_line, "Chunk a    len=     0       crc=%08X\n",
                  static_cast<unsigned>(chunk_crc(zero_type, "")));

    // The filter byte of row 2 of pass 4 of the interlaced image.
    const auto sizes = passes(16, 16, 24, true);
    // Passes 1 to 3 hold 2 rows of 7, 2 rows of 7 and 2 rows of 13 bytes, 54 in all. One more row
    // of 13 skips row 1 of pass 4, so the filter byte of its row 2 is at 67.
    std::size_t pass4_row2 = 0;
    for (int pass = 0; pass < 3; ++pass)
        pass4_row2 += sizes[pass].first * sizes[pass].second;
    pass4_row2 += sizes[3].second;

    std::string two_bad_rows = rgb.raw;
    // Offsets 49 and 245 are the filter bytes of rows 2 and 6. Two different bad values show which
    // of them was reported: only type 9 in row 2 is expected.
    two_bad_rows[1 * row] = 9;
    two_bad_rows[5 * row] = 7;

    // All three IDAT chunks are handed over, so that a complete image is scrambled and nothing but
    // the scrambling can account for the finding.
    const std::string scrambled = scrambled_form(PNG_SIGNATURE_BYTES + rgb.header + rgb.idats[0] +
                                                 rgb.idats[1] + rgb.idats[2] + iend);
    std::vector<Piece> scrambled_pieces;
    for (const ParsedChunk& parsed : parse_chunks(scrambled))
        scrambled_pieces.push_back({bytes_of(parsed)});
    // The chunk right after the header carries the only finding. The other pieces keep none, so
    // the case also demands that lumvex stays silent about the image data, which cannot be read as
    // it is.
    scrambled_pieces[1].findings = "Scrambled by kavrel; run kavrel on it to restore\n";

    // Row 10 of the RGB image again as row 1: a distance of 9 rows, 441
    // bytes, which a window of 256 bytes does not reach, as libpng reads a
    // row at a time.
    std::string repeated_row = rgb.raw;
    // The filter byte is copied with the pixels, so row 10 still starts with a valid type. The
    // copy gives the compressor a match 441 bytes back, which is what the case with a 256-byte
    // window depends on.
    repeated_row.replace(9 * row, row, rgb.raw.substr(0, row));
    // An interlaced indexed image, 8 x 8, of palette index 0 but one pixel of
    // pass 7 (row 1, the first of its four rows of 8 bytes).
    const auto indexed_passes = passes(8, 8, 8, true);
    // Zero bytes serve twice here: as filter type None at the start of a row and as palette index
    // 0 in it. Adding up rows * size covers the seven passes in order, 79 bytes in all.
    std::string interlaced_indexes;
    for (const auto& [rows, size] : indexed_passes)
        interlaced_indexes += std::string(rows * size, '\0');
    // Pass 7 ends the data with 4 rows of 9 bytes, so 36 back from the end is the filter byte of
    // its first row, and 3 further on is that row's third pixel: offset 79 - 36 + 3 = 46. Index 7
    // is beyond the 2 entries the case gives its palette.
    interlaced_indexes[interlaced_indexes.size() - std::size_t{4} * 9 + 3] = '\x07';

    // Each byte of the stream gets a chunk of its own, followed by an empty one. The zlib header,
    // the Adler-32 and the rows are all split this way, so the case passes only if the state of
    // the inflation is carried from chunk to chunk and an empty chunk does not end it.
    std::vector<std::string> one_byte_idats;
    for (char byte : stream) {
        one_byte_idats.push_back(chunk("IDAT", std::string(1, byte)));
        one_byte_idats.push_back(chunk("IDAT", ""));
    }

    // clang-format off
    return {
        {"valid", joined({{{rgb.header}}, rgb_idats, {{iend}}})},
        {"valid indexed, with text", joined({{{indexed.header}}, plain(indexed.before), {{text}},
                                             plain(indexed.idats), {{iend}}})},
        {"valid interlaced", joined({{{interlaced.header}}, plain(interlaced.idats), {{iend}}})},
        {"valid: one-byte and empty IDAT chunks",
         joined({{{rgb.header}}, plain(one_byte_idats), {{iend}}})},
        {"valid: a suggested palette in an RGB image",
         joined({{{rgb.header}, {palette(3)}}, rgb_idats, {{iend}}})},
        {"valid: more palette entries than the bit depth indexes",
         joined({{{one_bit.header}, {palette(256)}}, plain(one_bit.idats), {{iend}}})},

        {"CRC of the header", joined({{with_bad_crc(rgb.header)}, rgb_idats, {{iend}}})},
        {"CRC of an IDAT chunk",
         joined({{{rgb.header}, {rgb.idats[0]}, with_bad_crc(rgb.idats[1]), {rgb.idats[2]}},
                 {{iend}}})},
        {"CRC of an ancillary chunk",
         joined({{{rgb.header}, with_bad_crc(text)}, rgb_idats, {{iend}}})},
        {"CRC of IEND", joined({{{rgb.header}}, rgb_idats, {with_bad_crc(iend)}})},

        {"width 0", joined({{header_with(0, 16, 8, 2, 0, 0, 0,
                                         "Header error: width 0 is not 1 to 2147483647\n")},
                            rgb_idats, {{iend}}})},
        {"height over 2^31 - 1",
         joined({{header_with(16, 0x80000000, 8, 2, 0, 0, 0,
                              "Header error: height 2147483648 is not 1 to 2147483647\n")},
                 rgb_idats, {{iend}}})},
        {"colour type 1",
         joined({{header_with(16, 16, 8, 1, 0, 0, 0,
                              "Header error: color type 1 is not 0, 2, 3, 4 or 6\n")},
                 rgb_idats, {{iend}}})},
        {"colour type 7",
         joined({{header_with(16, 16, 8, 7, 0, 0, 0,
                              "Header error: color type 7 is not 0, 2, 3, 4 or 6\n")},
                 rgb_idats, {{iend}}})},
        {"bit depth 3 for RGB",
         joined({{header_with(16, 16, 3, 2, 0, 0, 0,
                              "Header error: bit depth 3 is not allowed with color type 2\n")},
                 rgb_idats, {{iend}}})},
        {"bit depth 16 for indexed",
         joined({{header_with(16, 16, 16, 3, 0, 0, 0,
                              "Header error: bit depth 16 is not allowed with color type 3\n"),
                  {indexed.before.at(0)}},
                 plain(indexed.idats), {{iend}}})},
        {"bit depth 0 for gray",
         joined({{header_with(16, 16, 0, 0, 0, 0, 0,
                              "Header error: bit depth 0 is not allowed with color type 0\n")},
                 plain(gray.idats), {{iend}}})},
        {"compression 1", joined({{header_with(16, 16, 8, 2, 1, 0, 0,
                                               "Header error: compression method 1 is not 0\n")},
                                  rgb_idats, {{iend}}})},
        {"filter 1", joined({{header_with(16, 16, 8, 2, 0, 1, 0,
                                          "Header error: filter method 1 is not 0\n")},
                             rgb_idats, {{iend}}})},
        {"interlace 2", joined({{header_with(16, 16, 8, 2, 0, 0, 2,
                                             "Header error: interlace method 2 is not 0 or 1\n")},
                                rgb_idats, {{iend}}})},
        {"several header fields at once",
         joined({{header_with(0, 16, 8, 2, 0, 0, 2,
                              "Header error: width 0 is not 1 to 2147483647\n"
                              "Header error: interlace method 2 is not 0 or 1\n")},
                 rgb_idats, {{iend}}})},

        {"first chunk is not IHDR",
         joined({{{chunk("gAMA", be32(45455)), "Order error: first chunk is gAMA, not IHDR\n"},
                  {rgb.header, "Order error: IHDR after the first chunk\n"}},
                 rgb_idats, {{iend}}})},
        {"first chunk is ihdr",
         joined({{{chunk("ihdr", ihdr_data(16, 16, 8, 2)),
                   "Order error: first chunk is ihdr, not IHDR\n"}},
                 rgb_idats, {{iend}}})},
        {"IHDR of length 12",
         joined({{{chunk("IHDR", ihdr_data(16, 16, 8, 2).substr(0, 12)),
                   "Chunk error: IHDR of length 12, not 13\n"}},
                 rgb_idats, {{iend}}})},
        {"second IHDR",
         joined({{{rgb.header}, {rgb.header, "Order error: IHDR after the first chunk\n"}},
                 rgb_idats, {{iend}}})},
        {"no IDAT", {{rgb.header}, {iend, "Order error: no IDAT chunk\n"}}},
        {"IDAT chunks not consecutive",
         {{rgb.header}, {one_idat(stream)}, {text},
          {chunk("IDAT", ""), "Order error: IDAT chunks not consecutive\n"}, {iend}}},
        {"image data split by another chunk",
         {{rgb.header},
          {one_idat(half_a), "Image data error: the IDAT chunks end inside the zlib stream\n"},
          {text},
          {one_idat(half_b), "Order error: IDAT chunks not consecutive\n"},
          {iend}}},
        {"PLTE after IDAT", joined({{{rgb.header}}, rgb_idats,
                                    {{palette(3), "Order error: PLTE after IDAT\n"}, {iend}}})},
        {"no PLTE in an indexed image",
         joined({{{indexed.header},
                  {indexed.idats[0], "Order error: no PLTE before IDAT in an indexed image\n"}},
                 plain(std::vector<std::string>(indexed.idats.begin() + 1, indexed.idats.end())),
                 {{iend}}})},
        {"second PLTE", joined({{{indexed.header}, {indexed.before.at(0)},
                                 {indexed.before.at(0), "Order error: second PLTE\n"}},
                                plain(indexed.idats), {{iend}}})},
        {"PLTE in a grayscale image",
         joined({{{gray.header}, {palette(3), "Chunk error: PLTE in a grayscale image\n"}},
                 plain(gray.idats), {{iend}}})},
        {"PLTE of length 4",
         joined({{{indexed.header},
                  {chunk("PLTE", "abcd"),
                   "Chunk error: PLTE of length 4, not a multiple of 3 from 3 to 768\n"}},
                 plain(indexed.idats), {{iend}}})},
        {"PLTE of 257 entries",
         joined({{{indexed.header},
                  {palette(257),
                   "Chunk error: PLTE of length 771, not a multiple of 3 from 3 to 768\n"}},
                 plain(indexed.idats), {{iend}}})},
        // libpng never reads beyond IEND.
        {"bytes after IEND", joined({{{rgb.header}}, rgb_idats, {{iend}, {"junk", "", ""}}}),
         "Order error: 4 bytes after IEND\n", Libpng::ACCEPTS},
        {"a chunk after IEND", joined({{{rgb.header}}, rgb_idats, {{iend}, {text, "", ""}}}),
         "Order error: 30 bytes after IEND\n", Libpng::ACCEPTS},
        {"IEND of length 1",
         joined({{{rgb.header}}, rgb_idats, {{chunk("IEND", "x"),
          "Chunk error: IEND of length 1, not 0\n"}}})},
        // Only IEND itself ends the check; the listing's letter case is its own.
        {"last chunk iEnD", joined({{{rgb.header}}, rgb_idats, {{chunk("iEnD", "")}}}),
         "File ends before IEND\n"},
        {"an iEND before IEND",
         joined({{{rgb.header}}, rgb_idats, {{chunk("iEND", "")}, {iend, "", ""}}})},
        {"image data after an iEND",
         {{rgb.header}, {chunk("iEND", "")}, {one_idat(bad_adler), adler_text, ""}, {iend, "",
          ""}}},
        {"unknown critical chunk",
         joined({{{rgb.header}, {chunk("ABCD", "x"), "Chunk error: unknown critical chunk ABCD\n"}},
                 rgb_idats, {{iend}}})},
        {"type that is not letters",
         joined({{{rgb.header}, {chunk("ab1d", ""),
          "Chunk error: type ab1d is not four letters\n"}},
                 rgb_idats, {{iend}}})},
        {"type holding zero bytes",
         joined({{{rgb.header},
                  {chunk(zero_type, ""), "Chunk error: type a\\x00b\\x01 is not four letters\n",
                   zero_type_line}},
                 rgb_idats, {{iend}}})},
        {"length over 2^31 - 1",
         {{rgb.header},
          {be32(0x80000000) + "IDAT" + stream,
           "Chunk error: length 2147483648 of chunk IDAT is over 2147483647\n",
           "Chunk IDAT    len=-2147483648       crc=FEFEFEFF\n"},
          {iend, "", ""}}},
        {"scrambled by kavrel", scrambled_pieces},
        {"the marker at the third place",
         joined({{{rgb.header}, {text}, {MARKER, "Chunk error: unknown critical chunk KvRL\n"}},
                 rgb_idats, {{iend}}})},

        {"zlib header check", {{rgb.header},
                               {one_idat(broken_check),
                                "Image data error: incorrect header check\n"},
                               {iend}}},
        {"zlib window over 32 KiB",
         {{rgb.header}, {one_idat(wide_window), "Image data error: invalid window size\n"},
          {iend}}},
        {"zlib preset dictionary",
         {{rgb.header}, {one_idat(dictionary), "Image data error: need dictionary\n"}, {iend}}},
        {"zlib stream ends before the image",
         {{rgb.header},
          {one_idat(compressed(rgb.raw.substr(0, rgb.raw.size() - row))),
           "Image data error: the zlib stream ends before the image is complete\n"},
          {iend}}},
        {"more data than the image holds",
         {{rgb.header},
          {one_idat(compressed(rgb.raw + rgb.raw.substr(0, row))),
           "Image data error: more data than the image holds\n"},
          {iend}}},
        {"data after the zlib stream",
         {{rgb.header},
          {one_idat(stream + "xyz"), "Image data error: data after the end of the zlib stream\n"},
          {iend}}},
        {"data after the zlib stream, in the next IDAT chunk",
         {{rgb.header},
          {one_idat(stream)},
          {one_idat("xyz"), "Image data error: data after the end of the zlib stream\n"},
          {iend}},
         // libpng reads the stream to its end and then passes over the data
         // of any further IDAT chunk unread.
         "", Libpng::ACCEPTS},
        {"IDAT chunks end inside the zlib stream",
         {{rgb.header},
          {one_idat(stream.substr(0, stream.size() - 6)),
           "Image data error: the IDAT chunks end inside the zlib stream\n"},
          {iend}}},
        {"Adler-32", {{rgb.header}, {one_idat(bad_adler), adler_text}, {iend}}},
        {"filter type 5",
         {{rgb.header},
          {with_raw(rgb.raw, 2 * row, 5), "Image data error: filter type 5 in row 3 of 16\n"},
          {iend}}},
        {"only the first bad filter type",
         {{rgb.header},
          {one_idat(compressed(two_bad_rows)), "Image data error: filter type 9 in row 2 of 16\n"},
          {iend}}},
        // The window the zlib header names, as libpng has zlib take it.
        {"a distance past a window of 256 bytes",
         {{rgb.header},
          {one_idat(with_window(compressed(repeated_row), 0)),
           "Image data error: invalid distance too far back\n"},
          {iend}}},
        {"a window of 512 bytes that the data keeps to",
         {{rgb.header}, {one_idat(with_window(compressed(rgb.raw, 1), 1))}, {iend}}},

        // Every pixel of an indexed image is an entry of its palette.
        {"palette index at the palette's length",
         indexed_image(4, 3, 8, 5, std::string("\0\0\1\2\3\0\4\4\4\4\0\1\5\1\1", 15),
                       "Image data error: palette index 5 in row 3 of 3 is not below 5 "
                       "palette entries\n"),
         "", Libpng::ACCEPTS},
        {"palette index made by the Sub filter",
         indexed_image(4, 1, 8, 3, std::string("\1\1\1\1\0", 5),
                       "Image data error: palette index 3 in row 1 of 1 is not below 3 "
                       "palette entries\n"),
         "", Libpng::ACCEPTS},
        {"bytes the Up, Average and Paeth filters bring back to the palette",
         indexed_image(4, 4, 8, 3,
                       std::string("\0\2\2\2\2\2\xff\xff\xff\xff\3\0\0\0\0\4\1\0\0\0", 20), "")},
        {"bits that pad a row are no pixels",
         indexed_image(5, 2, 1, 1, std::string("\0\x07\0\x07", 4), "")},
        {"palette index in a row of one-bit pixels",
         indexed_image(5, 2, 1, 1, std::string("\0\x00\0\x08", 4),
                       "Image data error: palette index 1 in row 2 of 2 is not below 1 "
                       "palette entries\n"),
         "", Libpng::ACCEPTS},
        {"palette index in a row of four-bit pixels",
         indexed_image(3, 1, 4, 10, std::string("\0\x9a\x00", 3),
                       "Image data error: palette index 10 in row 1 of 1 is not below 10 "
                       "palette entries\n"),
         "", Libpng::ACCEPTS},
        {"palette index in the last pass",
         indexed_image(8, 8, 8, 2, interlaced_indexes,
                       "Image data error: palette index 7 in row 1 of 4 of pass 7 is not below 2 "
                       "palette entries\n",
                       1)},
        {"filter type in pass 4",
         {{interlaced.header},
          {with_raw(interlaced.raw, pass4_row2, static_cast<char>(255)),
           "Image data error: filter type 255 in row 2 of 4 of pass 4\n"},
          {iend}}},
    };
    // clang-format on
}

// Both reports come from one walk over the pieces, since -c changes which chunks are shown but
// neither the findings nor the count.
struct Expected {
    std::string listed;   // with -k -c
    std::string checked;  // with -k alone
    // 0 without errors, else 1, however many there are. The 255 of a report that breaks off is not
    // among them; those files have their own test.
    int status;
};

// `name` is a parameter because the report repeats the file name it was given: the same case is
// expected once as case.png and once as /dev/stdin.
Expected expected_for(const CheckCase& c, const std::string& name)
{
    Expected expected{"Reading file " + name + "\n", "Reading file " + name + "\n", 0};
    int errors = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        const Piece& piece = c.pieces[i];
        expected.listed += lines_of(piece) + piece.findings;
        // Without -c only the first chunk is shown.
        expected.checked += (i == 0 ? lines_of(piece) : "") + piece.findings;
        // One newline is one finding. The shown lines are not counted, only `findings`, so a
        // header with both a bad width and a bad interlace method adds 2.
        errors += static_cast<int>(std::count(piece.findings.begin(), piece.findings.end(), '\n'));
    }
    errors += static_cast<int>(std::count(c.closing.begin(), c.closing.end(), '\n'));
    std::string count = count_line(errors);
    expected.listed += c.closing + count;
    // The findings and the count are alike in both reports, so a problem in a late chunk is still
    // told when the chunk itself is not shown.
    expected.checked += c.closing + count;
    // Taken from the number of findings and not set by the cases, so a case cannot list a finding
    // and expect success.
    expected.status = errors == 0 ? 0 : 1;
    return expected;
}

// Each case runs three times: with the listing, with the check alone, and from a pipe. The three
// calls also spell the option in three ways, -k -c, --check and -ck. Only then is libpng asked
// about the same bytes.
TEST(LumvexCheck, EachRuleOnAHandBuiltStreamAgainstLibpng)
{
    ScratchDirectory scratch;
    for (const CheckCase& c : check_cases()) {
        SCOPED_TRACE(c.name);
        std::string file = PNG_SIGNATURE_BYTES;
        for (const Piece& piece : c.pieces)
            file += piece.bytes;
        // Written over for each case. The program is started inside the scratch directory and
        // given the bare name, so the report holds no path that would change from run to run.
        write_file(scratch / "case.png", file);
        const Expected expected = expected_for(c, "case.png");
        ProcessResult listed =
            run_program({LUMVEX, "-k", "-c", "case.png"}, {.working_directory = scratch.path()});
        EXPECT_EQ(listed.output, expected.listed);
        EXPECT_EQ(listed.status, expected.status);
        // Findings belong to standard output; nothing may appear on the error stream even for a
        // broken file.
        EXPECT_EQ(listed.errors, "");
        ProcessResult checked =
            run_program({LUMVEX, "--check", "case.png"}, {.working_directory = scratch.path()});
        EXPECT_EQ(checked.output, expected.checked);
        EXPECT_EQ(checked.status, expected.status);
        // A pipe is read through, to the same findings.
        ProcessResult piped = run_program({LUMVEX, "-ck", "/dev/stdin"}, {.input = file});
        // The expectation is built again because the first line names /dev/stdin; the status does
        // not depend on the name and is reused.
        EXPECT_EQ(piped.output, expected_for(c, "/dev/stdin").listed);
        EXPECT_EQ(piped.status, expected.status);

        // libpng gets the bytes in memory, the same ones that were written to the file and sent
        // through the pipe.
        const DecodedPng decoded = decode_png(file);
        // The equality works in both directions: it fails when libpng refuses a file without
        // findings, and also when it accepts one that lumvex complains about.
        if (c.libpng == Libpng::AGREES)
            EXPECT_EQ(decoded.ok, expected.status == 0) << "libpng: " << decoded.error;
        else
            EXPECT_TRUE(decoded.ok) << "libpng now refuses it: " << decoded.error;
    }
}

// A report that ends with one of its messages ends as it does without -k:
// the same lines, no findings, no count, status 255.
TEST(LumvexCheck, RefusalsAreTheReportsOwn)
{
    // A correct header, so that in the files below the fault lies in its place, in its being cut
    // short or in the length, and not in its fields.
    const std::string header = chunk("IHDR", ihdr_data(16, 16, 8, 2));
    const std::string iend = chunk("IEND", "");
    // In order: no bytes, a foreign signature, a signature with nothing after it, IEND as the
    // first chunk, a header chunk of 25 bytes cut after 20, and a first chunk whose length runs
    // far past the end. The foreign signature is 8 bytes long like the real one, so it must be
    // refused for its content and not its length.
    const std::vector<std::string> files = {
        "",
        "GIF89a\x01\x02",
        PNG_SIGNATURE_BYTES,
        PNG_SIGNATURE_BYTES + iend + header,
        PNG_SIGNATURE_BYTES + header.substr(0, 20),
        PNG_SIGNATURE_BYTES + chunk_with(0xFFFFFFF0, "IHDR", "", 0) + iend,
    };
    ScratchDirectory scratch;
    for (const std::string& file : files) {
        SCOPED_TRACE(std::to_string(file.size()) + " bytes");
        write_file(scratch / "case.png", file);
        // The run without -k is the yardstick: its output is compared with and not written out
        // here. Its status is tested as well, or two runs that both succeeded would pass as equal
        // refusals.
        ProcessResult listed =
            run_program({LUMVEX, "-c", "case.png"}, {.working_directory = scratch.path()});
        ProcessResult checked =
            run_program({LUMVEX, "-c", "-k", "case.png"}, {.working_directory = scratch.path()});
        EXPECT_EQ(listed.status, 255);
        EXPECT_EQ(checked.output, listed.output);
        EXPECT_EQ(checked.status, 255);
        EXPECT_FALSE(decode_png(file).ok);
    }
    // There is nothing for libpng to read in this case, so the message is written out in full
    // instead of being compared with a second run.
    ProcessResult missing =
        run_program({LUMVEX, "-k", "missing.png"}, {.working_directory = scratch.path()});
    EXPECT_EQ(missing.output, "Reading file missing.png\nFile Error!\n");
    EXPECT_EQ(missing.status, 255);
}

// Every format libpng writes, interlaced or not, in several IDAT chunks and
// with text: no errors, and the same report as without -k.
TEST(LumvexCheck, ImagesLibpngWritesHaveNoErrors)
{
    ScratchDirectory scratch;
    unsigned seed = 100;
    for (const PngFormat& format : PNG_FORMATS) {
        for (int interlace : {0, 1}) {
            // The seed goes up with every image, so no two formats share their content, while the
            // same images come back on each run.
            const ImageSpec wanted = image_in_format(format, interlace, ++seed);
            const std::string png = write_png(wanted);
            SCOPED_TRACE("colour type " + std::to_string(format.color_type) + ", depth " +
                         std::to_string(format.bit_depth) + ", interlace " +
                         std::to_string(interlace));
            // If libpng cannot read its own image, a comparison with lumvex says nothing, so the
            // test stops here instead of adding failures that follow from it.
            ASSERT_TRUE(decode_png(png).ok);
            write_file(scratch / "pic.png", png);
            // Once with the chunk listing and once without. The options are put after the file
            // name here, whereas the tests above put them before it, so both orders are covered.
            for (const std::vector<std::string>& flags :
                 std::vector<std::vector<std::string>>{{"-c"}, {}}) {
                std::vector<std::string> plain_run = {LUMVEX, "pic.png"};
                plain_run.insert(plain_run.end(), flags.begin(), flags.end());
                std::vector<std::string> checked_run = plain_run;
                checked_run.emplace_back("-k");
                ProcessResult plain_result =
                    run_program(plain_run, {.working_directory = scratch.path()});
                ProcessResult checked =
                    run_program(checked_run, {.working_directory = scratch.path()});
                // The check may only add its last line: everything ahead of it must equal the
                // plain report, character for character.
                EXPECT_EQ(checked.output, plain_result.output + "No errors\n");
                EXPECT_EQ(checked.status, 0);
            }
        }
    }
}

// A scrambled animation is named as a scrambled image is: the marker, one
// finding, whatever its form and whether its frames were hidden too.
TEST(LumvexCheck, ScrambledAnimationIsOneFinding)
{
    // Width and height must agree with the ihdr_data(20, 12, 8, 2) used for the expected report
    // below. The second frame is smaller than the canvas, so the frames are not all of one shape.
    const AnimationLayout wanted = {.canvas = {.width = 20, .height = 12, .smooth = true},
                                    .frames = {{20, 12}, {8, 6, 3, 4}},
                                    .fdat_size = 30};
    const std::string animation = write_animation(wanted);
    // The same animation in three forms that differ in the marker passed along. One expected
    // report serves all three, so the form must not show in what lumvex prints.
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"frames hidden too", scrambled_form(animation, frames_marker())},
        {"the form of earlier versions, frames in the clear", scrambled_form(animation)},
        {"image data that did not start well",
         scrambled_form(animation, unchecked_frames_marker())},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(scratch / "a.png", c.file);
        ProcessResult checked =
            run_program({LUMVEX, "-k", "a.png"}, {.working_directory = scratch.path()});
        // Without -c only the header chunk is shown, and then the one finding. Neither the
        // scrambled image data nor the frame chunks may add to it, so the count has to be 1 even
        // where the frames are hidden too.
        EXPECT_EQ(checked.output, "Reading file a.png\n" + header_lines(ihdr_data(20, 12, 8, 2)) +
                                      "Scrambled by kavrel; run kavrel on it to restore\n" +
                                      count_line(1));
        EXPECT_EQ(checked.status, 1);
    }
}

}  // namespace
