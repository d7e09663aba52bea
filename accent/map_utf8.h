// The mapping loops of glyvo for UTF-8 text, one block at a time and without
// I/O, beside the byte loops of map_block.h and with the same walk: runs of
// bytes below 0x80 are copied whole, and only the sequences that begin at a
// flagged byte are decoded.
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

// The UTF-8 loops read whole runs and groups past the bytes that count: their
// input must be followed by this many readable bytes, their output must have
// room for this many more than they write.
inline constexpr std::size_t UTF8_MAP_SLACK = MAP_SLACK;

// What a UTF-8 loop carries from one block of an input to the next, besides
// the bytes it kept.
struct Utf8State {
    bool at_start = true;             // nothing of the input has been consumed yet
    std::uint64_t lost_characters = 0;  // written as "?" by map_utf8_dos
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

// The bytes that map_utf8_dos looks at: every byte from 0x80 on, less each
// continuation byte that follows a lead byte from LeadFirst to LeadLast, which
// the loop takes with its lead. The last lead of a group is carried to the next.
template <typename Masks, int LowByte, std::uint8_t LeadFirst, std::uint8_t LeadLast>
struct FlaggedWithoutContinuations {
    std::uint64_t lead_before = 0;

    std::uint64_t operator()(const std::uint8_t* group)
    {
        std::uint64_t leads = Masks::template range<LeadFirst, LeadLast>(group);
        std::uint64_t taken = ((leads << 1) | lead_before) & Masks::template range<0x80, 0xBF>(group);
        lead_before = leads >> 63;
        return Masks::template rewrite<LowByte>(group) & ~taken;
    }
};

// -u with the default, HTML or Inform mode: the characters U+0080-U+00FF
// (two-byte sequences led by 0xC2 or 0xC3) are looked up in TABLE, indexed by
// code point; every other byte is copied unchanged, whether it belongs to
// another character or to a malformed sequence. TABLE rewrites at most one
// byte below 0x80. `last`: the block ends the input, so nothing is kept.
// Writes at most LONGEST_REPLACEMENT bytes per input byte.
template <const ReplacementTable& TABLE, typename Masks = GroupMasks>
Mapped map_utf8_text_portable(std::span<const std::uint8_t> block, bool last, std::uint8_t* out)
{
    constexpr int LOW_BYTE = low_rewritten_byte(TABLE);
    auto write = [](const Replacement& replacement, std::uint8_t*& to) {
        std::memcpy(to, replacement.text.data(), LONGEST_REPLACEMENT);
        to += replacement.length;
    };
    // Every byte but those of the sequences led by 0xC2 or 0xC3, and the low
    // byte, is copied as it stands: only these start what the mode rewrites.
    auto flagged = [](const std::uint8_t* group) {
        std::uint64_t leads = Masks::template range<0xC2, 0xC3>(group);
        if constexpr (LOW_BYTE >= 0)
            leads |= Masks::template range<LOW_BYTE, LOW_BYTE>(group);
        return leads;
    };
    return walk_flagged(
        block, out, flagged, [&](const std::uint8_t* at, std::size_t available, std::uint8_t*& to) {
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
template <typename Masks = GroupMasks>
Mapped map_utf8_dos_portable(std::span<const std::uint8_t> block, bool last, Utf8State& state,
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
    // The byte of a character, or 0 where code page 850 lacks it: written as
    // "?" and counted.
    auto write_byte = [&state](std::uint8_t byte, std::uint8_t*& to) {
        if (byte == 0) {
            byte = '?';
            ++state.lost_characters;
        }
        *to++ = byte;
    };
    auto write = [&](char32_t code_point, std::uint8_t*& to) {
        write_byte(code_point <= CP850_LAST_CODE_POINT ? CP850_BYTES[code_point] : 0, to);
    };
    return walk_flagged(
        block, out, FlaggedWithoutContinuations<Masks, -1, 0xC2, 0xDF>{}, [&](const std::uint8_t* at, std::size_t available, std::uint8_t*& to) {
            // Two-byte characters first, decoded at once: all of Italian,
            // and all of code page 850 but its box drawing.
            if (available >= 2 && at[0] >= 0xC2 && at[0] <= 0xDF && (at[1] & 0xC0) == 0x80) {
                static_assert(CP850_LAST_CODE_POINT >= 0x7FF);
                write_byte(CP850_BYTES[static_cast<std::size_t>(((at[0] & 0x1F) << 6) | (at[1] & 0x3F))], to);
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

// Both, compiled for the processors of map_text_fast, and dispatched.
#if defined(MAP_BYTES_AVX2)
template <const ReplacementTable& TABLE>
MAP_TEXT_FAST Mapped map_utf8_text_fast(std::span<const std::uint8_t> block, bool last,
                                        std::uint8_t* out)
{
    return map_utf8_text_portable<TABLE, GroupMasksAvx2>(block, last, out);
}

MAP_TEXT_FAST inline Mapped map_utf8_dos_fast(std::span<const std::uint8_t> block, bool last,
                                              Utf8State& state, std::uint8_t* out)
{
    return map_utf8_dos_portable<GroupMasksAvx2>(block, last, state, out);
}
#endif

template <const ReplacementTable& TABLE>
Mapped map_utf8_text(std::span<const std::uint8_t> block, bool last, std::uint8_t* out)
{
#if defined(MAP_BYTES_AVX2)
    if (has_fast_text_loops())
        return map_utf8_text_fast<TABLE>(block, last, out);
#endif
    return map_utf8_text_portable<TABLE>(block, last, out);
}

inline Mapped map_utf8_dos(std::span<const std::uint8_t> block, bool last, Utf8State& state,
                           std::uint8_t* out)
{
#if defined(MAP_BYTES_AVX2)
    if (has_fast_text_loops())
        return map_utf8_dos_fast(block, last, state, out);
#endif
    return map_utf8_dos_portable<>(block, last, state, out);
}
