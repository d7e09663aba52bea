/*
 * Holds the chunk CRC to three references: known values, zlib's crc32 and the table's
 * byte-at-a-time step. The first two tests pin that step to known values, and the last uses it as
 * the reference for the block forms. Random data comes from fixed seeds, so a failure can be
 * repeated, and the 512-bit fold is called directly only where the processor has its instructions.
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
    // Seven shifts bring 128 down to 1, whose low bit pulls in the polynomial on the eighth.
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
    // These inputs stay below the folds' 64 bytes: "123456789" takes one eight-byte step and one
    // single byte. With no bytes, the start value is just complemented to 0.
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

    for (std::size_t length : {0u,  1u,  7u,  8u,   9u,   15u,  16u,  17u,   63u,   64u,
                               65u, 79u, 80u, 127u, 128u, 129u, 191u, 1000u, 4096u, 4109u}) {
        // Start at an odd offset as well, and carry the CRC across a split.
        for (std::size_t offset : {0u, 3u}) {
            // Skips just length 4109 at offset 3, which would end at 4112, past the data.
            if (offset + length > data.size())
                continue;
            auto piece = all.subspan(offset, length);
            auto expected =
                static_cast<std::uint32_t>(crc32(0, piece.data(), static_cast<uInt>(piece.size())));
            // Length 1000 splits into 333 and 667 bytes; lengths below 3 leave the first part
            // empty, which must return the register unchanged.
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

// Every form against the byte-at-a-time table, at every length up to past
// several steps of the widest fold and from every alignment of a 64-byte
// line: where the folds' steps, their tails of 64 and 16 bytes and the
// portable form's last bytes meet.
TEST(Crc32, EveryFormMatchesTheTableAtEveryLengthAndAlignment)
{
    std::mt19937 random(777);
    std::vector<std::uint8_t> data(2048 + 64);
    for (std::uint8_t& byte : data)
        byte = static_cast<std::uint8_t>(random());
    auto bytewise = [](std::span<const std::uint8_t> bytes) {
        // A register other than the usual start, compared without crc_finish, checks that each
        // form continues from the state it is given.
        std::uint32_t crc = 0x12345678;
        for (std::uint8_t byte : bytes)
            crc = crc_add_byte(crc, byte);
        return crc;
    };
    using Add = std::uint32_t (*)(std::uint32_t, std::span<const std::uint8_t>);
    std::vector<std::pair<const char*, Add>> forms = {{"dispatched", crc_add_block},
                                                      {"portable", crc_add_block_portable}};
#if defined(__x86_64__)
    forms.emplace_back("128-bit fold", crc_add_block_narrow);
#endif
    for (std::size_t offset = 0; offset < 64; offset += offset < 8 ? 1 : 7) {
        // Lengths go one by one to 300, then by 61 to 2008; from the last offset, 57, that ends at
        // 2065, within the 2112 bytes.
        for (std::size_t length = 0; length <= 2048; length += length < 300 ? 1 : 61) {
            auto piece = std::span<const std::uint8_t>(data).subspan(offset, length);
            const std::uint32_t expected = bytewise(piece);
            for (const auto& [name, add] : forms)
                ASSERT_EQ(add(0x12345678, piece), expected)
                    << name << ", " << length << " bytes at " << offset;
#if defined(__x86_64__)
            if (!has_wide_carryless_multiply())
                continue;
            for (int registers : {1, 2, 4}) {
                // The wide fold takes whole 16-byte lanes and at least 64 bytes per register:
                // length 200 folds 192 bytes in 1 or 2 registers, leaves 8 to the portable form,
                // and is skipped for 4 registers, which need 256.
                std::size_t folded = length & ~std::size_t{15};
                if (folded < std::size_t{64} * static_cast<std::size_t>(registers))
                    continue;
                std::uint32_t crc = crc_fold_wide(registers, 0x12345678, piece.data(), folded);
                crc = crc_add_block_portable(crc, piece.subspan(folded));
                ASSERT_EQ(crc, expected) << "512-bit fold in " << registers << " registers, "
                                         << length << " bytes at " << offset;
            }
#endif
        }
    }
}

}  // namespace
