// What each output mode writes when the text is UTF-8: the characters of
// code page 850, and the Italian letters and signs that the text modes
// replace, as data; the lookup tables built from them at compile time.
#pragma once

#include "accent/mappings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

// The character of every code page 850 byte, as a Unicode code point.
inline constexpr std::array<char32_t, 256> CP850_CODE_POINTS = {
    // 0x00-0x7F: ASCII
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A, 0x000B,
    0x000C, 0x000D, 0x000E, 0x000F, 0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
    // 0x80-0xAF: accented letters and signs
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // Ç ü é â ä à å ç
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // ê ë è ï î ì Ä Å
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // É æ Æ ô ö ò û ù
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // ÿ Ö Ü ø £ Ø × ƒ
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // á í ó ú ñ Ñ ª º
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // ¿ ® ¬ ½ ¼ ¡ « »
    // 0xB0-0xDF: shades and box drawing among letters
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // ░ ▒ ▓ │ ┤ Á Â À
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // © ╣ ║ ╗ ╝ ¢ ¥ ┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // └ ┴ ┬ ├ ─ ┼ ã Ã
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // ╚ ╔ ╩ ╦ ╠ ═ ╬ ¤
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // ð Ð Ê Ë È ı Í Î
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // Ï ┘ ┌ █ ▄ ¦ Ì ▀
    // 0xE0-0xFF
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // Ó ß Ô Ò õ Õ µ þ
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // Þ Ú Û Ù ý Ý ¯ ´
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // SHY ± ‗ ¾ ¶ § ÷ ¸
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // ° ¨ · ¹ ³ ² ■ NBSP
};

// The text modes replace the ten characters and the seven capitals below
// (Latin-1 code points, all under U+0100); every other character is copied
// as it stands. The HTML mode also writes the ampersand as an entity.
inline constexpr TextRule UTF8_ASCII_RULES[] = {
    {0xE0, "a'"}, {0xE8, "e'"}, {0xE9, "e'"}, {0xEC, "i'"}, {0xF2, "o'"}, {0xF9, "u'"},
    {0xE7, "c"},  {0xA3, "L"},  {0xA7, "|"},  {0xB0, "^"},  {0xC0, "A'"}, {0xC8, "E'"},
    {0xC9, "E'"}, {0xCC, "I'"}, {0xD2, "O'"}, {0xD9, "U'"}, {0xC7, "C"},
};

inline constexpr TextRule UTF8_HTML_RULES[] = {
    {0x26, "&amp;"},    {0xE0, "&agrave;"}, {0xE8, "&egrave;"}, {0xE9, "&eacute;"},
    {0xEC, "&igrave;"}, {0xF2, "&ograve;"}, {0xF9, "&ugrave;"}, {0xE7, "&ccedil;"},
    {0xA3, "&pound;"},  {0xA7, "&sect;"},   {0xB0, "&deg;"},    {0xC0, "&Agrave;"},
    {0xC8, "&Egrave;"}, {0xC9, "&Eacute;"}, {0xCC, "&Igrave;"}, {0xD2, "&Ograve;"},
    {0xD9, "&Ugrave;"}, {0xC7, "&Ccedil;"},
};

// Only the vowels; the signs and both c cedillas are copied unchanged.
inline constexpr TextRule UTF8_INFORM_RULES[] = {
    {0xE0, "@`a"}, {0xE8, "@`e"}, {0xE9, "@'e"}, {0xEC, "@`i"}, {0xF2, "@`o"}, {0xF9, "@`u"},
    {0xC0, "@`A"}, {0xC8, "@`E"}, {0xC9, "@'E"}, {0xCC, "@`I"}, {0xD2, "@`O"}, {0xD9, "@`U"},
};

static_assert(fits_replacement(UTF8_ASCII_RULES) && fits_replacement(UTF8_HTML_RULES) &&
              fits_replacement(UTF8_INFORM_RULES));

// The UTF-8 form of a code point (at most U+FFFF, all code page 850 has).
constexpr Replacement utf8_form(char32_t code_point)
{
    auto byte = [](char32_t value) { return static_cast<char>(value); };
    if (code_point < 0x80)
        return {1, {byte(code_point)}};
    if (code_point < 0x800)
        return {2, {byte(0xC0 | (code_point >> 6)), byte(0x80 | (code_point & 0x3F))}};
    return {3,
            {byte(0xE0 | (code_point >> 12)), byte(0x80 | ((code_point >> 6) & 0x3F)),
             byte(0x80 | (code_point & 0x3F))}};
}

// Indexed by the code point U+0000-U+00FF: the replacement, or the
// character's own UTF-8 form.
template <std::size_t N>
constexpr ReplacementTable make_utf8_replacement_table(const TextRule (&rules)[N])
{
    ReplacementTable table{};
    for (std::size_t code_point = 0; code_point < table.size(); ++code_point)
        table[code_point] = utf8_form(static_cast<char32_t>(code_point));
    apply_rules(table, rules);
    return table;
}

inline constexpr ReplacementTable UTF8_ASCII_REPLACEMENTS =
    make_utf8_replacement_table(UTF8_ASCII_RULES);
inline constexpr ReplacementTable UTF8_HTML_REPLACEMENTS =
    make_utf8_replacement_table(UTF8_HTML_RULES);
inline constexpr ReplacementTable UTF8_INFORM_REPLACEMENTS =
    make_utf8_replacement_table(UTF8_INFORM_RULES);

// -w -u: every code page 850 byte as its character's UTF-8 form.
constexpr ReplacementTable make_cp850_to_utf8_table()
{
    ReplacementTable table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = utf8_form(CP850_CODE_POINTS[byte]);
    return table;
}

inline constexpr ReplacementTable CP850_TO_UTF8 = make_cp850_to_utf8_table();

// Three bytes only for the box drawing, the shades and U+2017.
template <>
inline constexpr bool THIRD_SLOT_RARE<CP850_TO_UTF8> = true;

// -d -u: the code page 850 byte of a character. Code page 850 has no
// character above U+25A0; a byte 0 marks a character it does not have (its
// byte 0 is U+0000, which is ASCII and never looked up).
inline constexpr char32_t CP850_LAST_CODE_POINT = 0x25A0;
using Cp850Bytes = std::array<std::uint8_t, CP850_LAST_CODE_POINT + 1>;

constexpr Cp850Bytes make_cp850_bytes()
{
    Cp850Bytes table{};
    for (std::size_t byte = 0x80; byte < CP850_CODE_POINTS.size(); ++byte)
        table[CP850_CODE_POINTS[byte]] = static_cast<std::uint8_t>(byte);
    return table;
}

inline constexpr Cp850Bytes CP850_BYTES = make_cp850_bytes();

// 0x00-0x7F are ASCII, and no two bytes are the same character.
constexpr bool cp850_bytes_are_distinct()
{
    for (std::size_t byte = 0; byte < CP850_CODE_POINTS.size(); ++byte) {
        bool found = byte < 0x80 ? CP850_CODE_POINTS[byte] == byte
                                 : CP850_BYTES[CP850_CODE_POINTS[byte]] == byte;
        if (!found)
            return false;
    }
    return true;
}
static_assert(std::ranges::max(CP850_CODE_POINTS) == CP850_LAST_CODE_POINT);
static_assert(cp850_bytes_are_distinct());
