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

// The folding constants: x^n modulo the polynomial, bit-reflected as the
// register is, times x. A lane of 128 bits moved forward by d bits is the
// carry-less product of its low half with the constant for d + 32 and of its
// high half with the one for d - 32.
constexpr std::uint64_t fold_constant(unsigned n)
{
    std::uint64_t remainder = 1;  // x^0, in the plain (unreflected) order
    for (unsigned i = 0; i < n; ++i) {
        remainder <<= 1;
        if ((remainder & (std::uint64_t{1} << 32)) != 0)
            remainder ^= 0x104C11DB7;
    }
    std::uint64_t reflected = 0;
    for (unsigned bit = 0; bit < 32; ++bit)
        reflected |= ((remainder >> bit) & 1) << (31 - bit);
    return reflected << 1;
}

// The two constants of a fold by `bits`, as the low and the high 64 bits of a lane.
constexpr std::uint64_t FOLD_LOW(unsigned bits)
{
    return fold_constant(bits + 32);
}
constexpr std::uint64_t FOLD_HIGH(unsigned bits)
{
    return fold_constant(bits - 32);
}

static_assert(fold_constant(544) == 0x154442bd4 && fold_constant(480) == 0x1c6e41596 &&
                  fold_constant(160) == 0x1751997d0 && fold_constant(96) == 0x0ccaa009e,
              "the constants of Intel's paper for folds by 512 and by 128 bits");

// One lane moved forward by the distance the constants stand for, and the next
// 16 bytes added in.
__attribute__((target("pclmul,sse4.1"))) __m128i fold(__m128i lane, __m128i constants, __m128i next)
{
    __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

__attribute__((target("pclmul,sse4.1"))) __m128i fold_constants(unsigned bits)
{
    return _mm_set_epi64x(static_cast<long long>(FOLD_HIGH(bits)),
                          static_cast<long long>(FOLD_LOW(bits)));
}

// The last 128 bits to 64, then to the 32-bit register by Barrett reduction.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t reduce(__m128i x1)
{
    const __m128i k3k4 = fold_constants(128);
    const __m128i k5 = _mm_set_epi64x(0, static_cast<long long>(fold_constant(64)));
    const __m128i polynomial = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low_words = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low_words), k5, 0x00),
                      _mm_srli_si128(x, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low_words), polynomial, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low_words), polynomial, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

__attribute__((target("pclmul,sse4.1"))) __m128i load_lane(const std::uint8_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Folding with carry-less multiplication (the method of Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ"): four 128-bit lanes
// take 64 bytes per step, are folded into one, and a Barrett reduction gives
// the 32-bit register. `size` is at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t
crc_fold(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size)
{
    const __m128i by_four_lanes = fold_constants(512);
    const __m128i by_one_lane = fold_constants(128);
    __m128i x1 = _mm_xor_si128(load_lane(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load_lane(bytes + 16);
    __m128i x3 = load_lane(bytes + 32);
    __m128i x4 = load_lane(bytes + 48);
    bytes += 64;
    size -= 64;

    for (; size >= 64; bytes += 64, size -= 64) {
        x1 = fold(x1, by_four_lanes, load_lane(bytes));
        x2 = fold(x2, by_four_lanes, load_lane(bytes + 16));
        x3 = fold(x3, by_four_lanes, load_lane(bytes + 32));
        x4 = fold(x4, by_four_lanes, load_lane(bytes + 48));
    }
    x1 = fold(x1, by_one_lane, x2);
    x1 = fold(x1, by_one_lane, x3);
    x1 = fold(x1, by_one_lane, x4);
    for (; size >= 16; bytes += 16, size -= 16)
        x1 = fold(x1, by_one_lane, load_lane(bytes));
    return reduce(x1);
}

// The same fold with four 128-bit lanes in each 512-bit register (VPCLMULQDQ)
// and `REGISTERS` registers at once: 64 * REGISTERS bytes per step. The
// products of one step depend on the step before in the same register only,
// so each register is a chain as long as the multiplier's latency: with one
// register the multiplier idles between steps, with four it does not.
// (Written with macros: a helper returning a 512-bit value would not be
// inlined into the function that has the instructions.)
#define WIDE_FOLD(lanes, constants, next)                                                          \
    _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, constants, 0x00),                    \
                              _mm512_clmulepi64_epi128(lanes, constants, 0x11), next, 0x96)
#define WIDE_FOLD_CONSTANTS(bits)                                                                  \
    _mm512_set_epi64(                                                                              \
        static_cast<long long>(FOLD_HIGH(bits)), static_cast<long long>(FOLD_LOW(bits)),           \
        static_cast<long long>(FOLD_HIGH(bits)), static_cast<long long>(FOLD_LOW(bits)),           \
        static_cast<long long>(FOLD_HIGH(bits)), static_cast<long long>(FOLD_LOW(bits)),           \
        static_cast<long long>(FOLD_HIGH(bits)), static_cast<long long>(FOLD_LOW(bits)))
// Lane `n` of a 512-bit register (GCC's plain extract draws a false warning).
#define WIDE_LANE(all, n) _mm512_maskz_extracti32x4_epi32(0xF, all, n)

template <std::size_t REGISTERS>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1"))) std::uint32_t
fold_wide(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size)
{
    constexpr std::size_t STEP = std::size_t{64} * REGISTERS;
    const __m512i by_one_register = WIDE_FOLD_CONSTANTS(512);
    const __m512i by_all = WIDE_FOLD_CONSTANTS(512 * REGISTERS);
    __m512i x[REGISTERS];
    for (std::size_t r = 0; r < REGISTERS; ++r)
        x[r] = _mm512_loadu_si512(bytes + 64 * r);
    x[0] = _mm512_xor_si512(x[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    bytes += STEP;
    size -= STEP;
    for (; size >= STEP; bytes += STEP, size -= STEP) {
        for (std::size_t r = 0; r < REGISTERS; ++r)
            x[r] = WIDE_FOLD(x[r], by_all, _mm512_loadu_si512(bytes + 64 * r));
    }
    __m512i all = x[0];
    for (std::size_t r = 1; r < REGISTERS; ++r)
        all = WIDE_FOLD(all, by_one_register, x[r]);
    for (; size >= 64; bytes += 64, size -= 64)
        all = WIDE_FOLD(all, by_one_register, _mm512_loadu_si512(bytes));
    // The four lanes into one: each moved forward to the last.
    __m128i lane = WIDE_LANE(all, 3);
    lane = fold(WIDE_LANE(all, 0), fold_constants(384), lane);
    lane = fold(WIDE_LANE(all, 1), fold_constants(256), lane);
    lane = fold(WIDE_LANE(all, 2), fold_constants(128), lane);
    for (; size >= 16; bytes += 16, size -= 16)
        lane = fold(lane, fold_constants(128), load_lane(bytes));
    return reduce(lane);
}

}  // namespace

std::uint32_t crc_fold_wide(int registers, std::uint32_t crc, const std::uint8_t* bytes,
                            std::size_t size)
{
    switch (registers) {
    case 1: return fold_wide<1>(crc, bytes, size);
    case 2: return fold_wide<2>(crc, bytes, size);
    default: return fold_wide<4>(crc, bytes, size);
    }
}

namespace {

bool has_carryless_multiply()
{
    static const bool present = cpu_has(CpuFeature::PCLMUL) && cpu_has(CpuFeature::SSE4_1);
    return present;
}

}  // namespace

bool has_wide_carryless_multiply()
{
    static const bool present = cpu_has(CpuFeature::PCLMUL) && cpu_has(CpuFeature::SSE4_1) &&
                                cpu_has(CpuFeature::AVX512F) && cpu_has(CpuFeature::AVX512BW) &&
                                cpu_has(CpuFeature::AVX512VL) && cpu_has(CpuFeature::VPCLMULQDQ);
    return present;
}

std::uint32_t crc_add_block_narrow(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
    if (bytes.size() >= 64 && has_carryless_multiply()) {
        std::size_t folded = bytes.size() & ~std::size_t{15};
        crc = crc_fold(crc, bytes.data(), folded);
        bytes = bytes.subspan(folded);
    }
    return crc_add_block_portable(crc, bytes);
}
#endif

std::uint32_t crc_add_block(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
#if defined(__x86_64__)
    // Below four registers' worth the 128-bit fold is as quick.
    if (bytes.size() >= WIDE_FOLD_SMALLEST && has_wide_carryless_multiply()) {
        std::size_t folded = bytes.size() & ~std::size_t{15};
        crc = crc_fold_wide(4, crc, bytes.data(), folded);
        return crc_add_block_portable(crc, bytes.subspan(folded));
    }
    return crc_add_block_narrow(crc, bytes);
#else
    return crc_add_block_portable(crc, bytes);
#endif
}
