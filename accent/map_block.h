// The mapping loops of glyvo, one block at a time and without I/O, so that
// the converter, its benchmarks and its fuzz target run the same code.
//
// Text is mostly bytes that no mode rewrites, so the loops take a group of 64
// bytes at a time, copy it whole, and go through the table only for the bytes
// that rewrite_mask flags.
#pragma once

#include "accent/mappings.h"
#include "accent/rewrite_mask.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MAP_BYTES_AVX2 1
#endif

inline constexpr std::size_t LONGEST_REPLACEMENT = 8;

// map_text reads and writes whole groups past the bytes that count: its input
// must be followed by this many readable bytes, its output must have room for
// LONGEST_REPLACEMENT bytes per input byte and this many more.
inline constexpr std::size_t MAP_SLACK = GROUP_SIZE;

// The one byte below 0x80 that a table rewrites (the ampersand of the HTML
// mode), or -1. Every other rewritten byte has its top bit set.
template <typename Table>
constexpr int low_rewritten_byte(const Table& table)
{
    int found = -1;
    for (int byte = 0; byte < 0x80; ++byte) {
        const auto& entry = table[static_cast<std::size_t>(byte)];
        bool unchanged;
        if constexpr (std::is_same_v<Table, ByteTable>)
            unchanged = entry == byte;
        else
            unchanged = entry.length == 1 && entry.text[0] == static_cast<char>(byte);
        if (!unchanged)
            found = found < 0 ? byte : 0x100;  // 0x100: more than one, not supported
    }
    return found;
}

static_assert(low_rewritten_byte(ASCII_REPLACEMENTS) == -1);
static_assert(low_rewritten_byte(HTML_REPLACEMENTS) == 0x26);
static_assert(low_rewritten_byte(INFORM_REPLACEMENTS) == -1);
static_assert(low_rewritten_byte(DOS_BYTES) == -1);
static_assert(low_rewritten_byte(WIN_BYTES) == -1);

// TABLE, then 256 entries that leave every byte as it is.
template <const ByteTable& TABLE>
inline constexpr std::array<std::uint8_t, 512> TABLE_THEN_SAME = [] {
    std::array<std::uint8_t, 512> tables{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        tables[byte] = TABLE[byte];
        tables[256 + byte] = static_cast<std::uint8_t>(byte);
    }
    return tables;
}();

// Italian text has a flagged byte or two in most groups, as many as chance
// makes: a loop over them ends at a different count in every group, which the
// branch predictor cannot learn. Done without a branch, the first
// FIXED_LOOKUPS cover all but a few groups in a hundred: where a group has no
// flagged byte left, the lookup rewrites its last byte through the half of
// the table that changes nothing.
inline constexpr int FIXED_LOOKUPS = 3;

// Single-byte replacements, on any processor: rewrites `block` in place.
template <const ByteTable& TABLE>
void map_bytes_portable(std::span<std::uint8_t> block)
{
    constexpr int LOW_BYTE = low_rewritten_byte(TABLE);
    constexpr std::uint64_t LAST_BYTE = std::uint64_t{1} << (GROUP_SIZE - 1);
    constexpr const std::array<std::uint8_t, 512>& TABLES = TABLE_THEN_SAME<TABLE>;
    std::uint8_t* bytes = block.data();
    std::size_t size = block.size();
    std::size_t i = 0;
    for (; i + GROUP_SIZE <= size; i += GROUP_SIZE) {
        std::uint8_t* group = bytes + i;
        std::uint64_t mask = rewrite_mask<LOW_BYTE>(group);
        for (int lookup = 0; lookup < FIXED_LOOKUPS; ++lookup) {
            auto at = static_cast<std::size_t>(std::countr_zero(mask | LAST_BYTE));
            std::size_t half = static_cast<std::size_t>(mask == 0) << 8;
            group[at] = TABLES[half | group[at]];
            mask &= mask - 1;
        }
        for (; mask != 0; mask &= mask - 1) {
            auto at = static_cast<std::size_t>(std::countr_zero(mask));
            group[at] = TABLE[group[at]];
        }
    }
    for (; i < size; ++i)
        bytes[i] = TABLE[bytes[i]];
}

#if defined(MAP_BYTES_AVX2)
// The high nibbles (rows of sixteen bytes) in which TABLE changes a byte.
template <const ByteTable& TABLE>
constexpr std::array<bool, 16> changed_rows()
{
    std::array<bool, 16> rows{};
    for (std::size_t byte = 0; byte < TABLE.size(); ++byte)
        rows[byte >> 4] = rows[byte >> 4] || TABLE[byte] != byte;
    return rows;
}

// The same with AVX2, 32 bytes at a time and no branch at all: every byte is
// looked up by its low nibble in each row the table changes, the lookup kept
// where the high nibble is that row's.
template <const ByteTable& TABLE>
__attribute__((target("avx2"))) void map_bytes_avx2(std::span<std::uint8_t> block)
{
    constexpr std::array<bool, 16> ROWS = changed_rows<TABLE>();
    constexpr std::size_t VECTOR = 32;
    std::uint8_t* bytes = block.data();
    std::size_t size = block.size();
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i rows[16];
    for (std::size_t row = 0; row < 16; ++row)
        rows[row] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(TABLE.data() + 16 * row)));
    std::size_t i = 0;
    for (; i + VECTOR <= size; i += VECTOR) {
        auto* at = reinterpret_cast<__m256i*>(bytes + i);
        __m256i input = _mm256_loadu_si256(at);
        __m256i low = _mm256_and_si256(input, nibble);
        __m256i high = _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble);
        __m256i output = input;
        for (std::size_t row = 0; row < 16; ++row) {
            if (!ROWS[row])
                continue;
            __m256i in_row = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(row)));
            output = _mm256_blendv_epi8(output, _mm256_shuffle_epi8(rows[row], low), in_row);
        }
        _mm256_storeu_si256(at, output);
    }
    for (; i < size; ++i)
        bytes[i] = TABLE[bytes[i]];
}
#endif

// Single-byte replacements: rewrites `block` in place, with AVX2 where the
// processor has it.
template <const ByteTable& TABLE>
void map_bytes(std::span<std::uint8_t> block)
{
#if defined(MAP_BYTES_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        map_bytes_avx2<TABLE>(block);
        return;
    }
#endif
    map_bytes_portable<TABLE>(block);
}

// Replacements of one to eight bytes: copies each group whole, then, for each
// byte that changes, writes its replacement (always eight bytes, advancing by
// its length) and copies the rest of the group again after it. Returns the
// number of bytes written to `out`.
template <const ReplacementTable& TABLE>
std::size_t map_text(std::span<const std::uint8_t> block, std::uint8_t* out)
{
    constexpr int LOW_BYTE = low_rewritten_byte(TABLE);
    const std::uint8_t* bytes = block.data();
    std::size_t size = block.size();
    std::uint8_t* const start = out;
    std::size_t i = 0;
    for (; i + GROUP_SIZE <= size; i += GROUP_SIZE) {
        const std::uint8_t* group = bytes + i;
        std::memcpy(out, group, GROUP_SIZE);
        std::size_t copied_from = 0;
        for (std::uint64_t mask = rewrite_mask<LOW_BYTE>(group); mask != 0; mask &= mask - 1) {
            auto at = static_cast<std::size_t>(std::countr_zero(mask));
            out += at - copied_from;
            const Replacement& replacement = TABLE[group[at]];
            std::memcpy(out, replacement.text.data(), LONGEST_REPLACEMENT);
            out += replacement.length;
            copied_from = at + 1;
            std::memcpy(out, group + copied_from, GROUP_SIZE);
        }
        out += GROUP_SIZE - copied_from;
    }
    for (; i < size; ++i) {
        const Replacement& replacement = TABLE[bytes[i]];
        std::memcpy(out, replacement.text.data(), LONGEST_REPLACEMENT);
        out += replacement.length;
    }
    return static_cast<std::size_t>(out - start);
}
