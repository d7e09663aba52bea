// kavrel's key: chosen through KAVREL_KEY, checked before a restore replaces
// the file, and readable from a scrambled file alone, as the manual page says.
#include "tests/kavrel_fixture.h"
#include "tests/kavrel_runs.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------

// The environment that sets KAVREL_KEY to `key`; "" stands for the built-in key.
std::vector<std::string> key_setting(const std::string& key)
{
    if (key.empty())
        return {};
    return {"KAVREL_KEY=" + key};
}

TEST(KavrelKey, KeyFromTheEnvironmentScramblesAndRestores)
{
    ScratchDirectory scratch;
    const std::string image = write_png({.idat_size = 300});
    write_file(scratch / "pic.png", image);
    const Key key = {0x01, 0x23, 0xAB, 0xCD};
    ProcessResult first = run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=0123abCD"});
    EXPECT_EQ(first.status, 0);
    const std::string scrambled = read_file(scratch / "pic.png");
    const std::vector<ParsedChunk> before = parse_chunks(image);
    const std::vector<ParsedChunk> after = parse_chunks(scrambled);
    ASSERT_EQ(after.size(), before.size() + 1);
    for (std::size_t i = 1; i < before.size(); ++i) {
        if (before[i].type == "IDAT") {
            EXPECT_EQ(after[i + 1].data, with_key(before[i].data, key));
        }
    }
    EXPECT_EQ(run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=0123ABCD"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
}

// A key that differs in any of its bytes, the built-in one included, is
// refused before the file is touched; the right one then restores it.
TEST(KavrelKey, AnotherKeyIsRefusedAndTheFileKept)
{
    // clang-format off
    const ImageSpec specs[] = {
        // Noise, which zlib stores as it is; then images that it compresses.
        {.width = 40, .height = 30, .color_type = 2, .idat_size = 300},
        {.width = 64, .height = 48, .color_type = 0, .idat_size = 500, .smooth = true},
        {.width = 30, .height = 30, .bit_depth = 4, .color_type = 3, .interlace = 1,
         .smooth = true},
        {.width = 20, .height = 20, .bit_depth = 16, .color_type = 6, .idat_size = 1024,
         .smooth = true},
    };
    // clang-format on
    const struct {
        std::string scrambled_with;  // "" for the built-in key
        std::string restored_with;
    } keys[] = {
        {"0123abcd", ""},         {"", "0123abcd"},
        {"0123abcd", "0023abcd"},  // key byte 0 alone differs
        {"0123abcd", "0133abcd"},  // key byte 1 alone
        {"0123abcd", "0123aacd"},  // key byte 2 alone
        {"0123abcd", "0123abcc"},  // key byte 3 alone
        {"0123abcd", "012389ef"},  // key bytes 2 and 3
    };
    ScratchDirectory scratch;
    for (const ImageSpec& wanted : specs) {
        const std::string original = write_png(wanted);
        for (const auto& k : keys) {
            SCOPED_TRACE("color type " + std::to_string(wanted.color_type) + ", scrambled with \"" +
                         k.scrambled_with + "\", restored with \"" + k.restored_with + "\"");
            write_file(scratch / "pic.png", original);
            ASSERT_EQ(run_kavrel({"pic.png"}, scratch.path(), key_setting(k.scrambled_with)).status,
                      0);
            const std::string scrambled = read_file(scratch / "pic.png");
            ProcessResult refused =
                run_kavrel({"pic.png"}, scratch.path(), key_setting(k.restored_with));
            EXPECT_EQ(refused.status, 255);
            EXPECT_EQ(refused.output,
                      "Reading file pic.png\n" + progress_of(scrambled) + KEY_MISMATCH);
            EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled));
            EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
            EXPECT_EQ(run_kavrel({"pic.png"}, scratch.path(), key_setting(k.scrambled_with)).status,
                      0);
            EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), original));
        }
    }
}

// The image data is one stream across its IDAT chunks, while the key starts
// afresh in each: an empty or a one-byte first chunk is judged with the rest,
// and a key wrong only in bytes that the first chunks never take (chunks of 2
// bytes take key bytes 0 and 1 alone) is refused all the same.
TEST(KavrelKey, ShortFirstIdatChunksAreJudgedWithTheRest)
{
    // The header and the joined image data of a real image.
    auto parts_of = [](const std::string& made) {
        std::pair<std::string, std::string> parts;
        for (const ParsedChunk& parsed : parse_chunks(made)) {
            if (parsed.type == "IHDR")
                parts.first = chunk("IHDR", parsed.data);
            if (parsed.type == "IDAT")
                parts.second += parsed.data;
        }
        return parts;
    };
    const auto small =
        parts_of(write_png({.width = 30, .height = 20, .color_type = 0, .smooth = true}));
    const auto large =
        parts_of(write_png({.width = 300, .height = 200, .color_type = 0, .smooth = true}));
    ASSERT_GT(small.second.size(), 20u);
    ASSERT_GT(large.second.size(), 3u * 4096);
    // The image with its data cut into IDAT chunks of these lengths, the rest in one more.
    auto image_with = [](const std::pair<std::string, std::string>& parts,
                         const std::vector<std::size_t>& lengths) {
        std::string image = PNG_SIGNATURE_BYTES + parts.first;
        std::size_t at = 0;
        for (std::size_t length : lengths) {
            image += chunk("IDAT", parts.second.substr(at, length));
            at += length;
        }
        image += chunk("IDAT", parts.second.substr(at));
        image += IEND;
        return image;
    };
    const struct {
        const char* name;
        std::string image;
        std::string wrong_key;  // "" for the built-in one
    } cases[] = {
        {"an empty first IDAT chunk", image_with(small, {0}), ""},
        {"a first IDAT chunk of one byte", image_with(small, {1}), ""},
        {"IDAT chunks of 1, 0, 1, 2 and 3 bytes first", image_with(small, {1, 0, 1, 2, 3}), ""},
        {"the first 4 KiB in chunks of 2 bytes, a key wrong in bytes 2 and 3",
         image_with(large, std::vector<std::size_t>(2048, 2)), "01230000"},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& image = c.image;
        const DecodedPng decoded = decode_png(image);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        write_file(scratch / "pic.png", image);
        ASSERT_EQ(run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"}).status, 0);
        const std::string scrambled = read_file(scratch / "pic.png");
        ProcessResult refused = run_kavrel({"pic.png"}, scratch.path(), key_setting(c.wrong_key));
        EXPECT_EQ(refused.status, 255);
        EXPECT_EQ(refused.output, "Reading file pic.png\n" + progress_of(scrambled) + KEY_MISMATCH);
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled));
        EXPECT_EQ(run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"}).status, 0);
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
    }
}

// Image data that did not start as PNG image data does before it was ever
// scrambled (damaged, or never zlib): the marker says so and carries the
// key's check value, so the right key restores it without -f, and another
// key is refused.
TEST(KavrelKey, DamagedOriginalIsRestoredWithTheRightKeyAndRefusedWithAnother)
{
    const std::string real =
        write_png({.width = 30, .height = 20, .color_type = 0, .smooth = true});
    const std::string stream = compressed(std::string(2, '\0'));
    const struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"image data that never was zlib", PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", "abcd") +
                                               chunk("IDAT", random_bytes(300, 4)) + IEND},
        {"a stream that the file ends before",
         PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", stream.substr(0, stream.size() - 1)) + IEND},
        {"a short stream with a wrong Adler-32",
         PNG_SIGNATURE_BYTES + IHDR +
             chunk("IDAT",
                   stream.substr(0, stream.size() - 1) + static_cast<char>(stream.back() ^ 1)) +
             IEND},
        {"a first row of filter type 5",
         PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", compressed(std::string("\5\0", 2))) + IEND},
        {"a real image whose zlib header was damaged",
         with_damaged_image_data(real, [](std::string& data) { data[1] ^= 0x01; })},
        {"a real image whose deflate data was damaged early",
         with_damaged_image_data(real, [](std::string& data) { data[2] ^= 0x06; })},
        {"a real image with its image data cut to half",
         with_damaged_image_data(real, [](std::string& data) { data.resize(data.size() / 2); })},
    };
    const std::string wrong_keys[] = {"", "0023abcd", "0123abcc", "012389ef", "ffffffff"};
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& original = c.image;
        // libpng, too, would not show it.
        ASSERT_FALSE(decode_png(original).ok);
        write_file(scratch / "x.png", original);
        ProcessResult first = run_kavrel({"x.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.output, "Reading file x.png\n" + progress_of(original));
        const Key key = {0x01, 0x23, 0xAB, 0xCD};
        const std::string scrambled = read_file(scratch / "x.png");
        EXPECT_TRUE(same_bytes(scrambled, scrambled_form(original, unchecked_marker(key), key)));

        for (const std::string& wrong : wrong_keys) {
            SCOPED_TRACE("restored with \"" + wrong + "\"");
            ProcessResult refused = run_kavrel({"x.png"}, scratch.path(), key_setting(wrong));
            EXPECT_EQ(refused.status, 255);
            EXPECT_EQ(refused.output,
                      "Reading file x.png\n" + progress_of(scrambled) + KEY_VALUE_MISMATCH);
            EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), scrambled));
            EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"x.png"});
        }
        ProcessResult restored = run_kavrel({"x.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
        EXPECT_EQ(restored.status, 0);
        EXPECT_EQ(restored.output, "Reading file x.png\n" + progress_of(scrambled));
        EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), original));
    }

    // -f restores even with the wrong key, as the user asked: the data then
    // carries both keys.
    const std::string& original = cases[0].image;
    write_file(scratch / "x.png", original);
    ASSERT_EQ(run_kavrel({"x.png"}, scratch.path()).status, 0);
    ProcessResult forced = run_kavrel({"-f", "x.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
    EXPECT_EQ(forced.status, 0);
    const std::vector<ParsedChunk> before = parse_chunks(original);
    const std::vector<ParsedChunk> after = parse_chunks(read_file(scratch / "x.png"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[1].data,
              with_key(with_key(before[1].data, DEFAULT_KEY), {0x01, 0x23, 0xAB, 0xCD}));
}

// Files scrambled before the marker had other forms ("mac?", IDAT data alone)
// restore as they always did: byte for byte with the right key, frames that
// were never scrambled left as they are, and image data that does not fit
// the key only with -f.
TEST(KavrelKey, FilesScrambledTheOldWayRestoreAsBefore)
{
    const std::string real =
        write_png({.width = 40, .height = 30, .color_type = 2, .smooth = true});
    const std::vector<ParsedChunk> chunks = parse_chunks(real);
    // The same image with one more frame after it, in fdAT chunks: frames that
    // earlier versions left in the clear.
    std::string animation = PNG_SIGNATURE_BYTES + chunk("IHDR", chunks[0].data);
    animation += chunk("acTL", be32(2) + be32(0));
    animation += chunk("fcTL", be32(0) + chunks[0].data.substr(0, 8) + std::string(8, '\0') +
                                   std::string("\0\1\0\1\0\0", 6));
    std::string frame_data;
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type == "IDAT") {
            animation += chunk("IDAT", parsed.data);
            frame_data += parsed.data;
        }
    }
    animation += chunk("fcTL", be32(1) + chunks[0].data.substr(0, 8) + std::string(8, '\0') +
                                   std::string("\0\1\0\1\0\0", 6));
    animation += chunk("fdAT", be32(2) + frame_data.substr(0, 100));
    animation += chunk("fdAT", be32(3) + frame_data.substr(100));
    animation += IEND;
    const std::string hand_built = PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", "abcd") +
                                   chunk("IDAT", random_bytes(300, 4)) + IEND;

    const struct {
        const char* name;
        std::string original;
        bool needs_force;
    } cases[] = {
        {"a still image", real, false},
        {"an animation, its frames in the clear", animation, false},
        {"image data that never was zlib", hand_built, true},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old_form = scrambled_form(c.original, MARKER);
        write_file(scratch / "x.png", old_form);
        if (c.needs_force) {
            ProcessResult refused = run_kavrel({"x.png"}, scratch.path());
            EXPECT_EQ(refused.status, 255);
            EXPECT_EQ(refused.output,
                      "Reading file x.png\n" + progress_of(old_form) + KEY_MISMATCH);
            EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), old_form));
        } else {
            // A wrong key is still refused by the image data.
            ProcessResult refused = run_kavrel({"x.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
            EXPECT_EQ(refused.status, 255);
            EXPECT_EQ(refused.output,
                      "Reading file x.png\n" + progress_of(old_form) + KEY_MISMATCH);
        }
        ProcessResult restored =
            run_kavrel(c.needs_force ? std::vector<std::string>{"--force", "x.png"}
                                     : std::vector<std::string>{"x.png"},
                       scratch.path());
        EXPECT_EQ(restored.status, 0);
        EXPECT_EQ(restored.output, "Reading file x.png\n" + progress_of(old_form));
        EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), c.original));
    }
}

TEST(KavrelKey, MalformedKeyOpensNothing)
{
    ScratchDirectory scratch;
    const std::string image = write_png({});
    write_file(scratch / "pic.png", image);
    for (const char* setting : {"", "0123456", "012345678", "0123456g", "0x123456", " 1234567"}) {
        ProcessResult result =
            run_kavrel({"pic.png"}, scratch.path(), {std::string("KAVREL_KEY=") + setting});
        EXPECT_EQ(result.status, 255) << '"' << setting << '"';
        EXPECT_EQ(result.output, "Key Error!\n") << '"' << setting << '"';
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
    }
}

// ---------------------------------------------------------------------------
// kavrel keeps viewers off an image; it keeps no secret. Its manual page and
// README say that the key can be read back from the scrambled file alone: if
// this ever stops working, they need another look.

std::string hex_of(const Key& key)
{
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", key[0], key[1], key[2], key[3]);
    return text;
}

// zlib's inflate, reset for every stream it is asked about.
class Inflater {
public:
    Inflater() { ok_ = inflateInit(&stream_) == Z_OK; }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Whether `size` bytes at `data` can begin PNG image data: zlib takes
    // them, and the first byte out, the filter type of the first row, is 0
    // to 4. With `whole`, also whether they are the whole stream, its
    // Adler-32 right.
    bool takes(std::uint8_t* data, std::size_t size, bool whole)
    {
        if (!ok_ || inflateReset(&stream_) != Z_OK)
            return false;
        stream_.next_in = data;
        stream_.avail_in = static_cast<uInt>(size);
        bool first = true;
        for (;;) {
            stream_.next_out = rows_.data();
            stream_.avail_out = static_cast<uInt>(rows_.size());
            int result = inflate(&stream_, Z_NO_FLUSH);
            if (first && stream_.avail_out < rows_.size()) {
                first = false;
                if (rows_[0] > 4)
                    return false;
            }
            if (result == Z_STREAM_END)
                return true;
            if (result != Z_OK)
                return !whole && result == Z_BUF_ERROR;
            if (stream_.avail_in == 0 && stream_.avail_out > 0)
                return !whole;
        }
    }

private:
    z_stream stream_ = {};
    bool ok_ = false;
    std::array<std::uint8_t, 65536> rows_ = {};
};

// The 32 pairs of bytes that PNG image data can begin with: deflate (method
// 8), a window of at most 32 KiB, no preset dictionary, check bits. Those of
// zlib's default level come first: most files are written at it.
std::vector<std::array<std::uint8_t, 2>> zlib_headers()
{
    std::vector<std::array<std::uint8_t, 2>> headers;
    for (int cmf = 0x78; cmf >= 0x08; cmf -= 0x10) {
        for (int flg = 0; flg < 256; ++flg) {
            if ((flg & 0x20) == 0 && (cmf * 256 + flg) % 31 == 0)
                headers.push_back({static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)});
        }
    }
    std::stable_partition(headers.begin(), headers.end(),
                          [](const std::array<std::uint8_t, 2>& h) { return h[1] >> 6 == 2; });
    return headers;
}

// The key of a scrambled file, found from that file alone, as KAVREL_KEY
// takes it; "" when none is found. Restored, the image data begins with one
// of the zlib headers, which gives key bytes 0 and 1. For each, of the 65536
// values of key bytes 2 and 3, one under which zlib takes the first 16 bytes
// is tried on the whole image data, and the first under which it all
// inflates is the key.
std::string recovered_key(const std::string& scrambled)
{
    // The image data, and the key byte that each of its bytes was combined
    // with: the key starts afresh in every IDAT chunk.
    const std::vector<ParsedChunk> chunks = parse_chunks(scrambled);
    std::vector<std::uint8_t> data;
    std::vector<std::size_t> key_index;
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type != "IDAT")
            continue;
        for (std::size_t i = 0; i < parsed.data.size(); ++i) {
            data.push_back(static_cast<std::uint8_t>(parsed.data[i]));
            key_index.push_back(i % 4);
        }
    }
    constexpr std::size_t PROBE = 16;
    auto first_idat = std::find_if(chunks.begin(), chunks.end(),
                                   [](const ParsedChunk& c) { return c.type == "IDAT"; });
    if (first_idat == chunks.end() || first_idat->data.size() < PROBE)
        return "";  // not met here: the test's images start with a longer chunk
    Inflater inflater;
    std::array<std::uint8_t, PROBE> probe;
    std::vector<std::uint8_t> restored(data.size());
    for (const auto& [cmf, flg] : zlib_headers()) {
        Key key = {static_cast<std::uint8_t>(data[0] ^ cmf),
                   static_cast<std::uint8_t>(data[1] ^ flg), 0, 0};
        for (unsigned rest = 0; rest < 65536; ++rest) {
            key[2] = static_cast<std::uint8_t>(rest >> 8);
            key[3] = static_cast<std::uint8_t>(rest);
            for (std::size_t i = 0; i < PROBE; ++i)
                probe[i] = data[i] ^ key[i % 4];
            if (!inflater.takes(probe.data(), probe.size(), false))
                continue;
            for (std::size_t i = 0; i < data.size(); ++i)
                restored[i] = data[i] ^ key[key_index[i]];
            if (inflater.takes(restored.data(), restored.size(), true))
                return hex_of(key);
        }
    }
    return "";
}

TEST(KavrelKey, AnyKeyIsReadBackFromTheScrambledFileAlone)
{
    // clang-format off
    const ImageSpec specs[] = {
        {.width = 48, .height = 32, .color_type = 0, .smooth = true},
        {.width = 40, .height = 30, .color_type = 2, .idat_size = 700},
        {.width = 50, .height = 20, .color_type = 3, .with_text = true, .smooth = true},
        {.width = 33, .height = 17, .color_type = 6, .interlace = 1, .smooth = true},
        {.width = 24, .height = 24, .bit_depth = 16, .color_type = 4, .idat_size = 512,
         .smooth = true},
        {.width = 64, .height = 64, .bit_depth = 1, .color_type = 0, .interlace = 1},
    };
    // clang-format on
    std::mt19937 random(2024);
    ScratchDirectory scratch;
    for (const ImageSpec& wanted : specs) {
        const std::string original = write_png(wanted);
        const DecodedPng pixels = decode_png(original);
        ASSERT_TRUE(pixels.ok) << pixels.error;
        for (int round = 0; round < 4; ++round) {
            Key key;
            for (std::uint8_t& byte : key)
                byte = static_cast<std::uint8_t>(random());
            const std::string setting = "KAVREL_KEY=" + hex_of(key);
            SCOPED_TRACE("color type " + std::to_string(wanted.color_type) + ", " + setting);
            write_file(scratch / "pic.png", original);
            ASSERT_EQ(run_kavrel({"pic.png"}, scratch.path(), {setting}).status, 0);

            const std::string found = recovered_key(read_file(scratch / "pic.png"));
            EXPECT_EQ(found, hex_of(key))
                << "the manual page and README say that the key can be read back from the "
                   "scrambled file: they need another look";
            EXPECT_EQ(run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=" + found}).status, 0);
            const std::string restored = read_file(scratch / "pic.png");
            EXPECT_TRUE(same_bytes(restored, original));
            const DecodedPng decoded = decode_png(restored);
            ASSERT_TRUE(decoded.ok) << decoded.error;
            EXPECT_EQ(decoded.pixels, pixels.pixels);
        }
    }
}

}  // namespace
