// lumvex -k on ancillary chunks against libpng reading the whole file, the
// chunks after the image data included: lumvex reports a finding exactly
// where libpng refuses the file or warns about a chunk, and none where it
// reads every chunk without a word. First a table of hand-built cases, each
// rule broken once and its accepted neighbours beside it, with the finding
// pinned; then variants generated from valid chunks (every place, a second
// copy, every shorter and one longer length, changed bytes, cut streams),
// where only the verdicts of the two are compared.
#include "tests/png_fixture.h"
#include "tests/process.h"
#include "tests/report_lines.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The program both_read starts, as the first word of its command line. LUMVEX_PROGRAM has to be
// defined when the tests are compiled and to expand to something a string can be built from.
const std::string LUMVEX = LUMVEX_PROGRAM;

// The chunks libpng 1.6 predates, which it reads as unknown ones: for them
// lumvex follows the third edition of the standard alone.
bool libpng_predates(const std::string& type)
{
    // PNG_LIBPNG_VER is the version of the png.h compiled against, 10645 meaning 1.6.45. With an
    // older header the three types give true; from that version on the answer is false for every
    // type, and the tests then hold libpng to the same findings as lumvex for these chunks too.
    return (type == "cICP" || type == "mDCV" || type == "cLLI") && PNG_LIBPNG_VER < 10645;
}

// An image of one colour type taken apart: its header, its palette (for an
// indexed image, of 4 entries) and its image data.
struct Image {
    // The whole IHDR chunk, with its length, type and CRC, ready to follow the signature.
    std::string header;
    // A whole PLTE chunk. It is filled in for every colour type but reaches a file only where the
    // sequence names "PLTE", so an RGB image has a palette only if the case asks for one.
    std::string palette;
    // All IDAT chunks one after the other in a single string. They go into a file as one piece, so
    // no case can put another chunk between them.
    std::string idats;
};

// Writes a small image with the fixture and keeps the two parts a case needs from it. Size and
// seed are fixed, so the image depends on nothing but the colour type and bit depth asked for.
Image image_of(int color_type, int bit_depth = 8)
{
    ImageSpec wanted;
    wanted.color_type = color_type;
    wanted.bit_depth = bit_depth;
    wanted.width = 8;
    wanted.height = 4;
    wanted.seed = 7;
    Image image;
    // Only IHDR and IDAT are kept. A palette written with the image is left out in favour of the
    // one made below, and file_of adds an IEND of its own, so a case decides alone which other
    // chunks its file holds.
    for (const ParsedChunk& parsed : parse_chunks(write_png(wanted))) {
        // Chunks are built again from type and data, which gives each its length and CRC back;
        // parse_chunks hands over the two parts separately.
        std::string whole = chunk(parsed.type, parsed.data);
        if (parsed.type == "IHDR")
            image.header = whole;
        else if (parsed.type == "IDAT")
            image.idats += whole;
    }
    // As many entries as the bit depth can index (4 at depth 2); a suggested
    // palette in the other colour types has 4.
    std::size_t entries = color_type == 3 ? (1U << bit_depth) : 4;
    // Three bytes for each entry: an indexed image of depth 2 gets 4 entries in 12 bytes, one of
    // depth 8 gets 256 in 768. With 2 to the power of the depth, no pixel of the image data can
    // point past the palette, which would give libpng something to say in cases that are about
    // another chunk.
    image.palette = chunk("PLTE", random_bytes(3 * entries, 3));
    return image;
}

// Where the image's own chunks go in a case: PLTE and IDAT stand for them.
std::string file_of(const Image& image, const std::vector<std::string>& sequence)
{
    // Signature and IHDR come first and IEND last whatever the sequence says. A part equal to
    // "PLTE" or "IDAT" is replaced; any other is appended byte for byte, so one part may hold
    // several chunks. A real chunk has at least 12 bytes and cannot be mistaken for one of the two
    // four-letter marks.
    std::string file = PNG_SIGNATURE_BYTES + image.header;
    for (const std::string& part : sequence) {
        if (part == "PLTE")
            file += image.palette;
        else if (part == "IDAT")
            file += image.idats;
        else
            file += part;
    }
    return file + chunk("IEND", "");
}

// Builds data from numbers, zero bytes included, which a plain string literal would end at. Each
// value keeps its low eight bits, so 255 becomes the byte FF whether or not char is signed.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out += static_cast<char>(value);
    return out;
}

// Two bytes, the high one first, as PNG stores its numbers. For 2026, which is 0x07EA, the shift
// gives 07 and the mask EA; bits above the sixteenth are dropped.
std::string be16(unsigned value)
{
    return bytes({static_cast<int>(value >> 8 & 0xFF), static_cast<int>(value & 0xFF)});
}

// libpng reads 92 bytes of iCCP before it looks further; a long name makes
// even a profile that compresses well long enough.
const std::string PROFILE_NAME = "A display profile written by the tests, named at length";

// An iCCP chunk around a plain profile of the given colour space. The name can be swapped to make
// the chunk too short: with "icc" it is 57 bytes, as the case for the lower limit states, while
// the 55 bytes of PROFILE_NAME bring the same stream to 109.
std::string iccp(const std::string& color_space, const std::string& name = PROFILE_NAME)
{
    // Of the two zero bytes the first ends the name and the second is the compression method, 0
    // for zlib.
    return chunk("iCCP", name + std::string(2, '\0') + compressed(icc_profile(color_space)));
}

// A zlib stream without its last four bytes, the check value.
std::string without_check(const std::string& stream)
{
    // A whole zlib stream ends with its Adler-32 in four bytes, so the subtraction cannot go below
    // zero for any stream that compressed returns.
    return stream.substr(0, stream.size() - 4);
}

// A profile as it stands, stored rather than compressed: each byte of the
// stream's body is a byte of the profile.
std::string iccp_of(const std::string& profile)
{
    // The profile goes in exactly as given, its own size field included, so a case that changes
    // the length has to write the size as well, as be32(136) does. The offsets in the cases'
    // replace calls count from the start of the profile: 12 is the class, 20 the connection space,
    // 36 the signature, 64 the rendering intent, 128 the tag count, and from 132 the tags follow
    // at 12 bytes each. Thus 132 + 12 + 8 is the size field of the second tag.
    return chunk("iCCP", PROFILE_NAME + std::string(2, '\0') + compressed(profile, 0));
}

// A gamma is stored multiplied by 100000: 45455 is 1/2.2, the value that goes with sRGB, so this
// chunk can stand beside SRGB without a finding.
const std::string GAMMA = chunk("gAMA", be32(45455));
// White, red, green and blue points of sRGB, each as x and y times 100000: white is 0.3127,
// 0.3290. The cases cut pieces out of the finished chunk, where the data begins at 8, after length
// and type. substr(8, 28) is thus the first seven values, to which a case adds its own eighth, the
// y of blue.
const std::string CHROMATICITIES =
    chunk("cHRM", be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) +
                      be32(60000) + be32(15000) + be32(6000));
// Rendering intent 0, the lowest of the four that are allowed.
const std::string SRGB = chunk("sRGB", bytes({0}));
// 2835 pixels in each direction with unit 1, the metre, which is about 72 to the inch.
const std::string PHYSICAL = chunk("pHYs", be32(2835) + be32(2835) + bytes({1}));
// Second 60 is the largest accepted, kept free for a leap second; a case below shows 61 refused.
// The year takes two bytes and the other five fields one each, 7 in all.
const std::string TIME = chunk("tIME", be16(2026) + bytes({12, 25, 19, 30, 60}));
// The length 7 is given by hand because the literal has a zero byte inside, at which the string
// would otherwise end; the other literals with a count are written so for the same reason. After
// the name comes depth 8, then 12 bytes, which make two entries of 6.
const std::string SUGGESTED = chunk("sPLT", std::string("tests\0\x08", 7) + random_bytes(12, 4));
// 25 is the keyword's 7 bytes, the zero byte and 17 bytes of text.
const std::string TEXT = chunk("tEXt", std::string("Comment\0made by the tests", 25));
// The second zero byte is the compression method; the stream follows it directly.
const std::string ZTEXT =
    chunk("zTXt", std::string("Comment\0\0", 9) + compressed("made by the tests"));
// After the keyword come the compression flag 1 and method 0, the language "it" and the translated
// keyword, the last two each ended by a zero byte. These are the 22 bytes before the stream.
const std::string ITEXT =
    chunk("iTXt", std::string("Comment\0\x01\0it\0Commento\0", 22) + compressed("fatto dai test"));
// The same header with flag 0: the text follows as it stands, and 22 plus its 14 bytes give the
// 36.
const std::string ITEXT_PLAIN =
    chunk("iTXt", std::string("Comment\0\0\0it\0Commento\0fatto dai test", 36));
// No more than a TIFF header: MM for big-endian, the number 42 in that order, and the offset 8. A
// little-endian one is among the cases.
const std::string EXIF = chunk("eXIf", std::string("MM\0\x2a\0\0\0\x08", 8));
// The third byte is the matrix coefficients, which have to be 0, and the fourth the full-range
// flag, 0 or 1. The cases break each of the two in turn.
const std::string CICP = chunk("cICP", bytes({1, 13, 0, 1}));
// Random bytes will do, since the cases about mDCV concern its length, its place and its
// repetition and not the values in it.
const std::string MDCV = chunk("mDCV", random_bytes(24, 5));
// Two numbers of four bytes in steps of 0.0001 candela per square metre, here 1000 and 200.
const std::string CLLI = chunk("cLLI", be32(10000000) + be32(2000000));
// The second offset is negative: 0xFFFFFF00 read as a signed number is -256. Offsets may have
// either sign, so no finding is due.
const std::string OFFSET = chunk("oFFs", be32(100) + be32(0xFFFFFF00) + bytes({1}));
// A linear calibration of two parameters (the last one ends with the chunk),
// and a scale in metres.
const std::string CALIBRATION =
    chunk("pCAL", std::string("temperature\0", 12) + be32(0) + be32(1000) + bytes({0, 2}) +
                      std::string("K\0-273.15\0", 10) + "0.1e1");
// The unit byte is a literal of its own because a hexadecimal escape takes every hexadecimal digit
// that follows: "\x012" would be read as a single escape. Unit, width and its zero byte make 8;
// the height has no zero byte after it and ends with the chunk.
const std::string SCALE = chunk("sCAL", std::string("\x01"
                                                    "2.5e-3\0",
                                                    8) +
                                            ".004");

// Strings, each after the one before and a zero byte.
std::string zero_separated(std::initializer_list<std::string_view> strings)
{
    // Nothing follows the last string, as the last number of pCAL and sCAL has to end with its
    // chunk: "1" and "2" give 3 bytes. An empty string still has its separator, so "1" followed by
    // an empty one gives 2 bytes.
    std::string joined;
    for (std::string_view piece : strings) {
        if (piece.data() != strings.begin()->data())
            joined += '\0';
        joined += piece;
    }
    return joined;
}

// pCAL of `type` with `parameters` after the units "u".
std::string calibration(int type, int count, const std::string& parameters)
{
    // `count` is written as given and not compared with `parameters`, so that a case can promise
    // three and deliver two. The name, the two limits and the units are fixed and valid, which
    // leaves type, count and parameters as the parts a finding can come from.
    return chunk("pCAL", std::string("name\0", 5) + be32(1) + be32(2) + bytes({type, count}) +
                             std::string("u\0", 2) + parameters);
}

// A valid sBIT for images of depth 8, one byte for each channel.
std::string significant_bits(int color_type)
{
    // The value 8 is the largest allowed at depth 8. It also suits an indexed image of any depth,
    // because there it is held against the palette's 8-bit samples and not against the width of an
    // index; the first case uses it at depth 2.
    switch (color_type) {
    case 0: return chunk("sBIT", bytes({8}));
    case 4: return chunk("sBIT", bytes({8, 8}));
    case 6: return chunk("sBIT", bytes({8, 8, 8, 8}));
    // RGB and indexed images share three bytes, red, green and blue.
    default: return chunk("sBIT", bytes({8, 8, 8}));
    }
}

// A valid bKGD for each colour type: gray level, palette index or three samples. Gray and colour
// samples take two bytes at every bit depth.
std::string background(int color_type)
{
    switch (color_type) {
    case 0:
    case 4: return chunk("bKGD", be16(0x80));
    // Index 3 is the last of 4 entries, so it holds for the smaller palette of depth 2 as well as
    // for the 256 entries of depth 8.
    case 3: return chunk("bKGD", bytes({3}));
    default: return chunk("bKGD", be16(0x10) + be16(0x20) + be16(0x30));
    }
}

// The finding for a text whose stored Adler-32 has bits `flipped`.
std::string adler_finding(const std::string& type, const std::string& text, std::uint32_t flipped)
{
    // The checksum starts from 1, as Adler-32 defines it. It is worked out from the plain text
    // here, so the expected line does not rest on a number copied from lumvex.
    auto computed = static_cast<std::uint32_t>(
        adler32(1, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    char line[128];
    // The stored value is the computed one with the flipped bits turned. The check value stands in
    // the stream high byte first, so a case that turns the lowest bit of the last byte passes 1.
    std::snprintf(line, sizeof line, "Chunk error: %s text: Adler-32 stored %08X, computed %08X\n",
                  type.c_str(), static_cast<unsigned>(computed ^ flipped),
                  static_cast<unsigned>(computed));
    return line;
}

// One row of the table: an image, the chunks to put into it and what lumvex has to print for them.
struct RuleCase {
    // Shown with a failure, through the trace the test sets, as many rows share the same
    // expectations.
    std::string name;
    int color_type;
    // Everything between IHDR and IEND, in file order, with "PLTE" and "IDAT" standing for the
    // image's own chunks as file_of reads them.
    std::vector<std::string> sequence;
    // Each line has to end with a newline: the test counts newlines to learn how many findings
    // there are, and takes an empty string to mean status 0 and a libpng without complaints.
    std::string finding;  // the lines lumvex prints, empty where none is due
    // Last and with a default, so that only rows that need another depth name one. At depth 2 an
    // indexed image has the 4 palette entries that findings such as "not 8 for 4 palette entries"
    // speak of.
    int bit_depth = 8;
};

// The rows come in groups: accepted files, places, repetitions, lengths, contents, and then the
// chunks with rules of their own. Limits come in pairs, the last accepted value next to the first
// refused one, such as gAMA 47847 and 47848 after sRGB. Some rows also pin what a bad chunk leaves
// behind: a gAMA of wrong length or one that does not match sRGB is not counted, so a good one
// after it is no second gAMA, while an sRGB that does not match is counted and makes the next sRGB
// and an iCCP wrong.
std::vector<RuleCase> rule_cases()
{
    // A whole stream at this point. Rows use it as it is, or cut it themselves: the first 10 bytes
    // for a stream that breaks off, all but the last byte for a changed check value.
    const std::string cut_stream = compressed("made by the tests");
    // One zero byte as a string. It is built by count because "\0" on its own would give an empty
    // string.
    const std::string zero = std::string(1, '\0');
    // clang-format off
    return {
        // Every chunk in its place, in images that libpng reads without a word.
        {"every rule's chunk in its place, indexed",
         3,
         {GAMMA, CHROMATICITIES, SRGB, significant_bits(3), CICP, MDCV, CLLI, "PLTE",
          background(3), chunk("tRNS", bytes({0, 128})), chunk("hIST", std::string(8, '\1')),
          PHYSICAL, SUGGESTED, SUGGESTED, TIME, TEXT, ZTEXT, ITEXT, ITEXT_PLAIN, OFFSET,
          CALIBRATION, SCALE, "IDAT", TEXT, ZTEXT, ITEXT},
         "", 2},
        {"RGB: a profile, sRGB after it, a palette and hIST",
         2,
         {iccp("RGB "), SRGB, significant_bits(2), "PLTE", background(2),
          chunk("tRNS", be16(1) + be16(2) + be16(3)), chunk("hIST", std::string(8, '\0')), "IDAT"},
         ""},
        {"gray: profile twice, bKGD and tRNS", 0,
         {iccp("GRAY"), iccp("GRAY"), background(0), chunk("tRNS", be16(255)), "IDAT"}, ""},
        {"gray at depth 4: the largest samples", 0,
         {chunk("bKGD", be16(15)), chunk("tRNS", be16(15)),
          chunk("sBIT", bytes({4})), "IDAT"},
         "", 4},
        {"gray+alpha and rgb+alpha sBIT", 4, {significant_bits(4), "IDAT"}, ""},
        {"rgb+alpha sBIT", 6, {significant_bits(6), background(6), "IDAT"}, ""},
        {"RGB: sBIT and pHYs before a suggested palette", 2,
         {significant_bits(2), PHYSICAL, "PLTE", "IDAT"}, ""},
        {"tIME after the image data", 2, {"IDAT", TIME}, ""},
        {"an empty zTXt text", 2,
         {chunk("zTXt", std::string("Comment\0\0", 9) + compressed("")), "IDAT"}, ""},
        {"keyword of 79 bytes", 2,
         {chunk("zTXt", std::string(79, 'k') + zero + zero + cut_stream), "IDAT"}, ""},
        {"uncompressed iTXt with a method byte of 1", 2,
         {chunk("iTXt", std::string("C\0\0\x01\0\0text", 10)), "IDAT"}, ""},
        {"sPLT of 16-bit entries, and one of depth 7 read as such", 2,
         {chunk("sPLT", std::string("x\0\x10", 3) + random_bytes(20, 6)),
          chunk("sPLT", std::string("y\0\x07", 3) + random_bytes(10, 6)), "IDAT"},
         ""},
        {"tIME: second 60, year 0", 2, {chunk("tIME", be16(0) + bytes({1, 1, 0, 0, 60})), "IDAT"},
         ""},

        {"eXIf after the image data, little-endian", 2,
         {"IDAT", chunk("eXIf", std::string("II\x2a\0\x08\0\0\0", 8))}, ""},

        // Places.
        {"gAMA after PLTE", 3, {"PLTE", GAMMA, "IDAT"}, "Order error: gAMA after PLTE\n"},
        {"cHRM after a suggested palette", 2, {"PLTE", CHROMATICITIES, "IDAT"},
         "Order error: cHRM after PLTE\n"},
        {"sRGB after IDAT", 2, {"IDAT", SRGB}, "Order error: sRGB after IDAT\n"},
        {"iCCP after PLTE", 3, {"PLTE", iccp("RGB "), "IDAT"}, "Order error: iCCP after PLTE\n"},
        {"sBIT after PLTE", 3, {"PLTE", significant_bits(3), "IDAT"},
         "Order error: sBIT after PLTE\n"},
        {"bKGD before PLTE, indexed", 3, {background(3), "PLTE", "IDAT"},
         "Order error: bKGD before PLTE in an indexed image\n"},
        {"bKGD after IDAT", 3, {"PLTE", "IDAT", background(3)}, "Order error: bKGD after IDAT\n"},
        {"tRNS before PLTE, indexed", 3, {chunk("tRNS", zero), "PLTE", "IDAT"},
         "Order error: tRNS before PLTE in an indexed image\n"},
        {"PLTE after bKGD, RGB", 2, {background(2), "PLTE", "IDAT"},
         "Order error: PLTE after bKGD\n"},
        {"PLTE after tRNS, RGB", 2, {chunk("tRNS", be16(1) + be16(2) + be16(3)), "PLTE", "IDAT"},
         "Order error: PLTE after tRNS\n"},
        {"hIST before PLTE", 3, {chunk("hIST", std::string(8, '\0')), "PLTE", "IDAT"},
         "Order error: hIST before PLTE\n"},
        {"hIST in an RGB image without PLTE", 2, {chunk("hIST", std::string(8, '\0')), "IDAT"},
         "Order error: hIST before PLTE\n"},
        {"pHYs after IDAT", 2, {"IDAT", PHYSICAL}, "Order error: pHYs after IDAT\n"},
        {"sPLT after IDAT", 2, {"IDAT", SUGGESTED}, "Order error: sPLT after IDAT\n"},
        {"cICP after IDAT", 2, {"IDAT", CICP}, "Order error: cICP after IDAT\n"},
        {"mDCV after IDAT", 2, {"IDAT", MDCV}, "Order error: mDCV after IDAT\n"},
        {"cLLI after IDAT", 2, {"IDAT", CLLI}, "Order error: cLLI after IDAT\n"},

        // Repetitions.
        {"second gAMA", 2, {GAMMA, GAMMA, "IDAT"}, "Order error: second gAMA\n"},
        {"second cHRM", 2, {CHROMATICITIES, CHROMATICITIES, "IDAT"}, "Order error: second cHRM\n"},
        {"second sRGB", 2, {SRGB, SRGB, "IDAT"}, "Order error: second sRGB\n"},
        {"iCCP after sRGB", 2, {SRGB, iccp("RGB "), "IDAT"}, "Order error: iCCP after sRGB\n"},
        {"second sBIT", 2, {significant_bits(2), significant_bits(2), "IDAT"},
         "Order error: second sBIT\n"},
        {"second bKGD", 3, {"PLTE", background(3), background(3), "IDAT"},
         "Order error: second bKGD\n"},
        {"second tRNS", 0, {chunk("tRNS", be16(1)), chunk("tRNS", be16(1)), "IDAT"},
         "Order error: second tRNS\n"},
        {"second hIST", 3,
         {"PLTE", chunk("hIST", std::string(8, '\0')), chunk("hIST", std::string(8, '\0')), "IDAT"},
         "Order error: second hIST\n", 2},
        {"second pHYs", 2, {PHYSICAL, PHYSICAL, "IDAT"}, "Order error: second pHYs\n"},
        {"second tIME, the first before the image data", 2, {TIME, "IDAT", TIME},
         "Order error: second tIME\n"},
        {"second cICP", 2, {CICP, CICP, "IDAT"}, "Order error: second cICP\n"},
        {"second mDCV", 2, {MDCV, MDCV, "IDAT"}, "Order error: second mDCV\n"},
        {"second cLLI", 2, {CLLI, CLLI, "IDAT"}, "Order error: second cLLI\n"},
        {"a refused gAMA does not count", 2,
         {chunk("gAMA", be32(45455).substr(1)), GAMMA, "IDAT"},
         "Chunk error: gAMA of length 3, not 4\n"},

        {"second eXIf, after the image data", 2, {EXIF, "IDAT", EXIF},
         "Order error: second eXIf\n"},

        // Lengths.
        {"gAMA of length 5", 2, {chunk("gAMA", be32(45455) + zero), "IDAT"},
         "Chunk error: gAMA of length 5, not 4\n"},
        {"cHRM of length 31", 2, {chunk("cHRM", CHROMATICITIES.substr(8, 31)), "IDAT"},
         "Chunk error: cHRM of length 31, not 32\n"},
        {"sRGB of length 0", 2, {chunk("sRGB", ""), "IDAT"},
         "Chunk error: sRGB of length 0, not 1\n"},
        {"iCCP under 92 bytes", 2, {iccp("RGB ", "icc"), "IDAT"},
         "Chunk error: iCCP of length 57, under 92\n"},
        {"sBIT of 3 bytes in a gray image", 0, {chunk("sBIT", bytes({8, 8, 8})), "IDAT"},
         "Chunk error: sBIT of length 3, not 1 for color type 0\n"},
        {"sBIT of 3 bytes in an rgb+alpha image", 6, {chunk("sBIT", bytes({8, 8, 8})), "IDAT"},
         "Chunk error: sBIT of length 3, not 4 for color type 6\n"},
        {"bKGD of 2 bytes in an RGB image", 2, {chunk("bKGD", be16(0)), "IDAT"},
         "Chunk error: bKGD of length 2, not 6 for color type 2\n"},
        {"bKGD of 2 bytes in an indexed image", 3, {"PLTE", chunk("bKGD", be16(0)), "IDAT"},
         "Chunk error: bKGD of length 2, not 1 for color type 3\n"},
        {"tRNS of 6 bytes in a gray image", 0, {chunk("tRNS", std::string(6, '\0')), "IDAT"},
         "Chunk error: tRNS of length 6, not 2 for color type 0\n"},
        {"tRNS in a gray+alpha image", 4, {chunk("tRNS", be16(0)), "IDAT"},
         "Chunk error: tRNS in an image with an alpha channel\n"},
        {"tRNS longer than the palette", 3, {"PLTE", chunk("tRNS", std::string(5, '\0')), "IDAT"},
         "Chunk error: tRNS of length 5, not 1 to 4 for 4 palette entries\n", 2},
        {"tRNS of length 0, indexed", 3, {"PLTE", chunk("tRNS", ""), "IDAT"},
         "Chunk error: tRNS of length 0, not 1 to 4 for 4 palette entries\n", 2},
        {"hIST shorter than the palette", 3,
         {"PLTE", chunk("hIST", std::string(6, '\0')), "IDAT"},
         "Chunk error: hIST of length 6, not 8 for 4 palette entries\n", 2},
        {"pHYs of length 8", 2, {chunk("pHYs", PHYSICAL.substr(8, 8)), "IDAT"},
         "Chunk error: pHYs of length 8, not 9\n"},
        {"tIME of length 6", 2, {chunk("tIME", TIME.substr(8, 6)), "IDAT"},
         "Chunk error: tIME of length 6, not 7\n"},
        {"cICP of length 5", 2, {chunk("cICP", bytes({1, 13, 0, 1, 0})), "IDAT"},
         "Chunk error: cICP of length 5, not 4\n"},
        {"mDCV of length 23", 2, {chunk("mDCV", random_bytes(23, 5)), "IDAT"},
         "Chunk error: mDCV of length 23, not 24\n"},
        {"cLLI of length 4", 2, {chunk("cLLI", be32(1)), "IDAT"},
         "Chunk error: cLLI of length 4, not 8\n"},

        {"eXIf of length 1", 2, {chunk("eXIf", "M"), "IDAT"},
         "Chunk error: eXIf of length 1, under 2\n"},

        // Contents.
        {"gAMA of 15", 2, {chunk("gAMA", be32(15)), "IDAT"},
         "Chunk error: gAMA value 15 is not 16 to 625000000\n"},
        {"gAMA of 625000001", 2, {chunk("gAMA", be32(625000001)), "IDAT"},
         "Chunk error: gAMA value 625000001 is not 16 to 625000000\n"},
        {"sRGB intent 4", 2, {chunk("sRGB", bytes({4})), "IDAT"},
         "Chunk error: sRGB rendering intent 4 is not 0 to 3\n"},
        {"iCCP compression method 1", 2,
         {chunk("iCCP", PROFILE_NAME + zero + "\x01" + compressed(icc_profile("RGB "))), "IDAT"},
         "Chunk error: iCCP compression method 1 is not 0\n"},
        {"iCCP without a name", 2,
         {chunk("iCCP", zero + zero + compressed(icc_profile("RGB ")) + std::string(60, '\0')),
          "IDAT"},
         "Chunk error: iCCP keyword is empty\n"},
        {"sBIT of 9 at depth 8", 2, {chunk("sBIT", bytes({8, 9, 8})), "IDAT"},
         "Chunk error: sBIT value 9 is not 1 to 8\n"},
        {"sBIT of 0", 2, {chunk("sBIT", bytes({0, 8, 8})), "IDAT"},
         "Chunk error: sBIT value 0 is not 1 to 8\n"},
        {"sBIT of 5 at depth 4", 0, {chunk("sBIT", bytes({5})), "IDAT"},
         "Chunk error: sBIT value 5 is not 1 to 4\n", 4},
        {"bKGD index past the palette", 3, {"PLTE", chunk("bKGD", bytes({4})), "IDAT"},
         "Chunk error: bKGD index 4 is not below 4 palette entries\n", 2},
        {"bKGD gray level over the bit depth", 0, {chunk("bKGD", be16(16)), "IDAT"},
         "Chunk error: bKGD sample 16 is over 15\n", 4},
        {"bKGD colour over the bit depth", 2,
         {chunk("bKGD", be16(0) + be16(256) + be16(0)), "IDAT"},
         "Chunk error: bKGD sample 256 is over 255\n"},
        {"tRNS colour over the bit depth", 2,
         {chunk("tRNS", be16(0) + be16(0) + be16(0x100)), "IDAT"},
         "Chunk error: tRNS sample 256 is over 255\n"},
        {"sPLT without a NUL after its name", 2, {chunk("sPLT", "tests"), "IDAT"},
         "Chunk error: sPLT ends inside its header\n"},
        {"sPLT without entries", 2, {chunk("sPLT", std::string("tests\0\x08", 7)), "IDAT"},
         "Chunk error: sPLT has no entries\n"},
        {"sPLT with a part entry", 2,
         {chunk("sPLT", std::string("tests\0\x08", 7) + random_bytes(13, 4)), "IDAT"},
         "Chunk error: sPLT entries of 6 bytes in 13 bytes\n"},
        {"tIME month 13", 2, {chunk("tIME", be16(2026) + bytes({13, 1, 0, 0, 0})), "IDAT"},
         "Chunk error: tIME 13-01 00:00:00 is not a date and time of day\n"},
        {"tIME day 0", 2, {chunk("tIME", be16(2026) + bytes({12, 0, 0, 0, 0})), "IDAT"},
         "Chunk error: tIME 12-00 00:00:00 is not a date and time of day\n"},
        {"tIME second 61", 2, {"IDAT", chunk("tIME", be16(2026) + bytes({12, 1, 23, 59, 61}))},
         "Chunk error: tIME 12-01 23:59:61 is not a date and time of day\n"},

        // gAMA and cHRM beside sRGB, and the chromaticities themselves.
        {"gAMA 47847 after sRGB", 2, {SRGB, chunk("gAMA", be32(47847)), "IDAT"}, ""},
        {"gAMA 47848 after sRGB", 2, {SRGB, chunk("gAMA", be32(47848)), "IDAT"},
         "Chunk error: gAMA value 47848 does not match sRGB\n"},
        {"gAMA 43183 before sRGB", 2, {chunk("gAMA", be32(43183)), SRGB, "IDAT"}, ""},
        {"gAMA 43182 before sRGB", 2, {chunk("gAMA", be32(43182)), SRGB, "IDAT"},
         "Chunk error: sRGB after a gAMA of 43182, which does not match it\n"},
        {"a gAMA that does not match is not counted", 2,
         {SRGB, chunk("gAMA", be32(100000)), GAMMA, "IDAT"},
         "Chunk error: gAMA value 100000 does not match sRGB\n"},
        {"an sRGB that does not match is counted", 2,
         {chunk("gAMA", be32(100000)), SRGB, SRGB, iccp("RGB "), "IDAT"},
         "Chunk error: sRGB after a gAMA of 100000, which does not match it\n"
         "Order error: second sRGB\n"
         "Order error: iCCP after sRGB\n"},
        {"cHRM within 100 of sRGB's", 2,
         {SRGB, chunk("cHRM", CHROMATICITIES.substr(8, 28) + be32(6100)), "IDAT"}, ""},
        {"cHRM 101 from sRGB's", 2,
         {SRGB, chunk("cHRM", CHROMATICITIES.substr(8, 28) + be32(6101)), "IDAT"},
         "Chunk error: cHRM does not match sRGB\n"},
        {"cHRM that is not sRGB's before it", 2,
         {chunk("cHRM", CHROMATICITIES.substr(8, 28) + be32(16000)), SRGB, "IDAT"},
         "Chunk error: sRGB after a cHRM that does not match it\n"},
        {"cHRM value over 2^31 - 1", 2,
         {chunk("cHRM", CHROMATICITIES.substr(8, 8) + be32(0x80000000) + CHROMATICITIES.substr(20,
          20)),
          "IDAT"},
         "Chunk error: cHRM value 2147483648 is over 2147483647\n"},
        {"cHRM red x + y over 1", 2,
         {chunk("cHRM", CHROMATICITIES.substr(8, 8) + be32(64000) + be32(36001) +
                            CHROMATICITIES.substr(24, 16)),
          "IDAT"},
         "Chunk error: cHRM red point x 64000, y 36001 is not a chromaticity\n"},
        {"cHRM white y of 0", 2, {chunk("cHRM", be32(31270) + be32(0) + CHROMATICITIES.substr(16,
         24)), "IDAT"},
         "Chunk error: cHRM white point y is 0\n"},
        {"cHRM blue y of 0", 2, {chunk("cHRM", CHROMATICITIES.substr(8, 28) + be32(0)), "IDAT"},
         ""},

        // ICC profiles.
        {"a profile with tags", 2, {iccp_of(icc_profile("RGB ", 5, 8)), "IDAT"}, ""},
        {"a profile of Lab connection space", 2,
         {iccp_of(icc_profile("RGB ").replace(20, 4, "Lab ")), "IDAT"}, ""},
        {"a profile of an input device", 2,
         {iccp_of(icc_profile("RGB ").replace(12, 4, "scnr")), "IDAT"}, ""},
        {"profile signature", 2, {iccp_of(icc_profile("RGB ").replace(36, 4, "xcsp")), "IDAT"},
         "Chunk error: iCCP profile signature is not acsp\n"},
        {"profile rendering intent 4", 2,
         {iccp_of(icc_profile("RGB ").replace(64, 4, be32(4))), "IDAT"},
         "Chunk error: iCCP profile rendering intent 4 is not 0 to 3\n"},
        {"profile illuminant", 2,
         {iccp_of(icc_profile("RGB ").replace(72, 4, be32(0x10001))), "IDAT"},
         "Chunk error: iCCP profile illuminant is not D50\n"},
        {"profile class device link", 2,
         {iccp_of(icc_profile("RGB ").replace(12, 4, "link")), "IDAT"},
         "Chunk error: iCCP profile is not of a class for images\n"},
        {"profile color space CMYK", 2, {iccp_of(icc_profile("CMYK")), "IDAT"},
         "Chunk error: iCCP profile color space is not RGB or gray\n"},
        {"gray profile in an RGB image", 2, {iccp_of(icc_profile("GRAY")), "IDAT"},
         "Chunk error: iCCP profile color space does not fit color type 2\n"},
        {"RGB profile in a gray+alpha image", 4, {iccp_of(icc_profile("RGB ")), "IDAT"},
         "Chunk error: iCCP profile color space does not fit color type 4\n"},
        {"RGB profile in an indexed image", 3, {iccp_of(icc_profile("RGB ")), "PLTE", "IDAT"}, ""},
        {"profile connection space RGB", 2,
         {iccp_of(icc_profile("RGB ").replace(20, 4, "RGB ")), "IDAT"},
         "Chunk error: iCCP profile connection space is not XYZ or Lab\n"},
        {"profile tag count past its end", 2,
         {iccp_of(icc_profile("RGB ", 2).replace(128, 4, be32(3))), "IDAT"},
         "Chunk error: iCCP profile of 164 bytes cannot hold 3 tags\n"},
        {"profile tag outside", 2,
         {iccp_of(icc_profile("RGB ", 2).replace(132 + 12 + 8, 4, be32(5))), "IDAT"},
         "Chunk error: iCCP profile tag 2 lies outside the profile\n"},
        {"profile tag at an odd offset", 2,
         {iccp_of(icc_profile("RGB ", 2).replace(132 + 4, 4, be32(157))), "IDAT"},
         "Chunk error: iCCP profile tag 1 starts at 157, not a multiple of 4\n"},
        {"profile of 128 bytes", 2, {iccp_of(be32(128) + icc_profile("RGB ").substr(4, 124)),
         "IDAT"},
         "Chunk error: iCCP profile of 128 bytes, under 132\n"},
        {"profile of 134 bytes", 2, {iccp_of(be32(134) + icc_profile("RGB ", 0, 2).substr(4)),
         "IDAT"},
         "Chunk error: iCCP profile of 134 bytes, not a multiple of 4\n"},
        {"profile stream shorter than the profile", 2,
         {iccp_of(be32(136) + icc_profile("RGB ").substr(4)), "IDAT"},
         "Chunk error: iCCP profile: the zlib stream ends before the profile's 136 bytes\n"},
        {"profile stream cut", 2,
         {chunk("iCCP", PROFILE_NAME + std::string(2, '\0') + compressed(icc_profile("RGB "),
          0).substr(0, 100)),
          "IDAT"},
         "Chunk error: iCCP profile: the chunk ends inside the zlib stream\n"},
        {"profile stream broken", 2,
         {chunk("iCCP", PROFILE_NAME + std::string(2,
          '\0') + "not a zlib stream, nor long enough to be one"), "IDAT"},
         "Chunk error: iCCP profile: incorrect header check\n"},
        // libpng reads no further than the profile's size.
        {"profile stream with a wrong check value and more after it", 2,
         {chunk("iCCP", PROFILE_NAME + std::string(2, '\0') +
                            without_check(compressed(icc_profile("RGB "), 0)) + "\1\2\3\4more"),
          "IDAT"},
         ""},

        {"eXIf byte order MI", 2, {chunk("eXIf", "MI\0\x2a"), "IDAT"},
         "Chunk error: eXIf byte order 4D 49 is not II or MM\n"},

        // The third edition's chunks before PLTE, and cICP's fields.
        {"cICP after PLTE", 3, {"PLTE", CICP, "IDAT"}, "Order error: cICP after PLTE\n", 2},
        {"mDCV after PLTE", 3, {"PLTE", MDCV, "IDAT"}, "Order error: mDCV after PLTE\n", 2},
        {"cLLI after PLTE", 3, {"PLTE", CLLI, "IDAT"}, "Order error: cLLI after PLTE\n", 2},
        {"cICP with a matrix", 2, {chunk("cICP", bytes({1, 13, 1, 1})), "IDAT"},
         "Chunk error: cICP matrix coefficients 1 is not 0\n"},
        {"cICP full-range flag 2", 2, {chunk("cICP", bytes({1, 13, 0, 2})), "IDAT"},
         "Chunk error: cICP full-range flag 2 is not 0 or 1\n"},
        {"cICP narrow range", 2, {chunk("cICP", bytes({9, 16, 0, 0})), "IDAT"}, ""},

        // oFFs, pCAL and sCAL, as libpng 1.6 reads them.
        {"oFFs of length 8", 2, {chunk("oFFs", be32(1) + be32(2)), "IDAT"},
         "Chunk error: oFFs of length 8, not 9\n"},
        {"oFFs after IDAT", 2, {"IDAT", OFFSET}, "Order error: oFFs after IDAT\n"},
        {"second oFFs", 2, {OFFSET, OFFSET, "IDAT"}, "Order error: second oFFs\n"},
        {"pCAL after IDAT", 2, {"IDAT", CALIBRATION}, "Order error: pCAL after IDAT\n"},
        {"second pCAL", 2, {CALIBRATION, CALIBRATION, "IDAT"}, "Order error: second pCAL\n"},
        {"pCAL without the end of its name", 2, {chunk("pCAL", "temperature"), "IDAT"},
         "Chunk error: pCAL is too short after its name\n"},
        {"pCAL of 12 bytes after its name", 2,
         {chunk("pCAL", std::string("t\0", 2) + be32(0) + be32(1) + bytes({4, 0}) + "u"), "IDAT"},
         "Chunk error: pCAL is too short after its name\n"},
        {"pCAL linear with three parameters", 2, {calibration(0, 3, zero_separated({"1", "2",
         "3"})), "IDAT"},
         "Chunk error: pCAL equation type 0 with 3 parameters, not 2\n"},
        {"pCAL equation type 4", 2, {calibration(4, 1, "1"), "IDAT"},
         "Chunk error: pCAL equation type 4 is not 0 to 3\n"},
        {"pCAL hyperbolic of four", 2, {calibration(3, 4, zero_separated({"1", "2", "3", "4"})),
         "IDAT"}, ""},
        {"pCAL ending before its parameters", 2, {calibration(1, 3, zero_separated({"1", "2"})),
         "IDAT"},
         "Chunk error: pCAL ends before its 3 parameters\n"},
        {"pCAL ending with its units", 2,
         {chunk("pCAL", std::string("name\0", 5) + be32(1) + be32(2) + bytes({0, 2}) + "units"),
          "IDAT"},
         "Chunk error: pCAL ends before its 2 parameters\n"},
        {"pCAL parameter that is not a number", 2, {calibration(0, 2, zero_separated({"1",
         "two"})), "IDAT"},
         "Chunk error: pCAL parameter 2 is not a number\n"},
        {"pCAL last parameter empty", 2, {calibration(0, 2, std::string("1\0", 2)), "IDAT"},
         "Chunk error: pCAL parameter 2 is not a number\n"},
        {"pCAL with more after its parameters", 2, {calibration(0, 2, zero_separated({"1", "2",
         "more"})), "IDAT"},
         ""},
        {"sCAL after IDAT", 2, {"IDAT", SCALE}, "Order error: sCAL after IDAT\n"},
        {"second sCAL", 2, {SCALE, SCALE, "IDAT"}, "Order error: second sCAL\n"},
        {"sCAL of length 3", 2, {chunk("sCAL", std::string("\x01" "1\0", 3)), "IDAT"},
         "Chunk error: sCAL of length 3, under 4\n"},
        {"sCAL unit 3", 2, {chunk("sCAL", std::string("\x03" "1\0" "1", 4)), "IDAT"},
         "Chunk error: sCAL unit 3 is not 1 or 2\n"},
        {"sCAL without a height", 2, {chunk("sCAL", std::string("\x02" "1.5e3", 6)), "IDAT"},
         "Chunk error: sCAL width is not a number\n"},
        {"sCAL width 0", 2, {chunk("sCAL", std::string("\x01" "0.0\0" "1", 6)), "IDAT"},
         "Chunk error: sCAL width is not above 0\n"},
        {"sCAL width with a unit", 2, {chunk("sCAL", std::string("\x01" "1m\0" "1", 5)), "IDAT"},
         "Chunk error: sCAL width is not a number\n"},
        {"sCAL negative height", 2, {chunk("sCAL", std::string("\x01" "1\0" "-1", 5)), "IDAT"},
         "Chunk error: sCAL height is not above 0\n"},
        {"sCAL height followed by a zero byte", 2,
         {chunk("sCAL", std::string("\x01" "1\0" "1\0", 5)), "IDAT"},
         "Chunk error: sCAL height is not a number\n"},

        // Text chunks.
        {"zTXt keyword of 80 bytes", 2,
         {chunk("zTXt", std::string(80, 'k') + zero + zero + cut_stream), "IDAT"},
         "Chunk error: zTXt keyword longer than 79 bytes\n"},
        {"zTXt keyword empty", 2, {chunk("zTXt", zero + zero + cut_stream), "IDAT"},
         "Chunk error: zTXt keyword is empty\n"},
        {"zTXt without the end of its keyword", 2, {chunk("zTXt", "Comment"), "IDAT"},
         "Chunk error: zTXt ends inside its keyword\n"},
        {"zTXt without a method", 2, {chunk("zTXt", std::string("Comment\0", 8)), "IDAT"},
         "Chunk error: zTXt ends inside its header\n"},
        {"zTXt method 1", 2, {chunk("zTXt", std::string("Comment\0\x01", 9) + cut_stream), "IDAT"},
         "Chunk error: zTXt compression method 1 is not 0\n"},
        {"zTXt stream cut", 2,
         {chunk("zTXt", std::string("Comment\0\0", 9) + cut_stream.substr(0, 10)), "IDAT"},
         "Chunk error: zTXt text: the chunk ends inside the zlib stream\n"},
        {"zTXt without a stream", 2, {chunk("zTXt", std::string("Comment\0\0", 9)), "IDAT"},
         "Chunk error: zTXt text: the chunk ends inside the zlib stream\n"},
        {"zTXt stream that is not zlib", 2,
         {chunk("zTXt", std::string("Comment\0\0", 9) + "plain words"), "IDAT"},
         "Chunk error: zTXt text: incorrect header check\n"},
        {"zTXt stream's check value", 2,
         {chunk("zTXt",
                std::string("Comment\0\0", 9) + cut_stream.substr(0, cut_stream.size() - 1) +
                    static_cast<char>(cut_stream.back() ^ 1)),
          "IDAT"},
         adler_finding("zTXt", "made by the tests", 1)},
        {"zTXt data after the stream, after the image data", 2,
         {"IDAT", chunk("zTXt", std::string("Comment\0\0", 9) + cut_stream + "x")},
         "Chunk error: zTXt text: data after the end of the zlib stream\n"},
        {"iTXt compression flag 2", 2,
         {chunk("iTXt", std::string("Comment\0\x02\0\0\0text", 16)), "IDAT"},
         "Chunk error: iTXt compression flag 2 is not 0 or 1\n"},
        {"iTXt compressed with method 1", 2,
         {chunk("iTXt", std::string("Comment\0\x01\x01\0\0", 12) + cut_stream), "IDAT"},
         "Chunk error: iTXt compression method 1 is not 0\n"},
        {"iTXt without the end of its translated keyword", 2,
         {chunk("iTXt", std::string("Comment\0\0\0it\0Commento", 21)), "IDAT"},
         "Chunk error: iTXt ends inside its header\n"},
        {"iTXt keyword empty", 2, {chunk("iTXt", std::string("\0\0\0\0\0text", 9)), "IDAT"},
         "Chunk error: iTXt keyword is empty\n"},
        {"iTXt compressed, without a stream", 2,
         {"IDAT", chunk("iTXt", std::string("Comment\0\x01\0\0\0", 12))},
         "Chunk error: iTXt text: the chunk ends inside the zlib stream\n"},
        {"iTXt stream broken", 2,
         {chunk("iTXt", std::string("Comment\0\x01\0\0\0", 12) + "plain words"), "IDAT"},
         "Chunk error: iTXt text: incorrect header check\n"},
    };
    // clang-format on
}

// What the two programs made of the same bytes.
struct Verdicts {
    // Its output carries the findings; its status is 0 where there are none.
    ProcessResult lumvex;
    // Whether libpng refused the file, and the complaints it made while reading it.
    LibpngReading libpng;
};

// The one place where both readers are called. Every test goes through it, so the two verdicts it
// returns belong to the same file.
Verdicts both_read(const ScratchDirectory& scratch, const std::string& file)
{
    // lumvex reads the file from disk, libpng the string it was made from. The name is the same
    // for every case, so within one scratch directory a case has to be finished before the next
    // one is written.
    write_file(scratch / "case.png", file);
    // The file is named relative to the working directory, which keeps the scratch path out of the
    // output: its first line is "Reading file case.png" on every run.
    return {run_program({LUMVEX, "-k", "case.png"}, {.working_directory = scratch.path()}),
            read_with_libpng(file)};
}

// Puts libpng's side into a failure message. Where it had nothing to say, only the label is left,
// which shows that the finding was lumvex's alone.
std::string complaints_of(const LibpngReading& reading)
{
    std::string text = reading.refused ? "refused:" : "complaints:";
    for (const std::string& complaint : reading.complaints)
        text += " [" + complaint + "]";
    return text;
}

// Builds each row's file, has both read it, and checks three things: lumvex's complete output, its
// status, and whether libpng agrees that there is something to find.
TEST(LumvexChunkRules, EachRuleAndItsNeighboursAgainstLibpng)
{
    ScratchDirectory scratch;
    for (const RuleCase& c : rule_cases()) {
        SCOPED_TRACE(c.name);
        const Image image = image_of(c.color_type, c.bit_depth);
        const std::string file = file_of(image, c.sequence);
        const Verdicts verdicts = both_read(scratch, file);
        // One line is one finding. The row with an sRGB that does not match has three lines, so
        // the closing count has to say three as well.
        const auto findings = std::count(c.finding.begin(), c.finding.end(), '\n');
        const std::string count = count_line(static_cast<int>(findings));
        // The header lines are made from the IHDR that really stands in the file, the first chunk,
        // instead of from the row's colour type and depth.
        const std::string header = parse_chunks(file).at(0).data;
        // The output is compared as a whole, so a finding too many fails just as one that is
        // missing or worded otherwise.
        EXPECT_EQ(verdicts.lumvex.output,
                  "Reading file case.png\n" + header_lines(header) + c.finding + count);
        // The status says whether there are findings and not how many: it stays 1 for three of
        // them.
        EXPECT_EQ(verdicts.lumvex.status, c.finding.empty() ? 0 : 1);

        // The file itself is searched, since a row's chunks are plain bytes by now and carry no
        // type apart from the one inside them.
        bool predates = false;
        for (const ParsedChunk& parsed : parse_chunks(file))
            predates = predates || libpng_predates(parsed.type);
        // An older libpng passes over these three chunks as unknown, so it accepts a file in which
        // one of them is broken, and lumvex's finding stands alone. This rests on such rows
        // breaking nothing else. Where no finding is due both branches would ask the same, so
        // those rows take the ordinary one.
        if (predates && !c.finding.empty())
            EXPECT_TRUE(verdicts.libpng.accepted()) << complaints_of(verdicts.libpng);
        else
            EXPECT_EQ(verdicts.libpng.accepted(), c.finding.empty())
                << complaints_of(verdicts.libpng);
    }
}

// A valid chunk of each rule's type for an image of `color_type`, with the
// place it stands in: right after the header, or after PLTE.
struct Sample {
    // The complete chunk with length, type and CRC; variants_of takes type and data back out of
    // it.
    std::string chunk;
    // True for the chunks of an indexed image that depend on the palette, bKGD, tRNS and hIST.
    // Before PLTE even a correct one would be an order error and would hide what a variant is
    // meant to show.
    bool after_palette;
    // Set where the fields to be checked reach to the end of the data, as in the number strings of
    // pCAL and sCAL, or lie far inside it, as in a profile.
    bool every_byte = false;  // change every byte of it, not only the first ones
};

// Each sample at the edge of what its format allows: the largest sample
// values, the last palette entry, every palette entry given.
std::vector<Sample> samples_for(const PngFormat& format)
{
    const int color_type = format.color_type;
    const int depth = format.bit_depth;
    // The same number image_of puts into an indexed image's palette, which the last index and the
    // lengths of tRNS and hIST below depend on. The limit of 8 keeps a depth of 16 from asking for
    // 65536 entries.
    const std::size_t entries = std::size_t{1} << std::min(depth, 8);
    // The highest sample the depth can hold: 1 at depth 1, 15 at depth 4, 65535 at depth 16, which
    // still fits the two bytes of be16.
    const unsigned largest = (1U << depth) - 1;
    // The number of sBIT bytes. An indexed image counts as three channels, the colours of its
    // palette, and the sample then uses 8 in place of the index depth.
    const std::size_t channels = color_type == 0   ? 1
                                 : color_type == 4 ? 2
                                 : color_type == 6 ? 4
                                                   : 3;
    // clang-format off
    std::vector<Sample> samples = {
        {GAMMA, false}, {CHROMATICITIES, false}, {SRGB, false}, {PHYSICAL, false},
        {SUGGESTED, false}, {TIME, false}, {EXIF, false}, {TEXT, false}, {ZTEXT, false},
        {ITEXT, false}, {ITEXT_PLAIN, false}, {OFFSET, false, true}, {CALIBRATION, false, true},
        {SCALE, false, true},
        {iccp(color_type == 0 || color_type == 4 ? "GRAY" : "RGB "), false},
        {chunk("sBIT", std::string(channels, static_cast<char>(color_type == 3 ? 8 : depth))),
         false},
    };
    // clang-format on
    switch (color_type) {
    // bKGD and tRNS follow the colour type, so each type gets its own form of them. Outside
    // indexed images they need no palette and stand right after the header.
    case 0:
        samples.push_back({chunk("bKGD", be16(largest)), false});
        samples.push_back({chunk("tRNS", be16(largest)), false});
        break;
    case 2:
        // The largest sample is put in different channels in the two chunks: red and blue in this
        // one, green in tRNS.
        samples.push_back({chunk("bKGD", be16(largest) + be16(0) + be16(largest)), false});
        samples.push_back({chunk("tRNS", be16(0) + be16(largest) + be16(1)), false});
        break;
    case 3:
        // The index counts from 0, so the last of 256 entries is 255 and the last of 4 is 3.
        samples.push_back({chunk("bKGD", bytes({static_cast<int>(entries - 1)})), true});
        // One byte of alpha for each entry, the longest tRNS allowed; the variant that is one byte
        // longer has more bytes than the palette has entries.
        samples.push_back({chunk("tRNS", random_bytes(entries, 8)), true});
        // Two bytes for each entry, the one length hIST may have, so every cut or longer variant
        // of it is wrong.
        samples.push_back({chunk("hIST", random_bytes(2 * entries, 8)), true});
        break;
    // Colour types 4 and 6. They get no tRNS, which is an error beside an alpha channel whatever
    // it holds and so has no valid form to vary.
    default:
        samples.push_back({chunk("bKGD", color_type == 4 ? be16(largest)
                                                         : be16(largest) + be16(1) + be16(largest)),
                           false});
        break;
    }
    return samples;
}

// The same chunk with other data, its CRC made right.
std::string rebuilt(const std::string& chunk_bytes, const std::string& data)
{
    // The type is at bytes 4 to 7, after the length. Going through chunk() makes length and CRC
    // fit the new data, so what the readers object to is the data and not a damaged chunk.
    return chunk(chunk_bytes.substr(4, 4), data);
}

// Every variant of a valid chunk: at each place, twice, every shorter
// length and one byte longer, and each of its first bytes set to 0 and to 255.
std::vector<std::pair<std::string, std::vector<std::string>>> variants_of(const Sample& sample,
                                                                          bool has_palette)
{
    // Takes the sample apart and returns pairs of a name for the trace and a sequence for file_of.
    // `has_palette` says whether the image needs PLTE; without it the mark appears in no sequence,
    // provided the sample is not one that follows the palette.
    const std::string type = sample.chunk.substr(4, 4);
    // 12 is what a chunk has around its data: 4 bytes each of length, type and CRC. The data
    // begins at 8.
    const std::string data = sample.chunk.substr(8, sample.chunk.size() - 12);
    // The sequence with a piece where the sample belongs. The variants of length and content use
    // it too, so that in them the place is right and just one thing has changed.
    auto placed = [&](const std::string& piece) {
        std::vector<std::string> sequence;
        if (sample.after_palette)
            sequence.emplace_back("PLTE");
        sequence.push_back(piece);
        if (!sample.after_palette && has_palette)
            sequence.emplace_back("PLTE");
        sequence.emplace_back("IDAT");
        return sequence;
    };
    // For gAMA in an image without a palette this comes to 17: in its place, first, after IDAT,
    // twice, four shorter lengths, one longer, and 4 bytes with two values each. An indexed image
    // adds the place after PLTE.
    std::vector<std::pair<std::string, std::vector<std::string>>> variants;
    variants.emplace_back(type + " in its place", placed(sample.chunk));
    // For a sample that belongs before PLTE this is the valid file once more; for bKGD, tRNS and
    // hIST in an indexed image it is the wrong order.
    variants.emplace_back(type + " first",
                          has_palette ? std::vector<std::string>{sample.chunk, "PLTE", "IDAT"}
                                      : std::vector<std::string>{sample.chunk, "IDAT"});
    // Here it is the other way round: wrong for gAMA and its like, right for the samples that
    // follow the palette, and allowed for chunks such as pHYs, which may stand on either side.
    if (has_palette)
        variants.emplace_back(type + " after PLTE",
                              std::vector<std::string>{"PLTE", sample.chunk, "IDAT"});
    // Wrong for most types but allowed for tIME, eXIf and the text chunks. It also shows that both
    // readers go on to the end of the file.
    variants.emplace_back(type + " after IDAT",
                          has_palette ? std::vector<std::string>{"PLTE", "IDAT", sample.chunk}
                                      : std::vector<std::string>{"IDAT", sample.chunk});
    // The two copies are one piece, side by side in the right place, so the repetition is all
    // there is to object to. For sPLT and the text chunks it is allowed.
    variants.emplace_back(type + " twice", placed(sample.chunk + sample.chunk));
    // Every shorter length up to 40 bytes, and the one just short.
    for (std::size_t length = 0; length < data.size();
         length = length + 1 == 40 ? data.size() - 1 : length + 1)
        variants.emplace_back(type + " cut to " + std::to_string(length),
                              placed(rebuilt(sample.chunk, data.substr(0, length))));
    // The added byte is zero. Whether it matters depends on the chunk: a fixed length is broken by
    // it, while a plain text merely grows.
    variants.emplace_back(type + " one byte longer", placed(rebuilt(sample.chunk, data + '\0')));
    // The fields the rules read are in the first bytes, but for a profile;
    // cHRM's values, which libpng judges beyond the rules here, are left as
    // they are (they have a test of their own beside sRGB).
    const std::size_t changed = sample.every_byte ? data.size()
                                : type == "cHRM"  ? 0
                                                  : std::min<std::size_t>(data.size(), 16);
    for (std::size_t at = 0; at < changed; ++at) {
        // The two ends of what a byte can hold. Where the byte already has the value, the variant
        // equals the valid chunk and both readers should accept it.
        for (int value : {0, 255}) {
            // A fresh copy each time, so that a variant differs from the valid data in one byte
            // and changes do not add up.
            std::string other = data;
            other[at] = static_cast<char>(value);
            variants.emplace_back(type + " byte " + std::to_string(at) + " set to " +
                                      std::to_string(value),
                                  placed(rebuilt(sample.chunk, other)));
        }
    }
    return variants;
}

// Variants of valid chunks in every colour type: lumvex finds something
// exactly where libpng has something to say. One test per colour type, so
// that each stays short.
class GeneratedVariants : public testing::TestWithParam<PngFormat> {};

// Runs every variant of every sample for one format. What lumvex prints is not pinned here; a
// disagreement shows its output and libpng's complaints side by side.
TEST_P(GeneratedVariants, AgreeWithLibpng)
{
    const PngFormat format = GetParam();
    ScratchDirectory scratch;
    int compared = 0;
    // Made once and used for all variants, so the image data is the same in every file and a
    // difference between two verdicts comes from the chunk.
    const Image image = image_of(format.color_type, format.bit_depth);
    for (const Sample& sample : samples_for(format)) {
        // PLTE goes into the sequences of indexed images only, as they cannot be read without it;
        // a suggested palette in other images is left to the table of cases.
        for (const auto& [name, sequence] : variants_of(sample, format.color_type == 3)) {
            SCOPED_TRACE(name);
            const Verdicts verdicts = both_read(scratch, file_of(image, sequence));
            // 255 is neither of the two verdicts. As it is not 0 it would pass for a finding below
            // and agree with every file libpng refuses, so the test stops here instead.
            ASSERT_NE(verdicts.lumvex.status, 255) << verdicts.lumvex.output;
            // Both sides are reduced to yes or no: lumvex found nothing, libpng accepted the file.
            EXPECT_EQ(verdicts.lumvex.status == 0, verdicts.libpng.accepted())
                << verdicts.lumvex.output << complaints_of(verdicts.libpng);
            ++compared;
        }
    }
    // Guards the generator itself: with few samples or variants the loops would end early and the
    // test would pass having compared next to nothing.
    EXPECT_GT(compared, 400);
}

// The numbers of pCAL and sCAL, written every way libpng tells apart:
// lumvex takes exactly those that libpng takes.
TEST(LumvexChunkRules, NumbersAsLibpngReadsThem)
{
    ScratchDirectory scratch;
    const Image image = image_of(2);
    // The unit is the byte 1 or 2 itself, not the digit; `numbers` is the width, a zero byte and
    // the height.
    auto scale = [](char unit, const std::string& numbers) {
        std::string data(1, unit);
        data += numbers;
        return chunk("sCAL", data);
    };
    // 32 spellings, around the sign, the point, the exponent, blanks and leading zeros, with the
    // empty string among them. No expected answer is written beside them: libpng's verdict is the
    // answer.
    for (const std::string number :
         {"1",    "-1",  "+1",    "1.",    ".5",  ".",       "1e5", "1e",    "1e+5",  "1E-5", "-0",
          "0",    "0.0", "1..2",  "1.2.3", "e5",  "1.5e5.2", "",    " 1",    "1 ",    "007",  "-.5",
          "+.e1", "+-1", "1e5e5", "1.e2",  ".e2", "5e+",     "--1", "0.000", "0.001", "1,5"}) {
        SCOPED_TRACE("\"" + number + "\"");
        // Each spelling is tried as the width, as the height and as the second parameter of pCAL,
        // 96 files in all. The width is ended by a zero byte, the other two by the end of the
        // chunk. The places also differ in what they allow: a negative number is fine in pCAL but
        // not as a size.
        for (const std::string& tried :
             {scale(1, zero_separated({number, "1"})), scale(2, zero_separated({"1", number})),
              calibration(0, 2, zero_separated({"1", number}))}) {
            const Verdicts verdicts = both_read(scratch, file_of(image, {tried, "IDAT"}));
            // A spelling may be refused for its form or for its value, as "0.0" is for a width;
            // either way the two have to agree.
            EXPECT_EQ(verdicts.lumvex.status == 0, verdicts.libpng.accepted())
                << tried.substr(4, 4) << ": " << verdicts.lumvex.output
                << complaints_of(verdicts.libpng);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, GeneratedVariants, testing::ValuesIn(PNG_FORMATS),
                         [](const testing::TestParamInfo<PngFormat>& info) {
                             // A suffix such as ColorType3Depth2. googletest takes letters, digits
                             // and underscores there and needs every name to be different, which
                             // colour type and depth together provide.
                             return "ColorType" + std::to_string(info.param.color_type) + "Depth" +
                                    std::to_string(info.param.bit_depth);
                         });

std::string color_type_name(const testing::TestParamInfo<int>& info)
{
    // The same kind of name for a parameter that is the colour type alone; these images all have
    // image_of's default depth of 8.
    return "ColorType" + std::to_string(info.param);
}

// A stored profile with tags, each of its bytes changed in turn (a changed
// byte of the stream is a changed byte of the profile), with the other
// variants of a chunk: once for gray and once for colour.
class ProfileVariants : public testing::TestWithParam<int> {};

// The same comparison as for the other chunks, on a single sample, which by itself makes several
// hundred files because every byte of it is tried.
TEST_P(ProfileVariants, AgreeWithLibpng)
{
    const int color_type = GetParam();
    ScratchDirectory scratch;
    const Image image = image_of(color_type);
    // The colour space has to fit the image, or the unchanged profile would already be refused.
    // "Every byte" means every byte of the chunk's data: the 55 of the name come first, then its
    // zero byte and the method at 56, and from 57 the stream with its header, the profile and the
    // check value.
    const Sample sample{iccp_of(icc_profile(color_type == 0 ? "GRAY" : "RGB ", 2, 8)), false, true};
    // Neither gray nor RGB needs a palette, so the sequences have none.
    for (const auto& [name, sequence] : variants_of(sample, false)) {
        SCOPED_TRACE(name);
        const Verdicts verdicts = both_read(scratch, file_of(image, sequence));
        EXPECT_EQ(verdicts.lumvex.status == 0, verdicts.libpng.accepted())
            << verdicts.lumvex.output << complaints_of(verdicts.libpng);
    }
}

// 0 is gray and 2 is RGB, one for each of the two colour spaces a profile may have here.
INSTANTIATE_TEST_SUITE_P(ColorTypes, ProfileVariants, testing::Values(0, 2), color_type_name);

// gAMA and cHRM on either side of an sRGB chunk, at the edges of how far
// from sRGB's own values libpng lets them lie.
TEST(LumvexChunkRules, GammaAndChromaticitiesBesideSrgbAgreeWithLibpng)
{
    ScratchDirectory scratch;
    const Image image = image_of(2);
    // Each entry is a name and one gAMA or cHRM chunk: 9 gammas and 8 chromaticity values with 4
    // steps each make 41, and with both orders 82 files.
    std::vector<std::pair<std::string, std::string>> neighbours;
    // The limits depend on which chunk comes first, as the table's cases show: 47847 is the last
    // accepted after sRGB, 43183 the first accepted before it. The numbers lie around 5 percent in
    // either ratio. 45455/47847 and 43183/45455 are just above 0.95, 45455/43291 and 47727/45455
    // just below 1.05, and the neighbour of each falls outside.
    for (std::uint32_t gamma :
         {43182U, 43183U, 43290U, 43291U, 45455U, 47727U, 47728U, 47847U, 47848U})
        neighbours.emplace_back("gAMA " + std::to_string(gamma), chunk("gAMA", be32(gamma)));
    // The eight values without length, type and CRC; each neighbour is built from this untouched
    // copy.
    const std::string values = CHROMATICITIES.substr(8, 32);
    // One value is moved at a time, the other seven staying at sRGB's own, so each of the eight is
    // tested by itself.
    for (std::size_t i = 0; i < 8; ++i) {
        // A step of 100 is 0.001 and still within the limit; 101 is the first outside. Both
        // directions are tried because the distance counts and not the sign.
        for (int step : {-101, -100, 100, 101}) {
            std::string other = values;
            // Puts the number back together from four bytes, high byte first. The cast to an
            // unsigned byte matters: 64000 is 00 00 FA 00, and FA as a signed char would be
            // negative and fill the upper bits when combined.
            std::uint32_t value = 0;
            for (std::size_t b = 0; b < 4; ++b)
                value = value << 8 | static_cast<std::uint8_t>(values[4 * i + b]);
            // The sum is done in signed numbers since the step may be negative; the smallest
            // value, 6000, goes down to 5899 and stays positive. Replacing exactly four bytes
            // leaves the length at 32.
            other.replace(4 * i, 4,
                          be32(static_cast<std::uint32_t>(static_cast<int>(value) + step)));
            neighbours.emplace_back("cHRM value " + std::to_string(i) + " " + std::to_string(step),
                                    chunk("cHRM", other));
        }
    }
    for (const auto& [name, neighbour] : neighbours) {
        // Both orders are needed because the chunk that comes second is the one judged against the
        // first, and the two directions have different limits for gamma.
        for (bool srgb_first : {true, false}) {
            SCOPED_TRACE(name + (srgb_first ? " after sRGB" : " before sRGB"));
            const std::vector<std::string> sequence =
                srgb_first ? std::vector<std::string>{SRGB, neighbour, "IDAT"}
                           : std::vector<std::string>{neighbour, SRGB, "IDAT"};
            const Verdicts verdicts = both_read(scratch, file_of(image, sequence));
            // The expectation is agreement and not a fixed answer, so at the edges it is libpng
            // itself that says which side a value falls on.
            EXPECT_EQ(verdicts.lumvex.status == 0, verdicts.libpng.accepted())
                << verdicts.lumvex.output << complaints_of(verdicts.libpng);
        }
    }
}

}  // namespace
