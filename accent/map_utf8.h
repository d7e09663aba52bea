// The mapping loops of glyvo for UTF-8 text, one block at a time and without
// I/O, beside the byte loops of map_block.h and with the same skip: groups of
// 64 bytes below 0x80 are copied whole, and only the sequences that begin at
// a flagged byte are decoded.
//
// A block may end inside a sequence. The loops then leave its first bytes
// unread ("kept"); the caller puts them in front of the next block, so that a
// sequence split across reads is converted exactly as when whole.
#pragma once

#include "accent/map_block.h"
#include "accent/utf8_mappings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

inline constexpr std::size_t LONGEST_SEQUENCE = 4;

// The UTF-8 loops read whole groups past the bytes that count, and past a
// sequence that ends beyond its group: their input must be followed by this
// many readable bytes, their output must have room for this many more than
// they write.
inline constexpr std::size_t UTF8_MAP_SLACK = GROUP_SIZE + LONGEST_SEQUENCE;

// What a UTF-8 loop carries from one block of an input to the next, besides
// the bytes it kept.
struct Utf8State {
    bool at_start = true;             // nothing of the input has been consumed yet
    std::uint64_t lost_characters = 0;  // written as "?" by map_utf8_dos
};

struct Utf8Mapped {
    std::size_t written;  // bytes written to the output
    std::size_t kept;     // bytes at the end of the block left for the next one
};

// Well-formed UTF-8, as Unicode defines it: by lead byte, the length of the
// sequence and the range of its second byte, which rules out overlong forms,
// surrogates and code points past U+10FFFF. Length 0: not a lead byte.
struct LeadByte {
    std::uint8_t length;
    std::uint8_t second_low;
    std::uint8_t second_high;
};

constexpr std::array<LeadByte, 256> make_lead_bytes()
{
    std::array<LeadByte, 256> leads{};
    for (std::size_t byte = 0; byte < 0x80; ++byte)
        leads[byte] = {1, 0, 0};
    for (std::size_t byte = 0xC2; byte <= 0xDF; ++byte)
        leads[byte] = {2, 0x80, 0xBF};
    for (std::size_t byte = 0xE0; byte <= 0xEF; ++byte)
        leads[byte] = {3, 0x80, 0xBF};
    leads[0xE0].second_low = 0xA0;   // below: overlong
    leads[0xED].second_high = 0x9F;  // above: surrogates
    for (std::size_t byte = 0xF0; byte <= 0xF4; ++byte)
        leads[byte] = {4, 0x80, 0xBF};
    leads[0xF0].second_low = 0x90;   // below: overlong
    leads[0xF4].second_high = 0x8F;  // above: past U+10FFFF
    return leads;
}

inline constexpr std::array<LeadByte, 256> LEAD_BYTES = make_lead_bytes();

inline constexpr char32_t MALFORMED = 0xFFFFFFFF;

struct Sequence {
    std::size_t length;    // 0: the sequence may go on past the `available` bytes
    char32_t code_point;   // MALFORMED (with length 1): the first byte alone is malformed
};

// Decodes the sequence that begins at `at`, of which `available` bytes are there.
inline Sequence decode_sequence(const std::uint8_t* at, std::size_t available)
{
    const LeadByte lead = LEAD_BYTES[at[0]];
    if (lead.length == 0)
        return {1, MALFORMED};
    std::size_t present = std::min<std::size_t>(available, lead.length);
    if (present >= 2 && (at[1] < lead.second_low || at[1] > lead.second_high))
        return {1, MALFORMED};
    for (std::size_t k = 2; k < present; ++k) {
        if ((at[k] & 0xC0) != 0x80)
            return {1, MALFORMED};
    }
    if (present < lead.length)
        return {0, MALFORMED};
    char32_t code_point = lead.length == 1 ? at[0] : at[0] & (0x7F >> lead.length);
    for (std::size_t k = 1; k < lead.length; ++k)
        code_point = (code_point << 6) | (at[k] & 0x3F);
    return {lead.length, code_point};
}

// The walk the UTF-8 loops share. Each group is copied whole; for each byte
// that rewrite_mask flags, `map_sequence(at, available, out)` writes what the
// sequence beginning there becomes, advancing `out`, and returns how many
// bytes it took (which may reach into the next group), or 0 to keep the
// bytes from `at` on for the next block.
template <int LowByte, typename MapSequence>
Utf8Mapped walk_groups(std::span<const std::uint8_t> block, std::uint8_t* out,
                       MapSequence map_sequence)
{
    const std::uint8_t* bytes = block.data();
    const std::size_t size = block.size();
    std::uint8_t* const start = out;
    auto written = [&] { return static_cast<std::size_t>(out - start); };
    std::size_t i = 0;
    while (i + GROUP_SIZE <= size) {
        const std::uint8_t* group = bytes + i;
        std::memcpy(out, group, GROUP_SIZE);
        std::size_t copied_from = 0;
        std::uint64_t mask = rewrite_mask<LowByte>(group);
        while (mask != 0) {
            auto at = static_cast<std::size_t>(std::countr_zero(mask));
            out += at - copied_from;
            std::size_t taken = map_sequence(group + at, size - i - at, out);
            if (taken == 0)
                return {written(), size - i - at};
            copied_from = at + taken;
            std::memcpy(out, group + copied_from, GROUP_SIZE);
            // The bytes up to copied_from are done, continuation bytes included.
            mask = copied_from < GROUP_SIZE ? mask & (~std::uint64_t{0} << copied_from) : 0;
        }
        out += GROUP_SIZE - std::min(copied_from, GROUP_SIZE);
        i += std::max(copied_from, GROUP_SIZE);
    }
    while (i < size) {
        if (bytes[i] < 0x80 && bytes[i] != LowByte) {
            *out++ = bytes[i++];
            continue;
        }
        std::size_t taken = map_sequence(bytes + i, size - i, out);
        if (taken == 0)
            return {written(), size - i};
        i += taken;
    }
    return {written(), 0};
}

// -u with the default, HTML or Inform mode: the characters U+0080-U+00FF
// (two-byte sequences led by 0xC2 or 0xC3) are looked up in TABLE, indexed by
// code point; every other byte is copied unchanged, whether it belongs to
// another character or to a malformed sequence. TABLE rewrites at most one
// byte below 0x80. `last`: the block ends the input, so nothing is kept.
// Writes at most LONGEST_REPLACEMENT bytes per input byte.
template <const ReplacementTable& TABLE>
Utf8Mapped map_utf8_text(std::span<const std::uint8_t> block, bool last, std::uint8_t* out)
{
    constexpr int LOW_BYTE = low_rewritten_byte(TABLE);
    auto write = [](const Replacement& replacement, std::uint8_t*& to) {
        std::memcpy(to, replacement.text.data(), LONGEST_REPLACEMENT);
        to += replacement.length;
    };
    return walk_groups<LOW_BYTE>(
        block, out, [&](const std::uint8_t* at, std::size_t available, std::uint8_t*& to) {
            const std::uint8_t lead = at[0];
            if (lead < 0x80) {
                write(TABLE[lead], to);
                return std::size_t{1};
            }
            if ((lead & 0xFE) == 0xC2) {
                if (available < 2 && !last)
                    return std::size_t{0};
                if (available >= 2 && (at[1] & 0xC0) == 0x80) {
                    write(TABLE[static_cast<std::size_t>(((lead & 0x1F) << 6) | (at[1] & 0x3F))], to);
                    return std::size_t{2};
                }
            }
            *to++ = lead;
            return std::size_t{1};
        });
}

// -d -u: UTF-8 into code page 850. A character that code page 850 has becomes
// its byte; any other character, and each byte of a malformed or cut-off
// sequence, becomes one "?", counted in state.lost_characters. A byte-order
// mark at the very start of the input is dropped. Writes at most one byte per
// input byte.
inline Utf8Mapped map_utf8_dos(std::span<const std::uint8_t> block, bool last, Utf8State& state,
                               std::uint8_t* out)
{
    constexpr std::uint8_t BYTE_ORDER_MARK[] = {0xEF, 0xBB, 0xBF};
    if (state.at_start && !block.empty()) {
        std::size_t compared = std::min(block.size(), std::size(BYTE_ORDER_MARK));
        if (std::memcmp(block.data(), BYTE_ORDER_MARK, compared) == 0) {
            if (compared < std::size(BYTE_ORDER_MARK) && !last)
                return {0, block.size()};
            if (compared == std::size(BYTE_ORDER_MARK))
                block = block.subspan(compared);
        }
        state.at_start = false;
    }
    auto write = [&state](char32_t code_point, std::uint8_t*& to) {
        std::uint8_t byte = code_point <= CP850_LAST_CODE_POINT ? CP850_BYTES[code_point] : 0;
        if (byte == 0) {
            byte = '?';
            ++state.lost_characters;
        }
        *to++ = byte;
    };
    return walk_groups<-1>(
        block, out, [&](const std::uint8_t* at, std::size_t available, std::uint8_t*& to) {
            // Two-byte characters first, decoded at once: all of Italian,
            // and all of code page 850 but its box drawing.
            if (available >= 2 && at[0] >= 0xC2 && at[0] <= 0xDF && (at[1] & 0xC0) == 0x80) {
                write(static_cast<char32_t>(((at[0] & 0x1F) << 6) | (at[1] & 0x3F)), to);
                return std::size_t{2};
            }
            Sequence sequence = decode_sequence(at, available);
            if (sequence.length == 0) {
                if (!last)
                    return std::size_t{0};
                sequence = {1, MALFORMED};
            }
            write(sequence.code_point, to);
            return sequence.length;
        });
}
