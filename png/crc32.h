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
// has carry-less multiplication (512 bits at a time where it has VPCLMULQDQ),
// else eight bytes per step. The form is chosen once, at the first call.
std::uint32_t crc_add_block(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The eight-bytes-per-step form on its own, for every processor.
std::uint32_t crc_add_block_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes);

#if defined(__x86_64__)
// The other forms on their own, for the tests and benchmarks that hold them
// to the portable one: the 128-bit fold where the processor has carry-less
// multiplication (else the portable form); the 512-bit fold in `registers`
// registers (1, 2 or 4), where has_wide_carryless_multiply(), on `size`
// bytes, at least 64 * registers and a multiple of 16.
std::uint32_t crc_add_block_narrow(std::uint32_t crc, std::span<const std::uint8_t> bytes);
bool has_wide_carryless_multiply();
std::uint32_t crc_fold_wide(int registers, std::uint32_t crc, const std::uint8_t* bytes,
                            std::size_t size);
// The least that crc_add_block gives the 512-bit fold.
inline constexpr std::size_t WIDE_FOLD_SMALLEST = 256;
#endif

constexpr std::uint32_t crc_finish(std::uint32_t crc)
{
    return ~crc;
}
