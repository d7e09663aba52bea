// What each output mode writes for every input byte: the fixed set of Italian
// accented letters and signs of code page 850 and Latin-1, everything else
// unchanged. One 256-entry table per mode, built at compile time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// A replacement of one to eight bytes, padded so that it can always be copied
// as eight bytes and the output advanced by `length`.
struct Replacement {
    std::uint8_t length;
    std::array<char, 8> text;
};

using ReplacementTable = std::array<Replacement, 256>;

// Whether text has so few bytes whose replacement is three bytes long that
// the AVX-512 loop (accent/map_block.h) writes a group without them in two
// slots a byte, a third less work, at the cost of a branch: not where they
// are the accented vowels themselves (Inform), which most groups have.
template <const ReplacementTable& TABLE>
inline constexpr bool THIRD_SLOT_RARE = false;
using ByteTable = std::array<std::uint8_t, 256>;

struct TextRule {
    std::uint8_t byte;
    std::string_view text;
};

struct ByteRule {
    std::uint8_t byte;
    std::uint8_t replacement;
};

// Writes each rule's text over the entry of its byte.
template <std::size_t N>
constexpr void apply_rules(ReplacementTable& table, const TextRule (&rules)[N])
{
    for (const TextRule& rule : rules) {
        Replacement& entry = table[rule.byte];
        entry = {static_cast<std::uint8_t>(rule.text.size()), {}};
        for (std::size_t i = 0; i < rule.text.size(); ++i)
            entry.text[i] = rule.text[i];
    }
}

template <std::size_t N>
constexpr ReplacementTable make_replacement_table(const TextRule (&rules)[N])
{
    ReplacementTable table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = {1, {static_cast<char>(byte)}};
    apply_rules(table, rules);
    return table;
}

template <std::size_t N>
constexpr ByteTable make_byte_table(const ByteRule (&rules)[N])
{
    ByteTable table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = static_cast<std::uint8_t>(byte);
    for (const ByteRule& rule : rules)
        table[rule.byte] = rule.replacement;
    return table;
}

// Both code pages are recognised, except the pound sign, known only as 0x9C.
inline constexpr TextRule ASCII_RULES[] = {
    {0x82, "e'"}, {0x85, "a'"}, {0x87, "c"}, {0x8A, "e'"}, {0x8D, "i'"}, {0x95, "o'"}, {0x97, "u'"},
    {0x9C, "L"},  {0xA7, "|"},  {0xB0, "^"}, {0xE0, "a'"}, {0xE7, "c"},  {0xE8, "e'"}, {0xE9, "e'"},
    {0xEC, "i'"}, {0xF2, "o'"}, {0xF5, "|"}, {0xF8, "^"},  {0xF9, "u'"},
};

inline constexpr TextRule HTML_RULES[] = {
    {0x26, "&amp;"},    {0x82, "&eacute;"}, {0x85, "&agrave;"}, {0x87, "&ccedil;"},
    {0x8A, "&egrave;"}, {0x8D, "&igrave;"}, {0x95, "&ograve;"}, {0x97, "&ugrave;"},
    {0x9C, "&pound;"},  {0xA7, "&sect;"},   {0xB0, "&deg;"},    {0xE0, "&agrave;"},
    {0xE7, "&ccedil;"}, {0xE8, "&egrave;"}, {0xE9, "&eacute;"}, {0xEC, "&igrave;"},
    {0xF2, "&ograve;"}, {0xF5, "&sect;"},   {0xF8, "&deg;"},    {0xF9, "&ugrave;"},
};

// Only the six vowels; the signs and the c cedilla pass unchanged.
inline constexpr TextRule INFORM_RULES[] = {
    {0x82, "@'e"}, {0x85, "@`a"}, {0x8A, "@`e"}, {0x8D, "@`i"}, {0x95, "@`o"}, {0x97, "@`u"},
    {0xE0, "@`a"}, {0xE8, "@`e"}, {0xE9, "@'e"}, {0xEC, "@`i"}, {0xF2, "@`o"}, {0xF9, "@`u"},
};

// Latin-1 to code page 850. The Latin-1 pound sign 0xA3 stays as it is.
inline constexpr ByteRule DOS_RULES[] = {
    {0xA7, 0xF5}, {0xB0, 0xF8}, {0xE0, 0x85}, {0xE7, 0x87}, {0xE8, 0x8A},
    {0xE9, 0x82}, {0xEC, 0x8D}, {0xF2, 0x95}, {0xF9, 0x97},
};

// Code page 850 to Latin-1, the pound sign included.
inline constexpr ByteRule WIN_RULES[] = {
    {0x82, 0xE9}, {0x85, 0xE0}, {0x87, 0xE7}, {0x8A, 0xE8}, {0x8D, 0xEC},
    {0x95, 0xF2}, {0x97, 0xF9}, {0x9C, 0xA3}, {0xF5, 0xA7}, {0xF8, 0xB0},
};

template <std::size_t N>
constexpr bool fits_replacement(const TextRule (&rules)[N])
{
    for (const TextRule& rule : rules) {
        if (rule.text.empty() || rule.text.size() > 8)
            return false;
    }
    return true;
}
static_assert(fits_replacement(ASCII_RULES) && fits_replacement(HTML_RULES) &&
              fits_replacement(INFORM_RULES));

inline constexpr ReplacementTable ASCII_REPLACEMENTS = make_replacement_table(ASCII_RULES);
inline constexpr ReplacementTable HTML_REPLACEMENTS = make_replacement_table(HTML_RULES);
inline constexpr ReplacementTable INFORM_REPLACEMENTS = make_replacement_table(INFORM_RULES);
inline constexpr ByteTable DOS_BYTES = make_byte_table(DOS_RULES);
inline constexpr ByteTable WIN_BYTES = make_byte_table(WIN_RULES);
