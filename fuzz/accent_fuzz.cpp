// Every mode's mapping loop on arbitrary bytes, held to the reference mapping
// of tests/accent_oracle.h, wherever the block boundaries fall: the form this
// processor runs (AVX-512, AVX2) and the portable one. Without -u
// the output is exactly the concatenation of the per-byte replacements, so at
// most eight bytes for each input byte. With -u the UTF-8 loops run as the
// converter runs them, a sequence cut off by a block's end carried in front
// of the next block, or in blocks cut where characters start and each
// converted on its own, as on several cores; the output and the count of
// lost characters are those of the byte-by-byte reading of the whole input.
#include "accent/map_block.h"
#include "accent/map_utf8.h"
#include "tests/accent_oracle.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string map_with(Mode mode, std::string_view input)
{
    std::vector<std::uint8_t> block(input.begin(), input.end());
    block.resize(input.size() + MAP_SLACK);
    std::span<std::uint8_t> bytes(block.data(), input.size());
    if (mode == Mode::DOS || mode == Mode::WIN) {
        // The form this processor runs, and the portable one.
        std::vector<std::uint8_t> portable(input.begin(), input.end());
        if (mode == Mode::DOS) {
            map_bytes<DOS_BYTES>(bytes);
            map_bytes_portable<DOS_BYTES>(portable);
        } else {
            map_bytes<WIN_BYTES>(bytes);
            map_bytes_portable<WIN_BYTES>(portable);
        }
        if (!std::equal(portable.begin(), portable.end(), block.begin()))
            std::abort();
        return {block.begin(), block.begin() + static_cast<std::ptrdiff_t>(input.size())};
    }
    // The form this processor runs, and the portable one.
    std::string mapped[2];
    for (bool portable : {false, true}) {
        std::vector<std::uint8_t> out(input.size() * LONGEST_REPLACEMENT + MAP_SLACK);
        std::size_t size = 0;
        switch (mode) {
        case Mode::ASCII:
            size = portable ? map_text_portable<ASCII_REPLACEMENTS>(bytes, out.data())
                            : map_text<ASCII_REPLACEMENTS>(bytes, out.data());
            break;
        case Mode::HTML:
            size = portable ? map_text_portable<HTML_REPLACEMENTS>(bytes, out.data())
                            : map_text<HTML_REPLACEMENTS>(bytes, out.data());
            break;
        default:
            size = portable ? map_text_portable<INFORM_REPLACEMENTS>(bytes, out.data())
                            : map_text<INFORM_REPLACEMENTS>(bytes, out.data());
            break;
        }
        if (size > input.size() * LONGEST_REPLACEMENT)
            std::abort();
        mapped[portable ? 1 : 0].assign(out.begin(),
                                        out.begin() + static_cast<std::ptrdiff_t>(size));
    }
    if (mapped[0] != mapped[1])
        std::abort();
    return mapped[0];
}

// One call of a UTF-8 loop on `bytes`, which are followed by nothing but
// the slack the loops are promised: the form this processor runs, or the
// portable one.
Mapped map_utf8_with(Mode mode, bool portable, const std::vector<std::uint8_t>& bytes, bool last,
                     Utf8State& state, std::vector<std::uint8_t>& out)
{
    std::vector<std::uint8_t> block(bytes);
    block.resize(bytes.size() + UTF8_MAP_SLACK);
    std::span<const std::uint8_t> input(block.data(), bytes.size());
    out.assign(bytes.size() * LONGEST_REPLACEMENT + UTF8_MAP_SLACK, 0);
    std::uint8_t* to = out.data();
    switch (mode) {
    case Mode::ASCII:
        return portable ? map_utf8_text_portable<UTF8_ASCII_REPLACEMENTS>(input, last, to)
                        : map_utf8_text<UTF8_ASCII_REPLACEMENTS>(input, last, to);
    case Mode::HTML:
        return portable ? map_utf8_text_portable<UTF8_HTML_REPLACEMENTS>(input, last, to)
                        : map_utf8_text<UTF8_HTML_REPLACEMENTS>(input, last, to);
    case Mode::INFORM:
        return portable ? map_utf8_text_portable<UTF8_INFORM_REPLACEMENTS>(input, last, to)
                        : map_utf8_text<UTF8_INFORM_REPLACEMENTS>(input, last, to);
    case Mode::DOS:
        return portable ? map_utf8_dos_portable<>(input, last, state, to)
                        : map_utf8_dos(input, last, state, to);
    case Mode::WIN:
        return {portable ? map_text_portable<CP850_TO_UTF8>(input, to)
                         : map_text<CP850_TO_UTF8>(input, to),
                0};
    }
    std::abort();
}

// The input read in pieces of the given sizes, the last piece being the rest.
Utf8Expected map_utf8_in_pieces(Mode mode, bool portable, std::string_view input,
                                const std::vector<std::size_t>& piece_sizes)
{
    Utf8Expected result;
    Utf8State state;
    std::vector<std::uint8_t> block;  // the kept bytes, then the piece
    std::vector<std::uint8_t> out;
    std::size_t read = 0;
    for (std::size_t piece = 0;; ++piece) {
        std::size_t size = piece < piece_sizes.size() ? piece_sizes[piece] : input.size() - read;
        size = std::min(size, input.size() - read);
        if (size == 0 && read < input.size())
            continue;  // a read returns nothing only at the end of input
        block.insert(block.end(), input.begin() + static_cast<std::ptrdiff_t>(read),
                     input.begin() + static_cast<std::ptrdiff_t>(read + size));
        read += size;
        bool last = size == 0;  // the converter learns of the end from an empty read
        Mapped mapped = map_utf8_with(mode, portable, block, last, state, out);
        std::size_t longest = mode == Mode::DOS ? block.size() : block.size() * LONGEST_REPLACEMENT;
        if (mapped.written > longest || mapped.kept >= LONGEST_SEQUENCE ||
            mapped.kept > block.size() || (last && mapped.kept != 0))
            std::abort();
        result.output.append(out.begin(),
                             out.begin() + static_cast<std::ptrdiff_t>(mapped.written));
        if (last)
            break;
        block.erase(block.begin(), block.end() - static_cast<std::ptrdiff_t>(mapped.kept));
    }
    result.lost_characters = state.lost_characters;
    return result;
}

// The input as the converter cuts it on several cores: blocks of
// `block_size` bytes, each moved on to where a character starts
// (character_start, which looks at up to LONGEST_SEQUENCE - 1 bytes of the
// next block) and converted on its own as if it ended the input; only the
// first one is at the input's start. The last block runs to the end of
// input where the bytes to look at run out.
Utf8Expected map_utf8_in_blocks(Mode mode, bool portable, std::string_view input,
                                std::size_t block_size)
{
    Utf8Expected result;
    std::vector<std::uint8_t> out;
    std::size_t begin = 0;
    for (std::size_t boundary = block_size;; boundary += block_size) {
        std::size_t end = input.size();
        if (boundary + LONGEST_SEQUENCE - 1 <= input.size()) {
            const auto* next = reinterpret_cast<const std::uint8_t*>(input.data()) + boundary;
            end = boundary + character_start({next, input.size() - boundary});
        }
        Utf8State state;
        state.at_start = begin == 0;
        const std::vector<std::uint8_t> block(input.begin() + static_cast<std::ptrdiff_t>(begin),
                                              input.begin() + static_cast<std::ptrdiff_t>(end));
        Mapped mapped = map_utf8_with(mode, portable, block, true, state, out);
        if (mapped.kept != 0)
            std::abort();
        result.output.append(out.begin(),
                             out.begin() + static_cast<std::ptrdiff_t>(mapped.written));
        result.lost_characters += state.lost_characters;
        if (end == input.size())
            return result;
        begin = end;
    }
}

Cp850Repertoire cp850_repertoire()
{
    Cp850Repertoire repertoire{};
    std::copy(CP850_CODE_POINTS.begin(), CP850_CODE_POINTS.end(), repertoire.begin());
    return repertoire;
}

}  // namespace

// data[0]: the mode, and whether with -u; data[1]: where the blocks end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    auto mode = static_cast<Mode>(data[0] % 5);
    bool utf8 = data[0] % 10 >= 5;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    // The converter maps each block it reads on its own: split where the input says.
    std::size_t split = input.empty() ? 0 : data[1] % (input.size() + 1);
    if (!utf8) {
        std::string output =
            map_with(mode, input.substr(0, split)) + map_with(mode, input.substr(split));
        if (output != expected_for(mode, input))
            std::abort();
        return 0;
    }
    // Below 128 one split; from 128 on, pieces of 1 to 80 bytes (reads from a
    // pipe fed a byte at a time, and sequences across groups).
    std::vector<std::size_t> pieces;
    if (data[1] < 128) {
        pieces = {split};
    } else {
        std::size_t piece = (data[1] - 128) % 80 + 1;
        pieces.assign(input.size() / piece + 1, piece);
    }
    static const Cp850Repertoire cp850 = cp850_repertoire();
    Utf8Expected expected = expected_utf8_for(mode, input, cp850);
    // And in blocks of 1 to 61 bytes, as on several cores.
    const std::size_t block_size = data[1] % 61 + 1;
    for (bool portable : {false, true}) {
        for (const Utf8Expected& output : {map_utf8_in_pieces(mode, portable, input, pieces),
                                           map_utf8_in_blocks(mode, portable, input, block_size)}) {
            if (output.output != expected.output ||
                output.lost_characters != expected.lost_characters)
                std::abort();
        }
    }
    return 0;
}
