// The PNG chunk CRC: CRC-32 of ISO 3309 / ITU-T V.42, bit-reflected, with the
// polynomial 0xEDB88320, started at all ones and complemented at the end. It
// covers a chunk's type and data, never its length field.
#pragma once

#include <array>
#include <cstdint>
#include <span>

using CrcTable = std::array<std::uint32_t, 256>;

// The byte-at-a-time table: entry n is the CRC register after shifting n
// through eight times. Built at compile time, so it is never seen unfilled.
constexpr CrcTable build_crc_table()
{
    CrcTable table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
    return table;
}

inline constexpr CrcTable crc_table = build_crc_table();

// A running CRC: start, add bytes (one at a time or a block at once), finish.
constexpr std::uint32_t crc_start()
{
    return 0xFFFFFFFFu;
}

constexpr std::uint32_t crc_add_byte(std::uint32_t crc, std::uint8_t byte)
{
    return crc_table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// The same as adding each byte in turn, at memory speed where the processor
// has carry-less multiplication, else eight bytes per step.
std::uint32_t crc_add_block(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The eight-bytes-per-step form on its own, for every processor.
std::uint32_t crc_add_block_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes);

constexpr std::uint32_t crc_finish(std::uint32_t crc)
{
    return ~crc;
}
