// The marker chunk that kavrel puts after the first chunk of a file it
// scrambles. Both PNG tools know it: kavrel writes and drops it, lumvex's
// check names a file that carries it as scrambled.
#pragma once

#include "png/crc32.h"

#include <array>
#include <cstdint>

inline constexpr std::array<char, 4> MARKER_TYPE{'K', 'v', 'R', 'L'};

// Type, the four data bytes "mac?" and their CRC, most significant byte first:
// with the length 4 in front, a complete chunk.
inline constexpr std::array<std::uint8_t, 12> MARKER_CHUNK{
    'K', 'v', 'R', 'L', 'm', 'a', 'c', '?', 0x3A, 0xC7, 0x63, 0xE7};

constexpr bool marker_crc_holds()
{
    std::uint32_t crc = crc_start();
    for (std::size_t i = 0; i < 8; ++i)
        crc = crc_add_byte(crc, MARKER_CHUNK[i]);
    crc = crc_finish(crc);
    return MARKER_CHUNK[8] == (crc >> 24) && MARKER_CHUNK[9] == ((crc >> 16) & 0xFF) &&
           MARKER_CHUNK[10] == ((crc >> 8) & 0xFF) && MARKER_CHUNK[11] == (crc & 0xFF);
}
static_assert(marker_crc_holds(), "MARKER_CHUNK must carry the CRC of its type and data");
