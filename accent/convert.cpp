#include "accent/convert.h"

#include "accent/mappings.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

// Large enough that the system calls vanish in the cost of the mapping, small
// enough for the stack: the output block holds eight bytes per input byte.
constexpr std::size_t BLOCK_SIZE = 64 * 1024;
constexpr std::size_t LONGEST_REPLACEMENT = 8;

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

// Modes whose replacements are single bytes translate each block in place.
int convert_bytes(std::FILE* input, const ByteTable& table)
{
    std::uint8_t block[BLOCK_SIZE];
    for (;;) {
        ssize_t count = read_block(input, block);
        if (count <= 0)
            return count == 0 ? 0 : -1;
        auto size = static_cast<std::size_t>(count);
        for (std::size_t i = 0; i < size; ++i)
            block[i] = table[block[i]];
        if (!write_block({block, size}))
            return -1;
    }
}

// Modes with longer replacements copy eight bytes for every input byte and
// advance by the replacement's length, which keeps the loop free of branches.
int convert_text(std::FILE* input, const ReplacementTable& table)
{
    std::uint8_t block[BLOCK_SIZE];
    std::uint8_t converted[BLOCK_SIZE * LONGEST_REPLACEMENT];
    for (;;) {
        ssize_t count = read_block(input, block);
        if (count <= 0)
            return count == 0 ? 0 : -1;
        std::uint8_t* out = converted;
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            const Replacement& replacement = table[block[i]];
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
    return convert_text(input, ASCII_REPLACEMENTS);
}

int convert_html(std::FILE* input)
{
    return convert_text(input, HTML_REPLACEMENTS);
}

int convert_dos(std::FILE* input)
{
    return convert_bytes(input, DOS_BYTES);
}

int convert_win(std::FILE* input)
{
    return convert_bytes(input, WIN_BYTES);
}

int convert_inform(std::FILE* input)
{
    return convert_text(input, INFORM_REPLACEMENTS);
}
