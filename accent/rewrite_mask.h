// Finds, in a group of 64 bytes, the ones that a mode may rewrite: every byte
// with its top bit set, and at most one byte below 0x80 (the ampersand of the
// HTML mode). Bit i of the mask stands for byte i of the group.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr std::size_t GROUP_SIZE = 64;

template <int LowByte>
std::uint64_t rewrite_mask_portable(const std::uint8_t* group)
{
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < GROUP_SIZE; ++i) {
        bool flagged = group[i] >= 0x80 || (LowByte >= 0 && group[i] == LowByte);
        mask |= static_cast<std::uint64_t>(flagged) << i;
    }
    return mask;
}

#if defined(__SSE2__)
template <int LowByte>
std::uint64_t rewrite_mask_sse2(const std::uint8_t* group)
{
    std::uint64_t mask = 0;
    for (std::size_t part = 0; part < GROUP_SIZE / 16; ++part) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * part));
        int flagged = _mm_movemask_epi8(bytes);  // the top bit of every byte
        if constexpr (LowByte >= 0)
            flagged |= _mm_movemask_epi8(
                _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(LowByte))));
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(flagged)) << (16 * part);
    }
    return mask;
}
#endif

template <int LowByte>
std::uint64_t rewrite_mask(const std::uint8_t* group)
{
#if defined(__SSE2__)
    return rewrite_mask_sse2<LowByte>(group);
#else
    return rewrite_mask_portable<LowByte>(group);
#endif
}
