// Every mode's mapping loop on arbitrary bytes, held to the reference mapping:
// the output is exactly the concatenation of the per-byte replacements, so at
// most eight bytes for each input byte, wherever a block boundary falls.
#include "accent/map_block.h"
#include "tests/accent_oracle.h"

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
    if (mode == Mode::dos || mode == Mode::win) {
        if (mode == Mode::dos)
            map_bytes<DOS_BYTES>(bytes);
        else
            map_bytes<WIN_BYTES>(bytes);
        return {block.begin(), block.begin() + static_cast<std::ptrdiff_t>(input.size())};
    }
    std::vector<std::uint8_t> out(input.size() * LONGEST_REPLACEMENT + MAP_SLACK);
    std::size_t size = 0;
    switch (mode) {
    case Mode::ascii: size = map_text<ASCII_REPLACEMENTS>(bytes, out.data()); break;
    case Mode::html: size = map_text<HTML_REPLACEMENTS>(bytes, out.data()); break;
    default: size = map_text<INFORM_REPLACEMENTS>(bytes, out.data()); break;
    }
    if (size > input.size() * LONGEST_REPLACEMENT)
        std::abort();
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    auto mode = static_cast<Mode>(data[0] % 5);
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    // The converter maps each block it reads on its own: split where the input says.
    std::size_t split = input.empty() ? 0 : data[1] % (input.size() + 1);
    std::string output = map_with(mode, input.substr(0, split)) + map_with(mode, input.substr(split));
    if (output != expected_for(mode, input))
        std::abort();
    return 0;
}
