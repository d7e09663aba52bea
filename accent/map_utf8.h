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
    bool at_start = true;               // nothing of the input has been consumed yet
    std::uint64_t lost_characters = 0;  // written as "?" by map_utf8_dos
};

// Where a character begins whatever came before `bytes`: at the first of
// them that is no continuation byte (0x80-0xBF), or after the first
// LONGEST_SEQUENCE - 1 of them, which no sequence begun before can reach
// past; at bytes.size() where they run out first. Every loop here takes
// bytes together only as a lead byte and the continuation bytes after it,
// so a block cut here maps, as the last block of an input, to what the
// whole input maps to up to here, and the rest, as an input of its own
// (past its start), to what the whole maps to from here.
inline std::size_t character_start(std::span<const std::uint8_t> bytes)
{
    std::size_t limit = std::min(bytes.size(), LONGEST_SEQUENCE - 1);
    std::size_t at = 0;
    while (at < limit && (bytes[at] & 0xC0) == 0x80)
        ++at;
    return at;
}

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
    std::size_t length;   // 0: the sequence may go on past the `available` bytes
    char32_t code_point;  // MALFORMED (with length 1): the first byte alone is malformed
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
// continuation byte that follows a lead byte from LEAD_FIRST to LEAD_LAST, which
// the loop takes with its lead. The last lead of a group is carried to the next.
template <typename Masks, int LOW_BYTE, std::uint8_t LEAD_FIRST, std::uint8_t LEAD_LAST>
struct FlaggedWithoutContinuations {
    std::uint64_t lead_before = 0;

    std::uint64_t operator()(const std::uint8_t* group)
    {
        std::uint64_t leads = Masks::template range<LEAD_FIRST, LEAD_LAST>(group);
        std::uint64_t taken =
            ((leads << 1) | lead_before) & Masks::template range<0x80, 0xBF>(group);
        lead_before = leads >> 63;
        return Masks::template rewrite<LOW_BYTE>(group) & ~taken;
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
                    write(TABLE[static_cast<std::size_t>(((lead & 0x1F) << 6) | (at[1] & 0x3F))],
                          to);
                    return std::size_t{2};
                }
            }
            *to++ = lead;
            return std::size_t{1};
        });
}

// -d -u: drops a byte-order mark at the very start of the input. True when
// the block is too short to tell, so that the whole of it is kept.
inline bool byte_order_mark_pending(std::span<const std::uint8_t>& block, bool last,
                                    Utf8State& state)
{
    constexpr std::uint8_t BYTE_ORDER_MARK[] = {0xEF, 0xBB, 0xBF};
    if (state.at_start && !block.empty()) {
        std::size_t compared = std::min(block.size(), std::size(BYTE_ORDER_MARK));
        if (std::memcmp(block.data(), BYTE_ORDER_MARK, compared) == 0) {
            if (compared < std::size(BYTE_ORDER_MARK) && !last)
                return true;
            if (compared == std::size(BYTE_ORDER_MARK))
                block = block.subspan(compared);
        }
        state.at_start = false;
    }
    return false;
}

// -d -u: writes the code page 850 byte of the sequence from 0x80 on that
// begins at `at`, of which `available` bytes are there, and returns how many
// bytes it took, or 0 to keep them for the next block. A character that code
// page 850 lacks, and each byte of a malformed or cut-off sequence, becomes
// one "?", counted in state.lost_characters.
inline std::size_t map_dos_sequence(const std::uint8_t* at, std::size_t available, bool last,
                                    Utf8State& state, std::uint8_t*& to)
{
    // The byte of a character, or 0 where code page 850 lacks it.
    auto write_byte = [&state](std::uint8_t byte, std::uint8_t*& out) {
        if (byte == 0) {
            byte = '?';
            ++state.lost_characters;
        }
        *out++ = byte;
    };
    // Two-byte characters first, decoded at once: all of Italian, and all
    // of code page 850 but its box drawing.
    if (available >= 2 && at[0] >= 0xC2 && at[0] <= 0xDF && (at[1] & 0xC0) == 0x80) {
        static_assert(CP850_LAST_CODE_POINT >= 0x7FF);
        write_byte(CP850_BYTES[static_cast<std::size_t>(((at[0] & 0x1F) << 6) | (at[1] & 0x3F))],
                   to);
        return 2;
    }
    Sequence sequence = decode_sequence(at, available);
    if (sequence.length == 0) {
        if (!last)
            return 0;
        sequence = {1, MALFORMED};
    }
    char32_t code_point = sequence.code_point;
    write_byte(code_point <= CP850_LAST_CODE_POINT ? CP850_BYTES[code_point] : 0, to);
    return sequence.length;
}

// -d -u: UTF-8 into code page 850, as map_dos_sequence says; the bytes below
// 0x80 are copied. Writes at most one byte per input byte.
template <typename Masks = GroupMasks>
Mapped map_utf8_dos_portable(std::span<const std::uint8_t> block, bool last, Utf8State& state,
                             std::uint8_t* out)
{
    if (byte_order_mark_pending(block, last, state))
        return {0, block.size()};
    return walk_flagged(block, out, FlaggedWithoutContinuations<Masks, -1, 0xC2, 0xDF>{},
                        [&](const std::uint8_t* at, std::size_t available, std::uint8_t*& to) {
                            return map_dos_sequence(at, available, last, state, to);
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

static_assert(slot_count(CP850_TO_UTF8) == 3);
static_assert(slot_count(UTF8_ASCII_REPLACEMENTS) == 2);
static_assert(slot_count(UTF8_INFORM_REPLACEMENTS) == 3);
static_assert(slot_count(UTF8_HTML_REPLACEMENTS) == 0);

#if defined(MAP_BYTES_AVX2)
// The bytes of a group that continue a sequence (0x80-0xBF).
MAP_AVX512 inline std::uint64_t continuation_bytes(__m512i bytes)
{
    return _mm512_cmpeq_epi8_mask(
        _mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xC0))),
        _mm512_set1_epi8(static_cast<char>(0x80)));
}

// Bits 0-5 of `continuation`, bit 6 the low bit of `lead`: for a character
// of two bytes led by 0xC2 or 0xC3, its code point less 0x80, an index into
// a table's top half (the permutes read no higher bit).
MAP_AVX512 inline __m512i two_byte_index(__m512i lead, __m512i continuation)
{
    // Bit 6 from the lead shifted by 6, the rest from the continuation byte.
    constexpr int FROM_C_ELSE_A = 0xD8;
    return _mm512_ternarylogic_epi32(_mm512_slli_epi16(lead, 6), continuation,
                                     _mm512_set1_epi8(0x3F), FROM_C_ELSE_A);
}

// Where each byte of a group finds the byte before it, the last of the
// group before (in the first of two permuted vectors) for the first.
inline constexpr std::array<std::uint8_t, 64> BYTE_BEFORE = [] {
    std::array<std::uint8_t, 64> index{};
    for (std::size_t t = 0; t < 64; ++t)
        index[t] = static_cast<std::uint8_t>(t == 0 ? 63 : 64 + t - 1);
    return index;
}();

// The same as map_utf8_text_fast with AVX-512 for the tables that slot_count
// suits: in each group, a character led by 0xC2 or 0xC3 writes the first two
// bytes of its replacement in its lead's two slots and the third, if any, in
// the first slot of its second byte; every other byte writes itself. The
// group's last character may take the next group's first byte; the last
// bytes of the block go to the fast form.
template <const ReplacementTable& TABLE>
MAP_AVX512 Mapped map_utf8_text_avx512(std::span<const std::uint8_t> block, bool last,
                                       std::uint8_t* out)
{
    constexpr std::size_t LENGTH = slot_count(TABLE);
    static_assert(LENGTH == 2 || LENGTH == 3);
    __m512i low[LENGTH];
    __m512i high[LENGTH];
    load_slot_tables<TABLE, LENGTH>(low, high);
    const __m512i byte_before = _mm512_loadu_si512(BYTE_BEFORE.data());
    const std::uint8_t* bytes = block.data();
    std::uint8_t* const start = out;
    std::size_t base = 0;
    std::uint64_t taken_before = 0;  // the group's first byte ends the last one's character
    __m512i previous = _mm512_setzero_si512();
    // The next byte of every byte of the group is in the block.
    for (; base + GROUP_SIZE < block.size(); base += GROUP_SIZE) {
        __m512i group = _mm512_loadu_si512(bytes + base);
        __m512i next = _mm512_loadu_si512(bytes + base + 1);
        std::uint64_t leads =
            _mm512_cmpeq_epi8_mask(_mm512_and_si512(group, every_byte(0xFE)), every_byte(0xC2));
        std::uint64_t characters = leads & continuation_bytes(next);
        std::uint64_t seconds = (characters << 1) | taken_before;
        __m512i index = two_byte_index(group, next);
        __m512i slots[2];
        slots[0] = _mm512_mask_blend_epi8(characters, group,
                                          _mm512_permutex2var_epi8(low[0], index, high[0]));
        slots[1] = _mm512_maskz_permutex2var_epi8(characters, low[1], index, high[1]);
        if constexpr (LENGTH == 3) {
            __m512i before = _mm512_permutex2var_epi8(previous, byte_before, group);
            slots[0] = _mm512_mask_blend_epi8(
                seconds, slots[0],
                _mm512_permutex2var_epi8(low[2], two_byte_index(before, group), high[2]));
            previous = group;
        } else {
            slots[0] = _mm512_maskz_mov_epi8(~seconds, slots[0]);
        }
        write_slots<2, true>(slots, seconds, out);
        taken_before = characters >> 63;
    }
    if (taken_before != 0) {
        // The rest of the last group's last character, which its second
        // byte, left to the fast form, would have written.
        auto code_point =
            static_cast<std::size_t>(0x80 | ((bytes[base - 1] & 1) << 6) | (bytes[base] & 0x3F));
        const Replacement& replacement = TABLE[code_point];
        for (std::size_t k = 2; k < replacement.length; ++k)
            *out++ = static_cast<std::uint8_t>(replacement.text[k]);
    }
    Mapped rest = map_utf8_text_fast<TABLE>(block.subspan(base + taken_before), last, out);
    return {static_cast<std::size_t>(out - start) + rest.written, rest.kept};
}

// What code page 850 has of the characters of two bytes led by 0xC2 or 0xC3
// (U+0080-U+00FF), and of three bytes led by 0xE2, the only such lead it
// has: by their second byte 0x94-0x95 (U+2500-U+257F) or 0x96
// (U+2580-U+25BF), and U+2017, alone in its block. Zero: not there.
struct Cp850VectorTables {
    std::array<std::uint8_t, 128> latin1;
    std::array<std::uint8_t, 128> box_drawing;
    std::array<std::uint8_t, 64> blocks;
};

inline constexpr char32_t CP850_DOUBLE_LOW_LINE = 0x2017;

constexpr Cp850VectorTables make_cp850_vector_tables()
{
    Cp850VectorTables tables{};
    auto byte = [](char32_t code_point) {
        return code_point <= CP850_LAST_CODE_POINT ? CP850_BYTES[code_point] : std::uint8_t{0};
    };
    for (char32_t i = 0; i < 128; ++i) {
        tables.latin1[i] = byte(0x80 + i);
        tables.box_drawing[i] = byte(0x2500 + i);
    }
    for (char32_t i = 0; i < 64; ++i)
        tables.blocks[i] = byte(0x2580 + i);
    return tables;
}

inline constexpr Cp850VectorTables CP850_VECTOR_TABLES = make_cp850_vector_tables();

// The tables hold every character that code page 850 has from U+0800 on.
constexpr bool cp850_vector_tables_are_whole()
{
    for (char32_t code_point : CP850_CODE_POINTS) {
        bool listed = code_point < 0x800 || code_point == CP850_DOUBLE_LOW_LINE ||
                      (code_point >= 0x2500 && code_point < 0x25C0);
        if (!listed)
            return false;
    }
    return true;
}
static_assert(cp850_vector_tables_are_whole());

// The same as map_utf8_dos_fast with AVX-512. A group of ASCII, characters
// led by 0xC2 or 0xC3 and characters of three bytes led by 0xE2 (such as the
// typographic quotes) is looked up and compressed whole; any other group is
// taken a sequence at a time, as the portable form does. The group's last
// character may take the next group's first bytes; the last bytes of the
// block go to the fast form.
MAP_AVX512 inline Mapped map_utf8_dos_avx512(std::span<const std::uint8_t> block, bool last,
                                             Utf8State& state, std::uint8_t* out)
{
    if (byte_order_mark_pending(block, last, state))
        return {0, block.size()};
    const __m512i latin_low = _mm512_loadu_si512(CP850_VECTOR_TABLES.latin1.data());
    const __m512i latin_high = _mm512_loadu_si512(CP850_VECTOR_TABLES.latin1.data() + 64);
    const __m512i box_low = _mm512_loadu_si512(CP850_VECTOR_TABLES.box_drawing.data());
    const __m512i box_high = _mm512_loadu_si512(CP850_VECTOR_TABLES.box_drawing.data() + 64);
    const __m512i blocks = _mm512_loadu_si512(CP850_VECTOR_TABLES.blocks.data());
    // As signed bytes, the continuation bytes 0x80-0xBF are those below 0xC0.
    const __m512i continuation_end = every_byte(0xC0);
    const __m512i even = every_byte(0xFE);
    const __m512i lead_c2 = every_byte(0xC2);
    const __m512i lead_e2 = every_byte(0xE2);
    const __m512i second_94 = every_byte(0x94);
    const __m512i second_96 = every_byte(0x96);
    const __m512i second_80 = every_byte(0x80);
    const __m512i third_97 = every_byte(0x97);
    const __m512i double_low_line = every_byte(CP850_BYTES[CP850_DOUBLE_LOW_LINE]);
    const __m512i lost = every_byte('?');
    std::uint64_t lost_characters = 0;
    const std::uint8_t* bytes = block.data();
    std::uint8_t* const start = out;
    std::size_t base = 0;
    std::size_t taken_before = 0;  // the group's first bytes end the last one's character
    // Every sequence that starts in the group is whole in the block.
    for (; base + GROUP_SIZE + LONGEST_SEQUENCE - 1 <= block.size(); base += GROUP_SIZE) {
        __m512i group = _mm512_loadu_si512(bytes + base);
        __m512i second = _mm512_loadu_si512(bytes + base + 1);
        __m512i third = _mm512_loadu_si512(bytes + base + 2);
        std::uint64_t high = _mm512_movepi8_mask(group);
        std::uint64_t continued = _mm512_cmplt_epi8_mask(second, continuation_end);
        std::uint64_t two_byte =
            _mm512_mask_cmpeq_epi8_mask(continued, _mm512_and_si512(group, even), lead_c2);
        std::uint64_t three_byte = _mm512_mask_cmpeq_epi8_mask(
            _mm512_mask_cmplt_epi8_mask(continued, third, continuation_end), group, lead_e2);
        std::uint64_t characters = two_byte | three_byte;
        std::uint64_t taken =
            (characters << 1) | (three_byte << 2) | ((std::uint64_t{1} << taken_before) - 1);
        if ((high & ~(characters | taken)) != 0) {
            // A byte of another kind: the group a sequence at a time.
            state.lost_characters += lost_characters;
            lost_characters = 0;
            std::size_t at = base + taken_before;
            std::size_t end = base + GROUP_SIZE;
            while (at < end) {
                if (bytes[at] < 0x80)
                    *out++ = bytes[at++];
                else
                    at += map_dos_sequence(bytes + at, block.size() - at, last, state, out);
            }
            taken_before = at - end;
            continue;
        }
        __m512i written = _mm512_maskz_mov_epi8(~high, group);
        written = _mm512_mask_blend_epi8(
            two_byte, written,
            _mm512_permutex2var_epi8(latin_low, two_byte_index(group, second), latin_high));
        // Plain text has no three-byte character, dialogue one in most
        // groups: either way the branch is learnt.
        if (three_byte != 0) {
            written = _mm512_mask_blend_epi8(
                _mm512_mask_cmpeq_epi8_mask(three_byte, _mm512_and_si512(second, even), second_94),
                written,
                _mm512_permutex2var_epi8(box_low, two_byte_index(second, third), box_high));
            written = _mm512_mask_permutexvar_epi8(
                written, _mm512_mask_cmpeq_epi8_mask(three_byte, second, second_96), third, blocks);
            written = _mm512_mask_mov_epi8(
                written,
                _mm512_mask_cmpeq_epi8_mask(
                    _mm512_mask_cmpeq_epi8_mask(three_byte, second, second_80), third, third_97),
                double_low_line);
        }
        std::uint64_t missing = _mm512_mask_testn_epi8_mask(characters, written, written);
        written = _mm512_mask_mov_epi8(written, missing, lost);
        lost_characters += static_cast<std::uint64_t>(std::popcount(missing));
        std::uint64_t kept = ~taken;
        _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, written));
        out += std::popcount(kept);
        taken_before = static_cast<std::size_t>((two_byte >> 63) + (three_byte >> 62));
    }
    state.lost_characters += lost_characters;
    Mapped rest = map_utf8_dos_fast(block.subspan(base + taken_before), last, state, out);
    return {static_cast<std::size_t>(out - start) + rest.written, rest.kept};
}
#endif

template <const ReplacementTable& TABLE>
Mapped map_utf8_text(std::span<const std::uint8_t> block, bool last, std::uint8_t* out)
{
#if defined(MAP_BYTES_AVX2)
    if constexpr (slot_count(TABLE) > 0) {
        if (has_avx512_loops())
            return map_utf8_text_avx512<TABLE>(block, last, out);
    }
    if (has_fast_text_loops())
        return map_utf8_text_fast<TABLE>(block, last, out);
#endif
    return map_utf8_text_portable<TABLE>(block, last, out);
}

inline Mapped map_utf8_dos(std::span<const std::uint8_t> block, bool last, Utf8State& state,
                           std::uint8_t* out)
{
#if defined(MAP_BYTES_AVX2)
    if (has_avx512_loops())
        return map_utf8_dos_avx512(block, last, state, out);
    if (has_fast_text_loops())
        return map_utf8_dos_fast(block, last, state, out);
#endif
    return map_utf8_dos_portable<>(block, last, state, out);
}
