#include "accent/convert.h"

#include "accent/mappings.h"
#include "accent/rewrite_mask.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace {

// Large enough that the system calls vanish in the cost of the mapping, small
// enough for the stack: the output block holds eight bytes per input byte.
constexpr std::size_t BLOCK_SIZE = 64 * 1024;
constexpr std::size_t LONGEST_REPLACEMENT = 8;

// Text is mostly bytes that no mode rewrites, so the loops take a group of 64
// bytes at a time, copy it whole, and go through the table only for the bytes
// that rewrite_mask flags.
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

void copy_group(std::uint8_t* to, const std::uint8_t* from)
{
    std::memcpy(to, from, GROUP_SIZE);
}

// Reads what the input has ready, up to the size of `block`. Returns the count,
// 0 at the end of input, -1 on a read error. Interactive input is thus
// converted line by line instead of waiting for a full block.
ssize_t read_block(std::FILE* input, std::span<std::uint8_t> block)
{
    for (;;) {
        ssize_t count = ::read(fileno(input), block.data(), block.size());
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

bool write_block(std::span<const std::uint8_t> block)
{
    return std::fwrite(block.data(), 1, block.size(), stdout) == block.size();
}

// Modes whose replacements are single bytes rewrite each block in place.
template <const ByteTable& TABLE>
int convert_bytes(std::FILE* input)
{
    constexpr int LOW_BYTE = low_rewritten_byte(TABLE);
    std::uint8_t block[BLOCK_SIZE];
    for (;;) {
        ssize_t count = read_block(input, block);
        if (count <= 0)
            return count == 0 ? 0 : -1;
        auto size = static_cast<std::size_t>(count);
        std::size_t i = 0;
        for (; i + GROUP_SIZE <= size; i += GROUP_SIZE) {
            for (std::uint64_t mask = rewrite_mask<LOW_BYTE>(block + i); mask != 0; mask &= mask - 1) {
                std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
                block[at] = TABLE[block[at]];
            }
        }
        for (; i < size; ++i)
            block[i] = TABLE[block[i]];
        if (!write_block({block, size}))
            return -1;
    }
}

// Modes with longer replacements copy each group whole, then, for each byte
// that changes, write its replacement (always eight bytes, advancing by its
// length) and copy the rest of the group again after it.
template <const ReplacementTable& TABLE>
int convert_text(std::FILE* input)
{
    constexpr int LOW_BYTE = low_rewritten_byte(TABLE);
    // The slack after each buffer takes the whole-group copies that run past
    // the bytes that count.
    std::uint8_t block[BLOCK_SIZE + GROUP_SIZE] = {};
    std::uint8_t converted[BLOCK_SIZE * LONGEST_REPLACEMENT + GROUP_SIZE];
    for (;;) {
        ssize_t count = read_block(input, {block, BLOCK_SIZE});
        if (count <= 0)
            return count == 0 ? 0 : -1;
        auto size = static_cast<std::size_t>(count);
        std::uint8_t* out = converted;
        std::size_t i = 0;
        for (; i + GROUP_SIZE <= size; i += GROUP_SIZE) {
            const std::uint8_t* group = block + i;
            copy_group(out, group);
            std::size_t copied_from = 0;
            for (std::uint64_t mask = rewrite_mask<LOW_BYTE>(group); mask != 0; mask &= mask - 1) {
                auto at = static_cast<std::size_t>(std::countr_zero(mask));
                out += at - copied_from;
                const Replacement& replacement = TABLE[group[at]];
                std::memcpy(out, replacement.text.data(), LONGEST_REPLACEMENT);
                out += replacement.length;
                copied_from = at + 1;
                copy_group(out, group + copied_from);
            }
            out += GROUP_SIZE - copied_from;
        }
        for (; i < size; ++i) {
            const Replacement& replacement = TABLE[block[i]];
            std::memcpy(out, replacement.text.data(), LONGEST_REPLACEMENT);
            out += replacement.length;
        }
        if (!write_block({converted, static_cast<std::size_t>(out - converted)}))
            return -1;
    }
}

}  // namespace

int convert_ascii(std::FILE* input)
{
    return convert_text<ASCII_REPLACEMENTS>(input);
}

int convert_html(std::FILE* input)
{
    return convert_text<HTML_REPLACEMENTS>(input);
}

int convert_dos(std::FILE* input)
{
    return convert_bytes<DOS_BYTES>(input);
}

int convert_win(std::FILE* input)
{
    return convert_bytes<WIN_BYTES>(input);
}

int convert_inform(std::FILE* input)
{
    return convert_text<INFORM_REPLACEMENTS>(input);
}
