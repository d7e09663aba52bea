// The mapping loops of glyvo, one block at a time and without I/O, so that
// the converter, its benchmarks and its fuzz target run the same code.
//
// Text is mostly bytes that no mode rewrites, so the loops take a group of 64
// bytes at a time, copy it whole, and go through the table only for the bytes
// that rewrite_mask flags.
#pragma once

#include "accent/mappings.h"
#include "accent/rewrite_mask.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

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

// Single-byte replacements: rewrites `block` in place.
template <const ByteTable& TABLE>
void map_bytes(std::span<std::uint8_t> block)
{
    constexpr int LOW_BYTE = low_rewritten_byte(TABLE);
    std::uint8_t* bytes = block.data();
    std::size_t size = block.size();
    std::size_t i = 0;
    for (; i + GROUP_SIZE <= size; i += GROUP_SIZE) {
        for (std::uint64_t mask = rewrite_mask<LOW_BYTE>(bytes + i); mask != 0; mask &= mask - 1) {
            std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
            bytes[at] = TABLE[bytes[at]];
        }
    }
    for (; i < size; ++i)
        bytes[i] = TABLE[bytes[i]];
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
