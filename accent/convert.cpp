#include "accent/convert.h"

#include "accent/map_block.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

// Large enough that the system calls vanish in the cost of the mapping, small
// enough for the stack: the output block holds eight bytes per input byte.
constexpr std::size_t BLOCK_SIZE = std::size_t{64} * 1024;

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

template <const ByteTable& TABLE>
int convert_bytes(std::FILE* input)
{
    std::uint8_t block[BLOCK_SIZE];
    for (;;) {
        ssize_t count = read_block(input, block);
        if (count <= 0)
            return count == 0 ? 0 : -1;
        std::span<std::uint8_t> read{block, static_cast<std::size_t>(count)};
        map_bytes<TABLE>(read);
        if (!write_block(read))
            return -1;
    }
}

template <const ReplacementTable& TABLE>
int convert_text(std::FILE* input)
{
    std::uint8_t block[BLOCK_SIZE + MAP_SLACK] = {};
    std::uint8_t converted[BLOCK_SIZE * LONGEST_REPLACEMENT + MAP_SLACK];
    for (;;) {
        ssize_t count = read_block(input, {block, BLOCK_SIZE});
        if (count <= 0)
            return count == 0 ? 0 : -1;
        std::size_t size = map_text<TABLE>({block, static_cast<std::size_t>(count)}, converted);
        if (!write_block({converted, size}))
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
