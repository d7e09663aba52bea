#include "scrambler/key_check.h"

#include "png/stream.h"
#include "png/zlib_header.h"
#include "tests/png_fixture.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// `count` rows of `width` bytes, each behind filter type `filter`: random
// bytes below `noise`, or with `noise` 0 a pattern. zlib stores random bytes
// of any value as they are, and compresses the others.
std::string rows(std::size_t count, std::size_t width, std::uint8_t filter, unsigned noise)
{
    std::mt19937 generator(5);
    std::string raw;
    for (std::size_t y = 0; y < count; ++y) {
        raw += static_cast<char>(filter);
        for (std::size_t x = 0; x < width; ++x)
            raw += static_cast<char>(noise == 0 ? x + y : generator() % noise);
    }
    return raw;
}

constexpr unsigned STORED_BLOCK = 0;
constexpr unsigned DYNAMIC_BLOCK = 2;

unsigned first_block_type(const std::string& stream)
{
    return (static_cast<unsigned char>(stream[2]) >> 1) & 3u;
}

std::span<const std::uint8_t> bytes_of(const std::string& data)
{
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

enum class File { CUT_SHORT, WHOLE };

// The verdict on `data` handed over in pieces of `piece` bytes (0: all at
// once), the image data of a file cut short or of a whole one. The pieces
// are blocks of one chunk, unless `chunks` makes each of the first `chunks`
// bytes' pieces a chunk of its own, whose first byte takes key byte 0.
bool mismatch_of(const std::string& data, std::size_t piece = 0, File file = File::CUT_SHORT,
                 std::size_t chunks = 0)
{
    KeyCheck check;
    check.start();
    const std::span<const std::uint8_t> all = bytes_of(data);
    if (piece == 0)
        piece = data.size() + 1;
    std::size_t chunk_start = 0;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        if (at < chunks)
            chunk_start = at;
        check.add(all.subspan(at, std::min(piece, data.size() - at)), (at - chunk_start) % 4);
    }
    if (file == File::WHOLE)
        check.finish();
    return check.mismatch();
}

TEST(KeyCheck, FindsAMismatchOnlyOnEvidence)
{
    const std::string small = compressed(rows(20, 30, 1, 0));
    const std::string large_stored = compressed(rows(100, 200, 0, 256));
    const std::string large_packed = compressed(rows(3000, 90, 2, 16));
    ASSERT_LT(small.size(), 200u);
    ASSERT_GT(large_stored.size(), 2 * KEY_CHECK_BYTES);
    ASSERT_GT(large_packed.size(), 2 * KEY_CHECK_BYTES);
    ASSERT_EQ(first_block_type(small), DYNAMIC_BLOCK);
    ASSERT_EQ(first_block_type(large_stored), STORED_BLOCK);
    ASSERT_EQ(first_block_type(large_packed), DYNAMIC_BLOCK);
    auto changed = [](std::string bytes, std::size_t at, unsigned flip) {
        bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ flip);
        return bytes;
    };
    const struct {
        const char* name;
        std::string data;
        bool mismatch;
    } cases[] = {
        {"a small stream", small, false},
        {"stored blocks", large_stored, false},
        {"compressed blocks", large_packed, false},
        {"filter type 4", compressed(rows(2, 3, 4, 0)), false},
        {"filter type 5", compressed(rows(2, 3, 5, 0)), true},
        {"no image data", "", false},
        {"one byte that can begin a header", "\x78", false},
        {"one byte with another method", "\x79", true},
        {"one byte with a window over 32 KiB", "\x88", true},
        {"a header alone", "\x78\x9C", false},
        {"a header alone, its check bits wrong", "\x78\x9D", true},
        {"a header alone, with a preset dictionary", "\x78\xBB", true},
        {"check bits wrong", changed(small, 1, 0x01), true},
        {"a preset dictionary", std::string("\x78\xBB\0\0\0\1\x03\0", 8), true},
        {"a block type that does not exist", changed(small, 2, 0x02), true},
        {"the first block's type changed", changed(small, 2, 0x06), true},
        {"a stored length and its complement apart", changed(large_stored, 3, 0x01), true},
        {"a code length wrong", changed(large_packed, 3, 0x10), true},
        {"the Adler-32 wrong", changed(small, small.size() - 1, 0x01), true},
        // Past the bytes looked at, nothing is seen.
        {"stored lengths apart after the start", changed(large_stored, KEY_CHECK_BYTES + 100, 0xFF),
         false},
        {"the Adler-32 of a long stream wrong",
         changed(large_packed, large_packed.size() - 1, 0x01), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mismatch_of(c.data), c.mismatch) << c.name;
        // However the bytes are handed over: one at a time, as from
        // one-byte IDAT chunks, or in pieces that split the header.
        for (std::size_t piece : {1, 3, 1000})
            EXPECT_EQ(mismatch_of(c.data, piece), c.mismatch) << c.name << ", pieces of " << piece;
    }
}

// In a file cut short, image data cut short is what the file held; in a
// whole file, short image data must be a whole stream. Long image data is
// not looked at to its end.
TEST(KeyCheck, ImageDataThatStopsShortOfItsEnd)
{
    const std::string short_data = compressed(rows(8, 12, 0, 0));
    for (std::size_t cut = 0; cut <= short_data.size(); ++cut) {
        const std::string data = short_data.substr(0, cut);
        EXPECT_FALSE(mismatch_of(data)) << cut;
        const bool whole_stream = cut == 0 || cut == short_data.size();
        EXPECT_EQ(mismatch_of(data, 0, File::WHOLE), !whole_stream) << cut;
        EXPECT_EQ(mismatch_of(data, 5, File::WHOLE), !whole_stream) << cut;
    }
    const std::string long_data = compressed(rows(100, 200, 0, 256));
    for (std::size_t cut : {KEY_CHECK_BYTES - 1, KEY_CHECK_BYTES, long_data.size() - 1}) {
        const std::string data = long_data.substr(0, cut);
        EXPECT_EQ(mismatch_of(data, 0, File::WHOLE), cut < KEY_CHECK_BYTES) << cut;
    }
}

// The key starts again at its byte 0 in every chunk: where the first
// KEY_CHECK_BYTES come in chunks too short to try every key byte on enough of
// them, the stream is looked at to its end, so that a key wrong in a byte
// they never tried is still seen.
TEST(KeyCheck, ChunksOfAFewBytesAreLookedAtToTheEndOfTheStream)
{
    const std::string data = compressed(rows(3000, 90, 2, 16));
    ASSERT_GT(data.size(), 3 * KEY_CHECK_BYTES);
    std::string damaged = data;
    damaged[2 * KEY_CHECK_BYTES] = static_cast<char>(damaged[2 * KEY_CHECK_BYTES] ^ 0x5E);
    const struct {
        const char* name;
        std::size_t piece;  // the first KEY_CHECK_BYTES come in chunks of this size
        bool to_the_end;    // the damage past them is seen
    } cases[] = {
        {"chunks of 1 byte: key byte 0 alone", 1, true},
        {"chunks of 2 bytes: key bytes 0 and 1", 2, true},
        {"chunks of 3 bytes: no key byte 3", 3, true},
        {"chunks of 4 bytes: every key byte", 4, false},
        {"chunks of 7 bytes: key byte 3 on 1 byte of 7", 7, false},
        {"chunks of 64 bytes", 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(mismatch_of(data, c.piece, File::WHOLE, KEY_CHECK_BYTES));
        EXPECT_FALSE(
            mismatch_of(data.substr(0, data.size() / 2), c.piece, File::WHOLE, KEY_CHECK_BYTES));
        EXPECT_EQ(mismatch_of(damaged, c.piece, File::WHOLE, KEY_CHECK_BYTES), c.to_the_end);
    }
}

TEST(KeyCheck, LooksOnlyAtDataAfterStartAndUntilTheVerdict)
{
    const std::string image = compressed(rows(4, 4, 0, 0));
    const std::string garbage("\x79\x00\xFF\xFF", 4);
    KeyCheck scrambling;
    scrambling.add(bytes_of(garbage), 0);
    EXPECT_FALSE(scrambling.mismatch());

    KeyCheck restoring;
    restoring.start();
    restoring.add(bytes_of(image), 0);
    restoring.add(bytes_of(garbage), 0);  // after the end of the stream
    EXPECT_FALSE(restoring.mismatch());

    KeyCheck refused;
    refused.start();
    refused.add(bytes_of(garbage), 0);
    refused.start();
    refused.add(bytes_of(image), 0);
    EXPECT_TRUE(refused.mismatch());
}

// The check value as a function of the four key bytes, one 32-bit number.
std::uint32_t value_of(std::uint32_t key)
{
    std::array<std::uint8_t, 4> bytes{};
    put_u32_be_at(bytes.data(), key);
    return key_check_value(bytes);
}

// zlib's CRC is the reference: the top 24 bits of the CRC-32 of the four bytes.
TEST(KeyCheckValue, IsTheTopBitsOfTheKeysCrc)
{
    for (std::uint32_t key : {0x00000000u, 0xA73C5ED1u, 0x0123ABCDu, 0xFFFFFFFFu}) {
        const std::string bytes = be32(key);
        const auto expected = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), 4) >> 8);
        EXPECT_EQ(value_of(key), expected);
    }
}

// The CRC is affine in the key: value(k ^ d) = value(k) ^ value(d) ^ value(0).
// So the keys that share k's value are k ^ d for d in the kernel of
// d -> value(d) ^ value(0), found here by elimination over GF(2); it has 256
// elements, so exactly 255 other keys share any key's value. None of them
// differs from the key in fewer than three bytes, and none leaves any of the
// 32 zlib headers that PNG allows a header that fits: with a marker that
// carries the value and image data that is judged too, no wrong key passes.
TEST(KeyCheckValue, TheKeysThatShareAValueDifferInThreeBytesAndBreakTheHeader)
{
    const std::uint32_t zero = value_of(0);
    // Rows of (image, combination of key bits), reduced one pivot bit at a time.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> equations;
    equations.reserve(32);
    for (int bit = 0; bit < 32; ++bit)
        equations.emplace_back(value_of(1u << bit) ^ zero, 1u << bit);
    std::vector<std::uint32_t> kernel_basis;
    for (int pivot = 23; pivot >= 0; --pivot) {
        auto found = std::find_if(equations.begin(), equations.end(),
                                  [&](const auto& row) { return (row.first >> pivot & 1) != 0; });
        if (found == equations.end())
            continue;
        const auto chosen = *found;
        equations.erase(found);
        for (auto& row : equations) {
            if ((row.first >> pivot & 1) != 0) {
                row.first ^= chosen.first;
                row.second ^= chosen.second;
            }
        }
    }
    for (const auto& row : equations) {
        ASSERT_EQ(row.first, 0u);
        kernel_basis.push_back(row.second);
    }
    ASSERT_EQ(kernel_basis.size(), 8u);

    std::mt19937 random(19);
    for (std::uint32_t combination = 1; combination < 256; ++combination) {
        std::uint32_t d = 0;
        for (int i = 0; i < 8; ++i)
            d ^= (combination >> i & 1) != 0 ? kernel_basis[i] : 0;
        const std::uint32_t key = static_cast<std::uint32_t>(random());
        EXPECT_EQ(value_of(key ^ d), value_of(key));
        int bytes_changed = 0;
        for (int shift = 0; shift < 32; shift += 8)
            bytes_changed += (d >> shift & 0xFF) != 0 ? 1 : 0;
        EXPECT_GE(bytes_changed, 3) << std::hex << d;
        for (unsigned cmf = 0; cmf < 256; ++cmf) {
            for (unsigned flg = 0; flg < 256; ++flg) {
                if (!zlib_header_fits(static_cast<std::uint8_t>(cmf),
                                      static_cast<std::uint8_t>(flg)))
                    continue;
                EXPECT_FALSE(zlib_header_fits(static_cast<std::uint8_t>(cmf ^ (d >> 24)),
                                              static_cast<std::uint8_t>(flg ^ (d >> 16 & 0xFF))))
                    << std::hex << d;
            }
        }
    }
}

}  // namespace
