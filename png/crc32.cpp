#include "png/crc32.h"
#include "common/cpu_features.h"

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

std::uint32_t crc_add_block_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes)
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

#if defined(__x86_64__)
namespace {

// One lane moved forward by the distance the constants stand for, and the next
// 16 bytes added in.
__attribute__((target("pclmul,sse4.1"))) __m128i fold(__m128i lane, __m128i constants,
                                                     __m128i next)
{
    __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// Folding with carry-less multiplication (the method of Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ"): four 128-bit lanes
// take 64 bytes per step, are folded into one, and a Barrett reduction gives
// the 32-bit register. The constants are powers of x modulo the reflected
// polynomial. `size` is at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc_fold(std::uint32_t crc,
                                                                const std::uint8_t* bytes,
                                                                std::size_t size)
{
    auto load = [](const std::uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i polynomial = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low_words = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x1 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(bytes + 16);
    __m128i x3 = load(bytes + 32);
    __m128i x4 = load(bytes + 48);
    bytes += 64;
    size -= 64;

    for (; size >= 64; bytes += 64, size -= 64) {
        x1 = fold(x1, k1k2, load(bytes));
        x2 = fold(x2, k1k2, load(bytes + 16));
        x3 = fold(x3, k1k2, load(bytes + 32));
        x4 = fold(x4, k1k2, load(bytes + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; size >= 16; bytes += 16, size -= 16)
        x1 = fold(x1, k3k4, load(bytes));

    // 128 bits to 64, then to 32 by Barrett reduction.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low_words), k5, 0x00),
                      _mm_srli_si128(x, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low_words), polynomial, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low_words), polynomial, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool has_carryless_multiply()
{
    static const bool present =
        cpu_has(CpuFeature::pclmul) && cpu_has(CpuFeature::sse4_1);
    return present;
}

}  // namespace
#endif

std::uint32_t crc_add_block(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
#if defined(__x86_64__)
    if (bytes.size() >= 64 && has_carryless_multiply()) {
        std::size_t folded = bytes.size() & ~std::size_t{15};
        crc = crc_fold(crc, bytes.data(), folded);
        bytes = bytes.subspan(folded);
    }
#endif
    return crc_add_block_portable(crc, bytes);
}
