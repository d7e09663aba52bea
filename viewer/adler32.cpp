#include "viewer/adler32.h"
#include "common/cpu_features.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::uint32_t ADLER_BASE = 65521;
// The most bytes whose sums fit in 32 bits before they must be reduced.
constexpr std::size_t ADLER_RUN = 5552;

}  // namespace

std::uint32_t adler_add_block_portable(std::uint32_t adler, std::span<const std::uint8_t> bytes)
{
    std::uint32_t sum = adler & 0xFFFF;
    std::uint32_t weighted = adler >> 16;
    const std::uint8_t* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        std::size_t run = std::min(left, ADLER_RUN);
        left -= run;
        for (; run >= 16; run -= 16) {
            for (int i = 0; i < 16; ++i) {
                sum += next[i];
                weighted += sum;
            }
            next += 16;
        }
        for (; run > 0; --run) {
            sum += *next++;
            weighted += sum;
        }
        sum %= ADLER_BASE;
        weighted %= ADLER_BASE;
    }
    return weighted << 16 | sum;
}

#if defined(__x86_64__)
namespace {

// 32-byte groups per run: the running sums of a run stay within 32 bits in
// every lane (the largest, of the earlier groups' sums, below 2^31).
constexpr std::size_t GROUPS_PER_RUN = 1024;

__attribute__((target("avx2"))) std::uint64_t lane_total(__m256i lanes)
{
    alignas(32) std::uint32_t values[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), lanes);
    std::uint64_t total = 0;
    for (std::uint32_t value : values)
        total += value;
    return total;
}

// For a run of n = 32 m bytes b[k]: the plain sum gains the bytes' sum, and
// the weighted sum gains n times the plain sum before the run plus
// sum((n - k) b[k]). Per group j, that is 32 times the sums of the groups
// before it plus the group's bytes weighted 32 down to 1.
__attribute__((target("avx2"))) std::uint32_t adler_avx2(std::uint32_t adler,
                                                         const std::uint8_t* next, std::size_t size)
{
    std::uint64_t sum = adler & 0xFFFF;
    std::uint64_t weighted = adler >> 16;
    const __m256i weights =
        _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                         13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (size >= 32) {
        std::size_t groups = std::min(size / 32, GROUPS_PER_RUN);
        size -= groups * 32;
        __m256i group_sums = zero;     // the bytes' sum
        __m256i earlier_sums = zero;   // per group, the sums of the groups before it
        __m256i weighted_sums = zero;  // each group's bytes weighted 32 down to 1
        for (std::size_t j = 0; j < groups; ++j) {
            __m256i group = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next));
            next += 32;
            earlier_sums = _mm256_add_epi32(earlier_sums, group_sums);
            group_sums = _mm256_add_epi32(group_sums, _mm256_sad_epu8(group, zero));
            weighted_sums = _mm256_add_epi32(
                weighted_sums, _mm256_madd_epi16(_mm256_maddubs_epi16(group, weights), ones));
        }
        weighted += 32 * groups * sum + 32 * lane_total(earlier_sums) + lane_total(weighted_sums);
        sum += lane_total(group_sums);
        sum %= ADLER_BASE;
        weighted %= ADLER_BASE;
    }
    auto rest = static_cast<std::uint32_t>(weighted << 16 | sum);
    return adler_add_block_portable(rest, std::span<const std::uint8_t>(next, size));
}

bool has_avx2()
{
    static const bool present = cpu_has(CpuFeature::AVX2);
    return present;
}

}  // namespace
#endif

std::uint32_t adler_add_block(std::uint32_t adler, std::span<const std::uint8_t> bytes)
{
#if defined(__x86_64__)
    if (bytes.size() >= 64 && has_avx2())
        return adler_avx2(adler, bytes.data(), bytes.size());
#endif
    return adler_add_block_portable(adler, bytes);
}
