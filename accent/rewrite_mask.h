// Finds, in a group of 64 bytes, the ones that a mode may rewrite: every byte
// with its top bit set, and at most one byte below 0x80 (the ampersand of the
// HTML mode). Bit i of the mask stands for byte i of the group. range_mask
// finds the bytes of one range of values, such as UTF-8's lead and
// continuation bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GROUP_MASKS_AVX2 1
#endif

inline constexpr std::size_t GROUP_SIZE = 64;

template <int LOW_BYTE>
std::uint64_t rewrite_mask_portable(const std::uint8_t* group)
{
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < GROUP_SIZE; ++i) {
        bool flagged = group[i] >= 0x80 || (LOW_BYTE >= 0 && group[i] == LOW_BYTE);
        mask |= static_cast<std::uint64_t>(flagged) << i;
    }
    return mask;
}

#if defined(__SSE2__)
template <int LOW_BYTE>
std::uint64_t rewrite_mask_sse2(const std::uint8_t* group)
{
    std::uint64_t mask = 0;
    for (std::size_t part = 0; part < GROUP_SIZE / 16; ++part) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * part));
        int flagged = _mm_movemask_epi8(bytes);  // the top bit of every byte
        if constexpr (LOW_BYTE >= 0)
            flagged |= _mm_movemask_epi8(
                _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(LOW_BYTE))));
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(flagged)) << (16 * part);
    }
    return mask;
}
#endif

template <int LOW_BYTE>
std::uint64_t rewrite_mask(const std::uint8_t* group)
{
#if defined(__SSE2__)
    return rewrite_mask_sse2<LOW_BYTE>(group);
#else
    return rewrite_mask_portable<LOW_BYTE>(group);
#endif
}

// The bytes from FIRST to LAST.
template <std::uint8_t FIRST, std::uint8_t LAST>
std::uint64_t range_mask_portable(const std::uint8_t* group)
{
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < GROUP_SIZE; ++i) {
        bool in_range = group[i] >= FIRST && group[i] <= LAST;
        mask |= static_cast<std::uint64_t>(in_range) << i;
    }
    return mask;
}

#if defined(__SSE2__)
template <std::uint8_t FIRST, std::uint8_t LAST>
std::uint64_t range_mask_sse2(const std::uint8_t* group)
{
    static_assert(FIRST <= LAST);
    // byte - FIRST, without sign, is at most LAST - FIRST just in the range.
    const __m128i first = _mm_set1_epi8(static_cast<char>(FIRST));
    const __m128i width = _mm_set1_epi8(static_cast<char>(LAST - FIRST));
    std::uint64_t mask = 0;
    for (std::size_t part = 0; part < GROUP_SIZE / 16; ++part) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * part));
        __m128i in_range;
        if constexpr (FIRST == LAST) {
            in_range = _mm_cmpeq_epi8(bytes, first);
        } else if constexpr (FIRST == 0x80 && LAST < 0xFF) {  // below LAST + 1 with a sign
            in_range = _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(LAST + 1)));
        } else {
            __m128i offset = _mm_sub_epi8(bytes, first);
            in_range = _mm_cmpeq_epi8(_mm_min_epu8(offset, width), offset);
        }
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(in_range)))
                << (16 * part);
    }
    return mask;
}
#endif

template <std::uint8_t FIRST, std::uint8_t LAST>
std::uint64_t range_mask(const std::uint8_t* group)
{
#if defined(__SSE2__)
    return range_mask_sse2<FIRST, LAST>(group);
#else
    return range_mask_portable<FIRST, LAST>(group);
#endif
}

#if defined(GROUP_MASKS_AVX2)
// Both with AVX2, for the loops compiled for it (map_text_fast).
template <int LOW_BYTE>
__attribute__((target("avx2"))) std::uint64_t rewrite_mask_avx2(const std::uint8_t* group)
{
    std::uint64_t mask = 0;
    for (std::size_t part = 0; part < GROUP_SIZE / 32; ++part) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32 * part));
        __m256i flagged = bytes;  // the top bit of every byte
        if constexpr (LOW_BYTE >= 0)
            flagged = _mm256_or_si256(
                flagged, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(LOW_BYTE))));
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(flagged)))
                << (32 * part);
    }
    return mask;
}

template <std::uint8_t FIRST, std::uint8_t LAST>
__attribute__((target("avx2"))) std::uint64_t range_mask_avx2(const std::uint8_t* group)
{
    static_assert(FIRST <= LAST);
    const __m256i first = _mm256_set1_epi8(static_cast<char>(FIRST));
    const __m256i width = _mm256_set1_epi8(static_cast<char>(LAST - FIRST));
    std::uint64_t mask = 0;
    for (std::size_t part = 0; part < GROUP_SIZE / 32; ++part) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32 * part));
        __m256i in_range;
        if constexpr (FIRST == LAST) {
            in_range = _mm256_cmpeq_epi8(bytes, first);
        } else if constexpr (FIRST == 0x80 && LAST < 0xFF) {
            in_range = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(LAST + 1)), bytes);
        } else {
            __m256i offset = _mm256_sub_epi8(bytes, first);
            in_range = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, width), offset);
        }
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(in_range)))
                << (32 * part);
    }
    return mask;
}
#endif

// The masks as a type, for the loops compiled for either kind of processor.
struct GroupMasks {
    template <int LOW_BYTE>
    static std::uint64_t rewrite(const std::uint8_t* group)
    {
        return rewrite_mask<LOW_BYTE>(group);
    }
    template <std::uint8_t FIRST, std::uint8_t LAST>
    static std::uint64_t range(const std::uint8_t* group)
    {
        return range_mask<FIRST, LAST>(group);
    }
};

#if defined(GROUP_MASKS_AVX2)
struct GroupMasksAvx2 {
    template <int LOW_BYTE>
    static std::uint64_t rewrite(const std::uint8_t* group)
    {
        return rewrite_mask_avx2<LOW_BYTE>(group);
    }
    template <std::uint8_t FIRST, std::uint8_t LAST>
    static std::uint64_t range(const std::uint8_t* group)
    {
        return range_mask_avx2<FIRST, LAST>(group);
    }
};
#endif
