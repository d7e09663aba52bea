// The mapping loops of glyvo, one block at a time and without I/O, so that
// the converter, its benchmarks and its fuzz target run the same code.
//
// Text is mostly bytes that no mode rewrites, so the loops take a group of 64
// bytes at a time, copy it whole, and go through the table only for the bytes
// that rewrite_mask flags.
#pragma once

#include "accent/mappings.h"
#include "accent/rewrite_mask.h"
#include "common/cpu_features.h"

#include <algorithm>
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
// The text loops' fast form: see map_text_fast.
#define MAP_TEXT_FAST __attribute__((target("avx2,bmi,bmi2,popcnt"), flatten))
inline bool has_fast_text_loops()
{
    return cpu_has(CpuFeature::AVX2) && cpu_has(CpuFeature::BMI) && cpu_has(CpuFeature::BMI2) &&
           cpu_has(CpuFeature::POPCNT);
}
// The loops' AVX-512 forms: 64-byte lookups (VBMI's two-table byte permute)
// and compressing moves (VBMI2), on the processors of the fast form. The
// text loops leave the last bytes of a block, under a group, to the fast form.
#define MAP_AVX512                                                                                 \
    __attribute__((                                                                                \
        target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,popcnt"), flatten))
inline bool has_avx512_loops()
{
    return has_fast_text_loops() && cpu_has(CpuFeature::AVX512F) && cpu_has(CpuFeature::AVX512BW) &&
           cpu_has(CpuFeature::AVX512VL) && cpu_has(CpuFeature::AVX512VBMI) &&
           cpu_has(CpuFeature::AVX512VBMI2);
}
#endif

inline constexpr std::size_t LONGEST_REPLACEMENT = 8;

// What walk_flagged copies of a run of unchanged bytes at once, whatever the
// run's length: in Italian text all but a few runs in a hundred are shorter,
// so that the copy costs no branch that the predictor could miss.
inline constexpr std::size_t RUN_COPY = 128;

// map_text reads and writes whole runs and groups past the bytes that count:
// its input must be followed by this many readable bytes, its output must
// have room for LONGEST_REPLACEMENT bytes per input byte and this many more.
inline constexpr std::size_t MAP_SLACK = RUN_COPY;
static_assert(MAP_SLACK >= GROUP_SIZE);

// How much of a block walk_flagged lists at once: small enough for the list
// to stay in the core's first cache beside the text.
inline constexpr std::size_t LIST_SPAN = 4096;

// The positions that list_flagged writes for every group, whether the group
// has that many flagged bytes or not: all but a few groups in a hundred of
// Italian text have fewer, so that their count, which chance makes different
// in every group, costs no mispredicted branch.
inline constexpr int LISTED_PER_GROUP = 4;

// Keeps the compiler from knowing anything of `value` afterwards: where it
// could tell that a mask has run out, it would turn the fixed count of steps
// back into a branch on it.
inline void hide_from_optimizer(std::uint64_t& value)
{
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(value));
#else
    static_cast<void>(value);
#endif
}

// Copies the `length` unchanged bytes at `in` to `out`, and up to RUN_COPY
// bytes more past them (a longer run: up to 31 more).
inline void copy_run(std::uint8_t* out, const std::uint8_t* in, std::size_t length)
{
#if defined(__GNUC__) || defined(__clang__)
    // In 32-byte pieces where the processor has them (memcpy would take 16),
    // and a longer run in a loop of its own: memcpy's choice of a way for
    // each length would be a branch to mispredict.
    using Piece = std::uint8_t __attribute__((vector_size(32)));
    auto copy_piece = [&](std::size_t at) {
        Piece piece;
        std::memcpy(&piece, in + at, sizeof piece);
        std::memcpy(out + at, &piece, sizeof piece);
    };
    for (std::size_t at = 0; at < RUN_COPY; at += sizeof(Piece))
        copy_piece(at);
    if (length > RUN_COPY) [[unlikely]] {
        for (std::size_t at = RUN_COPY; at < length; at += sizeof(Piece))
            copy_piece(at);
    }
#else
    std::memcpy(out, in, RUN_COPY);
    if (length > RUN_COPY)
        std::memcpy(out + RUN_COPY, in + RUN_COPY, length - RUN_COPY);
#endif
}

// Writes to `list` the positions in [begin, end) of the bytes that
// `flagged(group)` marks, for each group of 64 from `begin` on in turn, and
// returns their count. The list must have room for end - begin +
// LISTED_PER_GROUP positions.
template <typename Flagged>
std::size_t list_flagged(const std::uint8_t* bytes, std::size_t begin, std::size_t end,
                         std::uint32_t* list, Flagged& flagged)
{
    std::uint32_t* next = list;
    auto list_group = [&next](std::uint64_t mask, std::size_t base) {
        auto count = static_cast<std::size_t>(std::popcount(mask));
        auto position = [base](std::uint64_t bits) {
            return static_cast<std::uint32_t>(base +
                                              static_cast<std::size_t>(std::countr_zero(bits)));
        };
        for (int k = 0; k < LISTED_PER_GROUP; ++k) {
            next[k] = position(mask);
            mask &= mask - 1;
            hide_from_optimizer(mask);
        }
        for (std::uint32_t* more = next + LISTED_PER_GROUP; mask != 0; mask &= mask - 1)
            *more++ = position(mask);
        next += count;
    };
    std::size_t base = begin;
    for (; base + GROUP_SIZE <= end; base += GROUP_SIZE)
        list_group(flagged(bytes + base), base);
    if (base < end)
        list_group(flagged(bytes + base) & ((std::uint64_t{1} << (end - base)) - 1), base);
    return static_cast<std::size_t>(next - list);
}

// What a walk over a block did.
struct Mapped {
    std::size_t written;  // bytes written to the output
    std::size_t kept;     // bytes at the end of the block left for the next one
};

// The walk the text loops share. The block is copied to `out`, except that
// at each byte that `flagged(group)` marks (groups of 64 from the start),
// `map_flagged(at, available, out)` writes what the bytes from there become,
// advancing `out`, and returns how many it took, which may cover later
// flagged bytes, or 0 to keep the bytes from `at` on for the next block.
// `flagged` may carry state from one group to the next.
template <typename Flagged, typename MapFlagged>
Mapped walk_flagged(std::span<const std::uint8_t> block, std::uint8_t* out, Flagged flagged,
                    MapFlagged map_flagged)
{
    const std::uint8_t* bytes = block.data();
    const std::size_t size = block.size();
    std::uint8_t* const start = out;
    auto written = [&] { return static_cast<std::size_t>(out - start); };
    std::uint32_t list[LIST_SPAN + LISTED_PER_GROUP];
    std::size_t done = 0;  // the bytes before this one are written out
    for (std::size_t begin = 0; begin < size; begin += LIST_SPAN) {
        std::size_t end = std::min(size, begin + LIST_SPAN);
        std::size_t count = list_flagged(bytes, begin, end, list, flagged);
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t at = list[k];
            if (at < done)
                continue;  // taken with the sequence before it
            copy_run(out, bytes + done, at - done);
            out += at - done;
            std::size_t taken = map_flagged(bytes + at, size - at, out);
            if (taken == 0)
                return {written(), size - at};
            done = at + taken;
        }
    }
    copy_run(out, bytes + done, size - done);
    return {written() + (size - done), 0};
}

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

#if defined(MAP_BYTES_AVX2)
MAP_AVX512 inline __m512i every_byte(std::uint8_t byte)
{
    return _mm512_set1_epi8(static_cast<char>(byte));
}

// The top half of a table (bytes 0x80-0xFF) as the two halves of a
// two-table byte permute: indexed by the low seven bits of a byte.
MAP_AVX512 inline void load_top_half(const std::array<std::uint8_t, 128>& top, __m512i& low,
                                     __m512i& high)
{
    low = _mm512_loadu_si512(top.data());
    high = _mm512_loadu_si512(top.data() + 64);
}

template <const ByteTable& TABLE>
inline constexpr std::array<std::uint8_t, 128> BYTE_TABLE_TOP = [] {
    std::array<std::uint8_t, 128> top{};
    for (std::size_t i = 0; i < 128; ++i)
        top[i] = TABLE[0x80 + i];
    return top;
}();

// With AVX-512, 64 bytes at a time: every byte from 0x80 on is looked up in
// one permute over the table's top half; the bytes below stay as they are,
// which every byte table leaves them.
template <const ByteTable& TABLE>
MAP_AVX512 void map_bytes_avx512(std::span<std::uint8_t> block)
{
    static_assert(low_rewritten_byte(TABLE) == -1);
    __m512i low;
    __m512i high;
    load_top_half(BYTE_TABLE_TOP<TABLE>, low, high);
    std::uint8_t* bytes = block.data();
    const std::size_t size = block.size();
    for (std::size_t i = 0; i < size; i += GROUP_SIZE) {
        // The last group partly: lanes past the end are neither read nor written.
        std::size_t left = size - i;
        __mmask64 lanes = left >= GROUP_SIZE ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
        __m512i input = _mm512_maskz_loadu_epi8(lanes, bytes + i);
        __m512i output = _mm512_mask_blend_epi8(_mm512_movepi8_mask(input), input,
                                                _mm512_permutex2var_epi8(low, input, high));
        _mm512_mask_storeu_epi8(bytes + i, lanes, output);
    }
}
#endif

// Single-byte replacements: rewrites `block` in place, with AVX-512 or AVX2
// where the processor has it.
template <const ByteTable& TABLE>
void map_bytes(std::span<std::uint8_t> block)
{
#if defined(MAP_BYTES_AVX2)
    if (has_avx512_loops()) {
        map_bytes_avx512<TABLE>(block);
        return;
    }
    if (cpu_has(CpuFeature::AVX2)) {
        map_bytes_avx2<TABLE>(block);
        return;
    }
#endif
    map_bytes_portable<TABLE>(block);
}

// Replacements of one to eight bytes, on any processor: copies the block,
// writing in place of each byte that changes its replacement (always eight
// bytes, advancing by its length). Returns the number of bytes written to
// `out`.
template <const ReplacementTable& TABLE, typename Masks = GroupMasks>
std::size_t map_text_portable(std::span<const std::uint8_t> block, std::uint8_t* out)
{
    constexpr int LOW_BYTE = low_rewritten_byte(TABLE);
    return walk_flagged(
               block, out,
               [](const std::uint8_t* group) { return Masks::template rewrite<LOW_BYTE>(group); },
               [](const std::uint8_t* at, std::size_t, std::uint8_t*& to) {
                   const Replacement& replacement = TABLE[*at];
                   std::memcpy(to, replacement.text.data(), LONGEST_REPLACEMENT);
                   to += replacement.length;
                   return std::size_t{1};
               })
        .written;
}

#if defined(MAP_BYTES_AVX2)
// The same, compiled whole (every call inlined) for processors with AVX2 and
// the bit instructions: counting and finding the flagged bytes of a group is
// then an instruction each, in place of a library call and a test for zero.
template <const ReplacementTable& TABLE>
MAP_TEXT_FAST std::size_t map_text_fast(std::span<const std::uint8_t> block, std::uint8_t* out)
{
    return map_text_portable<TABLE, GroupMasksAvx2>(block, out);
}
#endif

// The AVX-512 text loops write each byte's replacement in SlotCount slots,
// the first being the byte itself wherever it stays, and compress away the
// empty slots: a table suits them when every byte below 0x80 stays and every
// replacement from 0x80 on fits the slots, without a zero byte, which marks a
// slot empty. SlotCount 0: the table does not suit (the HTML mode: up to
// eight bytes, and the ampersand).
constexpr std::size_t slot_count(const ReplacementTable& table)
{
    if (low_rewritten_byte(table) != -1)
        return 0;
    std::size_t longest = 1;
    for (std::size_t byte = 0x80; byte < table.size(); ++byte) {
        const Replacement& entry = table[byte];
        for (std::size_t k = 0; k < entry.text.size(); ++k) {
            if ((k < entry.length) != (entry.text[k] != 0))
                return 0;
        }
        longest = std::max<std::size_t>(longest, entry.length);
    }
    return longest <= 3 ? longest : 0;
}

static_assert(slot_count(ASCII_REPLACEMENTS) == 2);
static_assert(slot_count(INFORM_REPLACEMENTS) == 3);
static_assert(slot_count(HTML_REPLACEMENTS) == 0);

#if defined(MAP_BYTES_AVX2)
// Slot k of the replacements of 0x80-0xFF, for the permute of load_top_half.
template <const ReplacementTable& TABLE, std::size_t SLOTS>
inline constexpr std::array<std::array<std::uint8_t, 128>, SLOTS> SLOT_TABLES = [] {
    std::array<std::array<std::uint8_t, 128>, SLOTS> slots{};
    for (std::size_t k = 0; k < SLOTS; ++k) {
        for (std::size_t i = 0; i < 128; ++i)
            slots[k][i] = static_cast<std::uint8_t>(TABLE[0x80 + i].text[k]);
    }
    return slots;
}();

// Where the slots of a group's 64 bytes go: SLOTS vectors of 64 slots, slot
// s holding slot s % SLOTS of byte s / SLOTS.
template <std::size_t SLOTS>
struct SlotLayout {
    // Per vector, two permutes: for each slot, its byte among the first two
    // slots' vectors (the second's from 64 on); then the third slots from
    // the third slots' vector (from 64 on), every other slot kept in place.
    std::array<std::array<std::uint8_t, 64>, SLOTS> first_two;
    std::array<std::array<std::uint8_t, 64>, SLOTS> third;
    std::array<std::uint64_t, SLOTS> first_slots;  // the slots that are a byte's first
    std::array<std::size_t, SLOTS> first_byte;     // the byte of the vector's first slot
};

template <std::size_t SLOTS>
constexpr SlotLayout<SLOTS> make_slot_layout()
{
    SlotLayout<SLOTS> layout{};
    for (std::size_t vector = 0; vector < SLOTS; ++vector) {
        layout.first_byte[vector] = (64 * vector + SLOTS - 1) / SLOTS;
        for (std::size_t t = 0; t < 64; ++t) {
            std::size_t slot = 64 * vector + t;
            auto byte = static_cast<std::uint8_t>(slot / SLOTS);
            std::size_t k = slot % SLOTS;
            layout.first_two[vector][t] = static_cast<std::uint8_t>(k == 1 ? 64 + byte : byte);
            layout.third[vector][t] = static_cast<std::uint8_t>(k == 2 ? 64 + byte : t);
            if (k == 0)
                layout.first_slots[vector] |= std::uint64_t{1} << t;
        }
    }
    return layout;
}

template <std::size_t SLOTS>
inline constexpr SlotLayout<SLOTS> SLOT_LAYOUT = make_slot_layout<SLOTS>();

// Writes to `out` the slots of a group of 64 bytes and advances it: slot k
// of each byte is in `slots[k]` (the first slot: the byte itself, or its
// replacement's first byte; a zero in any later slot: empty). With DROPS,
// the first slot of the bytes of `dropped` is empty where it is zero too.
template <std::size_t SLOTS, bool DROPS>
MAP_AVX512 inline void write_slots(const __m512i (&slots)[SLOTS], std::uint64_t dropped,
                                   std::uint8_t*& out)
{
    constexpr const SlotLayout<SLOTS>& LAYOUT = SLOT_LAYOUT<SLOTS>;
    for (std::size_t vector = 0; vector < SLOTS; ++vector) {
        __m512i written = slots[0];
        if constexpr (SLOTS >= 2)
            written = _mm512_permutex2var_epi8(
                slots[0], _mm512_loadu_si512(LAYOUT.first_two[vector].data()), slots[1]);
        if constexpr (SLOTS >= 3)
            written = _mm512_permutex2var_epi8(
                written, _mm512_loadu_si512(LAYOUT.third[vector].data()), slots[2]);
        const std::uint64_t firsts = LAYOUT.first_slots[vector];
        std::uint64_t kept = _mm512_test_epi8_mask(written, written);
        if constexpr (DROPS)
            kept |= _pdep_u64(~dropped >> LAYOUT.first_byte[vector], firsts);
        else
            kept |= firsts;
        _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, written));
        out += std::popcount(kept);
    }
}

// Fills `slots` for a group: the bytes of `rewritten` take the replacement
// that `index` (its low seven bits) picks from the top half of the table;
// every other byte stays as it is in `bytes`, its later slots empty.
template <std::size_t SLOTS>
MAP_AVX512 inline void look_up_slots(const __m512i (&low)[SLOTS], const __m512i (&high)[SLOTS],
                                     __m512i bytes, __m512i index, std::uint64_t rewritten,
                                     __m512i (&slots)[SLOTS])
{
    slots[0] =
        _mm512_mask_blend_epi8(rewritten, bytes, _mm512_permutex2var_epi8(low[0], index, high[0]));
    for (std::size_t k = 1; k < SLOTS; ++k)
        slots[k] = _mm512_maskz_permutex2var_epi8(rewritten, low[k], index, high[k]);
}

template <const ReplacementTable& TABLE, std::size_t SLOTS>
MAP_AVX512 inline void load_slot_tables(__m512i (&low)[SLOTS], __m512i (&high)[SLOTS])
{
    for (std::size_t k = 0; k < SLOTS; ++k)
        load_top_half(SLOT_TABLES<TABLE, SLOTS>[k], low[k], high[k]);
}

// With AVX-512, 64 bytes at a time and no branch but THIRD_SLOT_RARE's: every
// byte from 0x80 on is looked up, slot by slot, and the empty slots are
// compressed away. For the tables that slot_count suits.
template <const ReplacementTable& TABLE>
MAP_AVX512 std::size_t map_text_avx512(std::span<const std::uint8_t> block, std::uint8_t* out)
{
    constexpr std::size_t SLOTS = slot_count(TABLE);
    static_assert(SLOTS > 0);
    __m512i low[SLOTS];
    __m512i high[SLOTS];
    load_slot_tables<TABLE, SLOTS>(low, high);
    const std::uint8_t* bytes = block.data();
    std::uint8_t* const start = out;
    std::size_t base = 0;
    for (; base + GROUP_SIZE <= block.size(); base += GROUP_SIZE) {
        __m512i group = _mm512_loadu_si512(bytes + base);
        __m512i slots[SLOTS];
        look_up_slots(low, high, group, group, _mm512_movepi8_mask(group), slots);
        if constexpr (SLOTS == 3 && THIRD_SLOT_RARE<TABLE>) {
            if (_mm512_test_epi8_mask(slots[2], slots[2]) == 0) {
                const __m512i two[2] = {slots[0], slots[1]};
                write_slots<2, false>(two, 0, out);
                continue;
            }
        }
        write_slots<SLOTS, false>(slots, 0, out);
    }
    auto written = static_cast<std::size_t>(out - start);
    return written + map_text_fast<TABLE>(block.subspan(base), out);
}
#endif

template <const ReplacementTable& TABLE>
std::size_t map_text(std::span<const std::uint8_t> block, std::uint8_t* out)
{
#if defined(MAP_BYTES_AVX2)
    if constexpr (slot_count(TABLE) > 0) {
        if (has_avx512_loops())
            return map_text_avx512<TABLE>(block, out);
    }
    if (has_fast_text_loops())
        return map_text_fast<TABLE>(block, out);
#endif
    return map_text_portable<TABLE>(block, out);
}
