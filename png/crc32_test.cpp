/*
 * Checks the CRC code against fixed values and against zlib's crc32 as an independent reference.
 * Short strings go through the byte and block forms. Pseudo-random data then goes through both
 * block functions, whole and in two parts.
 */
#include "png/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace {

std::uint32_t crc_bytewise(std::string_view text)
{
    std::uint32_t crc = crc_start();
    for (char c : text)
        crc = crc_add_byte(crc, static_cast<std::uint8_t>(c));
    return crc_finish(crc);
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, TableHasThePublishedEntries)
{
    EXPECT_EQ(crc_table[0], 0u);
    EXPECT_EQ(crc_table[1], 0x77073096u);
    // Seven shifts bring the single bit of 128 down to bit 0, and the eighth replaces it with the
    // polynomial.
    EXPECT_EQ(crc_table[128], 0xEDB88320u);
    EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
}

TEST(Crc32, CheckValues)
{
    const struct {
        std::string_view bytes;
        std::uint32_t crc;
    } cases[] = {
        {"IEND", 0xAE426082},
        {"IDAT", 0x35AF061E},
        {"123456789", 0xCBF43926},
        {"", 0},
    };
    // These inputs are too short to fold; the nine digits take one eight-byte step and one single
    // byte.
    for (const auto& c : cases) {
        EXPECT_EQ(crc_bytewise(c.bytes), c.crc) << c.bytes;
        EXPECT_EQ(crc_finish(crc_add_block(crc_start(), bytes_of(c.bytes))), c.crc) << c.bytes;
    }
}

TEST(Crc32, BlockFormMatchesZlibAtEveryLengthAndSplit)
{
    std::mt19937 random(12345);
    std::vector<std::uint8_t> data(4096 + 13);
    for (std::uint8_t& byte : data)
        byte = static_cast<std::uint8_t>(random());
    std::span<const std::uint8_t> all(data);

    // The lengths sit around the steps of 8, 16 and 64 bytes: 79 can fold 64 and leave 15, while
    // 80 can fold completely.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 79u, 80u, 127u,
                               128u, 129u, 191u, 1000u, 4096u, 4109u}) {
        // Start at an odd offset as well, and carry the CRC across a split.
        for (std::size_t offset : {0u, 3u}) {
            // Skips just one case, 4109 bytes at offset 3.
            if (offset + length > data.size())
                continue;
            auto piece = all.subspan(offset, length);
            auto expected = static_cast<std::uint32_t>(
                crc32(0, piece.data(), static_cast<uInt>(piece.size())));
            // 128 splits into 42 and 86, so crc_add_block may hand the register from the portable
            // loop to the folding one.
            std::size_t split = length / 3;
            for (auto add : {crc_add_block, crc_add_block_portable}) {
                std::uint32_t crc = add(crc_start(), piece.first(split));
                crc = add(crc, piece.subspan(split));
                EXPECT_EQ(crc_finish(crc), expected) << length << " at " << offset;
                EXPECT_EQ(crc_finish(add(crc_start(), piece)), expected) << length;
            }
        }
    }
}

}  // namespace
