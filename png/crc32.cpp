#include "png/crc32.h"

#include <cstddef>

namespace {

// Slicing by eight: slice k, entry n, is the register after n and then k zero
// bytes, so eight table lookups advance the CRC by eight bytes.
using CrcSlices = std::array<CrcTable, 8>;

constexpr CrcSlices build_crc_slices()
{
    CrcSlices slices{};
    slices[0] = crc_table;
    for (std::size_t k = 1; k < slices.size(); ++k) {
        for (std::size_t n = 0; n < 256; ++n) {
            std::uint32_t previous = slices[k - 1][n];
            slices[k][n] = crc_table[previous & 0xFF] ^ (previous >> 8);
        }
    }
    return slices;
}

constexpr CrcSlices CRC_SLICES = build_crc_slices();

constexpr std::uint32_t load_le32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::uint32_t crc_add_block(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
    const std::uint8_t* next = bytes.data();
    std::size_t left = bytes.size();
    while (left >= 8) {
        std::uint32_t low = crc ^ load_le32(next);
        std::uint32_t high = load_le32(next + 4);
        crc = CRC_SLICES[7][low & 0xFF] ^ CRC_SLICES[6][(low >> 8) & 0xFF] ^
              CRC_SLICES[5][(low >> 16) & 0xFF] ^ CRC_SLICES[4][low >> 24] ^
              CRC_SLICES[3][high & 0xFF] ^ CRC_SLICES[2][(high >> 8) & 0xFF] ^
              CRC_SLICES[1][(high >> 16) & 0xFF] ^ CRC_SLICES[0][high >> 24];
        next += 8;
        left -= 8;
    }
    for (; left > 0; --left)
        crc = crc_add_byte(crc, *next++);
    return crc;
}
