// Writes starting corpora for the fuzz targets into one directory per target:
// small chunk streams built here (tiny valid images compressed with zlib, and
// the malformed forms the tools must survive) and short texts and argument
// vectors. Nothing is copied from outside. Usage: make_fuzz_seeds DIRECTORY
#include "fuzz/png_bytes.h"
#include "scrambler/chunk.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::string chunk_with(std::uint32_t length, std::string_view type, std::string_view data,
                       std::uint32_t crc)
{
    std::string bytes = be32(length);
    bytes += type;
    bytes += data;
    bytes += be32(crc);
    return bytes;
}

std::string chunk(std::string_view type, std::string_view data)
{
    std::string covered(type);
    covered += data;
    return chunk_with(static_cast<std::uint32_t>(data.size()), type, data, zlib_crc(covered));
}

std::string ihdr(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type,
                 int interlace = 0)
{
    std::string data = be32(width) + be32(height);
    data += static_cast<char>(bit_depth);
    data += static_cast<char>(color_type);
    data += '\0';
    data += '\0';
    data += static_cast<char>(interlace);
    return chunk("IHDR", data);
}

std::string compressed(const std::string& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

// Filter byte 0 in front of every row.
std::string rows(std::size_t height, std::size_t row_bytes, char fill)
{
    std::string raw;
    for (std::size_t y = 0; y < height; ++y) {
        raw += '\0';
        for (std::size_t x = 0; x < row_bytes; ++x)
            raw += static_cast<char>(fill + static_cast<char>(x * 7 + y * 3));
    }
    return raw;
}

// Filter byte 0 in front of every row of bytes that do not compress: image
// data longer than what kavrel's key check looks at.
std::string noise_rows(std::size_t height, std::size_t row_bytes)
{
    std::string raw;
    std::uint32_t state = 1;
    for (std::size_t y = 0; y < height; ++y) {
        raw += '\0';
        for (std::size_t x = 0; x < row_bytes; ++x) {
            state = state * 1664525u + 1013904223u;
            raw += static_cast<char>(state >> 24);
        }
    }
    return raw;
}

const std::string IEND = chunk("IEND", "");

std::string stream_of(const std::string& chunks)
{
    return SIGNATURE + chunks + IEND;
}

std::string gray_1x1()
{
    return SIGNATURE + ihdr(1, 1, 8, 0) + chunk("IDAT", compressed(rows(1, 1, 'g'))) + IEND;
}

std::string rgb_with_text()
{
    return SIGNATURE + ihdr(3, 2, 8, 2) + chunk("gAMA", be32(45455)) +
           chunk("tEXt", std::string("Comment\0made here", 17)) +
           chunk("IDAT", compressed(rows(2, 9, 'r'))) + IEND;
}

std::string indexed_split_idat()
{
    std::string data = compressed(rows(4, 2, '\1'));
    const std::string palette("\xff\0\0\0\xff\0\0\0\xff", 9);
    return SIGNATURE + ihdr(4, 4, 4, 3) + chunk("PLTE", palette) +
           chunk("IDAT", data.substr(0, 5)) + chunk("IDAT", "") + chunk("IDAT", data.substr(5)) +
           IEND;
}

// What kavrel makes of an image with the built-in key.
std::string scrambled(const std::string& png)
{
    std::size_t second = SIGNATURE.size() + 25;
    std::string out =
        png.substr(0, second) + be32(4) + std::string(MARKER_CHUNK.begin(), MARKER_CHUNK.end());
    for (std::size_t position = second; position + 12 <= png.size();) {
        std::uint32_t length = be32_at(png, position);
        std::string type = png.substr(position + 4, 4);
        std::string data = png.substr(position + 8, length);
        if (type == "IDAT") {
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(data[i] ^ SCRAMBLE_KEY.bytes[i % 4]);
            out += chunk(type, data);
        } else {
            out += png.substr(position, 12 + length);
        }
        position += 12 + length;
    }
    return out;
}

// A frame's control: a delay of 1/1 s, dispose op 0, blend op 0.
std::string fctl(std::uint32_t sequence, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                 std::uint32_t y)
{
    return chunk("fcTL", be32(sequence) + be32(width) + be32(height) + be32(x) + be32(y) +
                             std::string("\0\1\0\1\0\0", 6));
}

std::string fdat(std::uint32_t sequence, const std::string& data)
{
    return chunk("fdAT", be32(sequence) + data);
}

// An animation of two frames: the default image in IDAT as frame 0, then a
// frame in three fdAT chunks, one of them empty of frame data.
std::string animation()
{
    const std::string frame0 = compressed(rows(4, 4, 'a'));
    const std::string frame1 = compressed(rows(2, 2, 'b'));
    return SIGNATURE + ihdr(4, 4, 8, 0) + chunk("acTL", be32(2) + be32(0)) + fctl(0, 4, 4, 0, 0) +
           chunk("IDAT", frame0) + fctl(1, 2, 2, 1, 1) + fdat(2, frame1.substr(0, 3)) +
           fdat(3, "") + fdat(4, frame1.substr(3)) + IEND;
}

// What kavrel makes of an image with frames, or image data that did not
// start well, with the built-in key: every fdAT chunk's data after its
// sequence number combined too, and the marker of that form with the key's
// check value.
std::string scrambled_in_form(const std::string& png, char letter)
{
    std::string out = scrambled(png);
    const std::string key(SCRAMBLE_KEY.bytes.begin(), SCRAMBLE_KEY.bytes.end());
    const std::string data = letter + be32(zlib_crc(key)).substr(0, 3);
    out.replace(SIGNATURE.size() + 25 + 8, 8, data + be32(zlib_crc("KvRL" + data)));
    const bool frames = letter == 'F' || letter == 'B';
    for (std::size_t position = SIGNATURE.size() + 25 + 16;
         frames && position + 12 <= out.size();) {
        std::uint32_t length = be32_at(out, position);
        if (out.compare(position + 4, 4, "fdAT") == 0 && length > 4) {
            std::string frame = out.substr(position + 12, length - 4);
            for (std::size_t i = 0; i < frame.size(); ++i)
                frame[i] = static_cast<char>(frame[i] ^ SCRAMBLE_KEY.bytes[i % 4]);
            out.replace(position, 12 + length, chunk("fdAT", out.substr(position + 8, 4) + frame));
        }
        position += 12 + length;
    }
    return out;
}

// The same image data in IDAT chunks of the given lengths, the rest in one more.
std::string idat_chunks(const std::string& data, std::initializer_list<std::size_t> lengths)
{
    std::string chunks;
    std::size_t at = 0;
    for (std::size_t length : lengths) {
        chunks += chunk("IDAT", data.substr(at, length));
        at += length;
    }
    return chunks + chunk("IDAT", data.substr(at));
}

// Animations of a 4 x 3 gray canvas: the default image the first frame, or
// apart; a frame of a sub-rectangle in two fdAT chunks, one of no data.
std::vector<std::pair<std::string, std::string>> animation_seeds()
{
    const std::string header = ihdr(4, 3, 8, 0);
    const std::string image = chunk("IDAT", compressed(rows(3, 4, 'a')));
    const std::string part = compressed(rows(2, 2, 'p'));
    const std::string actl2 = chunk("acTL", be32(2) + be32(0));
    return {
        {"animation", SIGNATURE + header + actl2 + fctl(0, 4, 3, 0, 0) + image +
                          fctl(1, 2, 2, 1, 1) + fdat(2, part.substr(0, 6)) +
                          fdat(3, part.substr(6)) + fdat(4, "") + IEND},
        {"animation_apart", SIGNATURE + header + actl2 + image + fctl(0, 2, 2, 2, 1) +
                                fdat(1, part) + fctl(2, 4, 3, 0, 0) +
                                fdat(3, compressed(rows(3, 4, 'z'))) + IEND},
        {"animation_interlaced",
         SIGNATURE + ihdr(2, 2, 16, 6, 1) + chunk("acTL", be32(1) + be32(1)) +
             chunk("IDAT", compressed(rows(1, 8, 'a') + rows(1, 8, 'b') + rows(1, 16, 'c'))) +
             fctl(0, 1, 2, 1, 0) + fdat(1, compressed(rows(1, 8, 'd') + rows(1, 8, 'e'))) + IEND},
        {"animation_out_of_order", SIGNATURE + header + fdat(0, part) + actl2 + image +
                                       fctl(2, 5, 3, 0, 0) + fctl(1, 0, 1, 0, 0) + fdat(5, "x") +
                                       chunk("acTL", "123") + IEND},
    };
}

std::vector<std::pair<std::string, std::string>> png_seeds()
{
    const std::string gray = gray_1x1();
    const std::string noise = compressed(noise_rows(80, 64));
    const std::string gray_data = compressed(rows(6, 5, 'g'));
    const std::string header = ihdr(1, 1, 8, 0);
    const std::string pixels = compressed(rows(1, 1, 'g'));
    const std::string idat = chunk("IDAT", pixels);
    std::vector<std::pair<std::string, std::string>> seeds = {
        {"gray_1x1", gray},
        {"rgb_text", rgb_with_text()},
        {"indexed_split_idat", indexed_split_idat()},
        // Of a 2 x 2 interlaced image, passes 1 and 6 hold a pixel each, pass 7 a row.
        {"interlaced",
         SIGNATURE + ihdr(2, 2, 16, 6, 1) +
             chunk("IDAT", compressed(rows(1, 8, 'a') + rows(1, 8, 'b') + rows(1, 16, 'c'))) +
             IEND},
        {"scrambled", scrambled(gray)},
        {"scrambled_rgb", scrambled(rgb_with_text())},
        {"scrambled_long_data",
         scrambled(SIGNATURE + ihdr(64, 80, 8, 0) + idat_chunks(noise, {3000}) + IEND)},
        {"scrambled_header_alone",
         scrambled(SIGNATURE + ihdr(1, 1, 8, 0) + idat_chunks("\x78\x9c", {1}) + IEND)},
        {"scrambled_short_first_idat",
         scrambled(SIGNATURE + ihdr(5, 6, 8, 0) + idat_chunks(gray_data, {1, 0, 2}) + IEND)},
        {"animation", animation()},
        {"scrambled_animation", scrambled_in_form(animation(), 'F')},
        {"scrambled_animation_old_form", scrambled(animation())},
        {"scrambled_not_zlib",
         scrambled_in_form(SIGNATURE + header + chunk("IDAT", "abcd") + IEND, 'U')},
        {"scrambled_animation_not_zlib",
         scrambled_in_form(SIGNATURE + header + chunk("IDAT", "abcd") +
                               chunk("fdAT", be32(1) + "frame") + IEND,
                           'B')},
        {"marker_other_key_value",
         SIGNATURE + header + chunk("KvRL", "U\1\2\3") + chunk("IDAT", "abcd") + IEND},
        {"fdat_first", SIGNATURE + chunk("fdAT", be32(0) + "data") + header + IEND},
        {"signature_only", SIGNATURE},
        {"not_png", "GIF89a\1\0\1\0"},
        {"iend_first", SIGNATURE + IEND + header},
        {"iend_second", SIGNATURE + header + IEND},
        {"marker_second_wrong",
         SIGNATURE + header + chunk_with(10, "KvRL", "junkjunk", 0) + idat + IEND},
        {"marker_third", SIGNATURE + header + idat + chunk("KvRL", "mac?") + IEND},
        {"marker_twice", SIGNATURE + header + chunk("KvRL", "mac?") + chunk("KvRL", "mac?") + IEND},
        {"lower_case_ihdr", SIGNATURE + chunk("ihdr", header.substr(8, 13)) + IEND},
        {"ihdr_length_12", SIGNATURE + chunk("IHDR", header.substr(8, 12)) + IEND},
        {"gama_first", SIGNATURE + chunk("gAMA", be32(45455)) + header + IEND},
        {"negative_length", SIGNATURE + header + chunk_with(0x80000000, "tEXt", "abc", 0) + IEND},
        {"negative_idat", SIGNATURE + header + chunk_with(0xFFFFFFFF, "IDAT", "abcdefgh", 0)},
        {"past_the_end", SIGNATURE + header + chunk_with(0x7FFFFFFF, "IDAT", "abcdefgh", 0)},
        {"seven_digits", SIGNATURE + header + chunk_with(1234567, "zTXt", "z", 0)},
        {"wrong_idat_crc", SIGNATURE + header + chunk_with(5, "IDAT", "12345", 0xDEADBEEF) + IEND},
        {"empty_idat", SIGNATURE + header + chunk("IDAT", "") + IEND},
        {"after_iend", gray + "trailing bytes" + IEND},
        {"terminal_type",
         SIGNATURE + header + chunk("\x1b[2J", "") + chunk(std::string("a\0b\x7f", 4), "") + IEND},
        {"width_top_bit", SIGNATURE + ihdr(0x80000000, 0xFFFFFFFF, 1, 255) + IEND},
        {"big_idat", SIGNATURE + header + chunk("IDAT", std::string(65536 + 7, 'x')) + IEND},
        // What the check of the image data looks for.
        {"filter_type_5", SIGNATURE + ihdr(2, 2, 8, 0) +
                              chunk("IDAT", compressed(std::string("\0ab\5cd", 6))) + IEND},
        {"data_too_long", SIGNATURE + header + chunk("IDAT", compressed(rows(2, 1, 'g'))) + IEND},
        {"data_too_short", SIGNATURE + ihdr(1, 2, 8, 0) + idat + IEND},
        {"data_after_stream",
         SIGNATURE + header + chunk("IDAT", compressed(rows(1, 1, 'g')) + "x") + IEND},
        {"idat_interrupted", SIGNATURE + header + chunk("IDAT", pixels.substr(0, 4)) +
                                 chunk("tEXt", std::string("a\0b", 3)) +
                                 chunk("IDAT", pixels.substr(4)) + IEND},
        {"plte_in_gray", SIGNATURE + header + chunk("PLTE", "abc") + idat + IEND},
        {"no_idat", SIGNATURE + header + IEND},
        // What the rules for ancillary chunks look at: every type they know,
        // valid, out of place, repeated, of a wrong length, with a text stream
        // whole and cut.
        {"ancillary_valid",
         SIGNATURE + ihdr(1, 1, 2, 3) + chunk("gAMA", be32(45455)) +
             chunk("cHRM", std::string(32, '\1')) + chunk("sRGB", std::string(1, '\0')) +
             chunk("sBIT", "\2\2\2") + chunk("cICP", std::string("\1\x0d\0\1", 4)) +
             chunk("mDCV", std::string(24, '\1')) + chunk("cLLI", std::string(8, '\1')) +
             chunk("PLTE", std::string(12, 'p')) + chunk("bKGD", std::string(1, '\3')) +
             chunk("tRNS", "\1\2") + chunk("hIST", std::string(8, '\0')) +
             chunk("pHYs", std::string(9, '\1')) +
             chunk("sPLT", std::string("p\0\x08", 3) + std::string(6, 'e')) +
             chunk("tIME", std::string("\x07\xea\x0c\x19\x13\x1e\0", 7)) +
             chunk("zTXt", std::string("k\0\0", 3) + compressed("some text")) +
             chunk("iTXt", std::string("k\0\1\0en\0t\0", 9) + compressed("more text")) +
             chunk("IDAT", compressed(std::string("\0\0", 2))) +
             chunk("iTXt", std::string("k\0\0\0\0\0plain", 11)) +
             chunk("eXIf", std::string("MM\0\x2a\0\0\0\x08", 8)) + IEND},
        {"ancillary_broken",
         SIGNATURE + ihdr(1, 1, 8, 2) + chunk("gAMA", be32(45455)) + chunk("gAMA", be32(1)) +
             chunk("bKGD", "\1") + chunk("tRNS", std::string(6, '\0')) +
             chunk("iCCP", std::string("icc\0\0", 5) + compressed(std::string(132, 'i'))) +
             chunk("sPLT", std::string("p\0\x10", 3) + std::string(7, 'e')) +
             chunk("zTXt", std::string("k\0\0", 3) + compressed("some text").substr(0, 6)) +
             chunk("PLTE", "abc") + chunk("cHRM", std::string(32, '\1')) + idat +
             chunk("pHYs", std::string(9, '\1')) + chunk("tIME", std::string(7, '\0')) +
             chunk("iTXt", std::string("k\0\2\0", 4)) + IEND},
    };
    for (int color : {1, 5, 7, 8})
        seeds.emplace_back("color_" + std::to_string(color), stream_of(ihdr(5, 5, 8, color)));
    for (const auto& seed : animation_seeds())
        seeds.push_back(seed);
    // Cut at the edges that matter: inside the signature, the first length,
    // the type, the header data, its CRC, the marker's place, an IDAT and IEND.
    for (std::size_t cut : {0, 3, 8, 10, 14, 20, 29, 33, 37, 41, 45}) {
        if (cut < gray.size())
            seeds.emplace_back("gray_cut_" + std::to_string(cut), gray.substr(0, cut));
    }
    for (std::size_t cut : {1, 4, 8, 11})
        seeds.emplace_back("gray_cut_end_" + std::to_string(cut),
                           gray.substr(0, gray.size() - cut));
    const std::string scrambled_gray = scrambled(gray);
    for (std::size_t cut : {34, 41, 48, 50})
        seeds.emplace_back("scrambled_cut_" + std::to_string(cut), scrambled_gray.substr(0, cut));
    return seeds;
}

// zlib streams for the inflaters: of text and of noise, stored and
// compressed, whole, cut and with bytes after them.
std::vector<std::pair<std::string, std::string>> stream_seeds()
{
    std::vector<std::pair<std::string, std::string>> seeds;
    for (int level : {0, 1, 6, 9}) {
        std::string raw = rows(20, 60, 'q') + noise_rows(4, 100);
        std::string out(compressBound(static_cast<uLong>(raw.size())), '\0');
        auto size = static_cast<uLongf>(out.size());
        compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  level);
        out.resize(size);
        std::string name = "level_" + std::to_string(level);
        seeds.emplace_back(name, out);
        seeds.emplace_back(name + "_cut", out.substr(0, out.size() / 2));
        seeds.emplace_back(name + "_tail", out + "xyz");
    }
    seeds.emplace_back("empty", compressed(""));
    seeds.emplace_back("small_window",
                       std::string("\x08\x1d", 2) + compressed("abcabcabc").substr(2));
    return seeds;
}

std::vector<std::pair<std::string, std::string>> text_seeds()
{
    // Latin-1 and code page 850 Italian, every byte above 0x7F, and the
    // characters that entities and escapes are made of.
    std::string high;
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        high += static_cast<char>(byte);
    return {
        {"latin1", "perch\xe9 \xe8 cos\xec: citt\xe0, virt\xf9, per\xf2 \xa3 \xa7 \xb0 \xe7\n"},
        {"cp850", "perch\x82 \x8a cos\x8d: citt\x85, virt\x97, per\x95 \x9c \xf5 \xf8 \x87\n"},
        {"high", high},
        {"markup", "a & b < c > d \"e\" 'f' @`a @'e\r\n"},
        {"long", std::string(200, 'x') + "\x85\xe0" + std::string(70, '&')},
        {"utf8", "\xef\xbb\xbf\xc3\x88 perch\xc3\xa9 \xc3\xa8 cos\xc3\xac: citt\xc3\xa0 \xc2\xa3 "
                 "\xc2\xa7 \xc2\xb0 \xc3\x87 l\xe2\x80\x99"
                 "acqua \xe2\x94\x80 \xf0\x9f\x98\x80 &\n"},
        {"malformed", "\xc0\x80\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\xef\xbb\xbf\x80\xe2\x82"
                      "A\xc3\xc3\xa0\xc3"},
    };
}

std::vector<std::pair<std::string, std::string>> argument_seeds()
{
    using namespace std::string_literals;
    return {
        {"help", "-h"},
        {"long_help", "--help"},
        {"bundle", "-ab\0-v"s},
        {"file_then_flags", "name.png\0-a\0--beta\0other"s},
        {"unknown", "-x\0--gamma\0--\0-"s},
        {"empty_words", "\0\0-\0name"s},
        {"stop_late", "-ab\0--alpha\0file\0--version\0-h"s},
    };
}

int write_seeds(const std::filesystem::path& directory, const std::string& prefix,
                const std::vector<std::pair<std::string, std::string>>& seeds,
                const std::string& suffix = "")
{
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        return -1;
    for (const auto& [name, bytes] : seeds) {
        std::filesystem::path path = directory / (name + suffix);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return -1;
        std::fwrite(prefix.data(), 1, prefix.size(), file);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        if (std::fclose(file) != 0)
            return -1;
    }
    return 0;
}

// The PNG targets read their first byte as a choice (the key; the listing
// and the check): every stream goes in with each of the `choices` values.
int write_choices(const std::filesystem::path& directory,
                  const std::vector<std::pair<std::string, std::string>>& seeds, int choices)
{
    for (int choice = 0; choice < choices; ++choice) {
        if (write_seeds(directory, std::string(1, static_cast<char>(choice)), seeds,
                        choice == 0 ? "" : "_" + std::to_string(choice)) != 0)
            return -1;
    }
    return 0;
}

}  // namespace

// cppcheck-suppress constParameter ; the language fixes the type of main's parameters
int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: make_fuzz_seeds DIRECTORY\n", stderr);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::vector<std::pair<std::string, std::string>> texts;
    // accent_fuzz: a mode byte (5-9: with -u) and a split byte in front of
    // the text; for -u also reads of a byte at a time (split byte 128).
    for (int mode = 0; mode < 10; ++mode) {
        for (const auto& [name, text] : text_seeds()) {
            std::string seed{static_cast<char>(mode), static_cast<char>(text.size() / 2 % 128)};
            seed += text;
            texts.emplace_back(name + "_" + std::to_string(mode), seed);
            if (mode >= 5) {
                seed[1] = static_cast<char>(128);
                texts.emplace_back(name + "_" + std::to_string(mode) + "_bytewise", seed);
            }
        }
    }
    if (write_seeds(root / "accent_fuzz", "", texts) != 0 ||
        write_seeds(root / "options_fuzz", "", argument_seeds()) != 0 ||
        write_choices(root / "lumvex_fuzz", png_seeds(), 4) != 0 ||
        write_seeds(root / "inflate_fuzz", std::string("\x00\xff", 2), stream_seeds()) != 0 ||
        write_seeds(root / "inflate_fuzz", std::string("\x07\x01", 2), stream_seeds(), "_7") != 0 ||
        write_seeds(root / "inflate_fuzz", std::string("\xc8\x80", 2), stream_seeds(), "_whole") !=
            0 ||
        write_choices(root / "kavrel_fuzz", png_seeds(), 2) != 0) {
        std::perror("make_fuzz_seeds");
        return 1;
    }
    return 0;
}
