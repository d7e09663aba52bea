// What glyvo writes for every byte in every mode, and for the characters of
// UTF-8 text with -u, written out once as data: the reference that the tests
// and the fuzz target hold the converter to.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// A null text or a negative byte means the input byte is copied unchanged;
// bytes without a row are copied unchanged in every mode.
struct MappingRow {
    std::uint8_t byte;
    const char* ascii;
    const char* html;
    int dos;
    int win;
    const char* inform;
};

inline const MappingRow MAPPING[] = {
    {0x26, nullptr, "&amp;", -1, -1, nullptr}, {0x82, "e'", "&eacute;", -1, 0xE9, "@'e"},
    {0x85, "a'", "&agrave;", -1, 0xE0, "@`a"}, {0x87, "c", "&ccedil;", -1, 0xE7, nullptr},
    {0x8A, "e'", "&egrave;", -1, 0xE8, "@`e"}, {0x8D, "i'", "&igrave;", -1, 0xEC, "@`i"},
    {0x95, "o'", "&ograve;", -1, 0xF2, "@`o"}, {0x97, "u'", "&ugrave;", -1, 0xF9, "@`u"},
    {0x9C, "L", "&pound;", -1, 0xA3, nullptr}, {0xA3, nullptr, nullptr, -1, -1, nullptr},
    {0xA7, "|", "&sect;", 0xF5, -1, nullptr},  {0xB0, "^", "&deg;", 0xF8, -1, nullptr},
    {0xE0, "a'", "&agrave;", 0x85, -1, "@`a"}, {0xE7, "c", "&ccedil;", 0x87, -1, nullptr},
    {0xE8, "e'", "&egrave;", 0x8A, -1, "@`e"}, {0xE9, "e'", "&eacute;", 0x82, -1, "@'e"},
    {0xEC, "i'", "&igrave;", 0x8D, -1, "@`i"}, {0xF2, "o'", "&ograve;", 0x95, -1, "@`o"},
    {0xF5, "|", "&sect;", -1, 0xA7, nullptr},  {0xF8, "^", "&deg;", -1, 0xB0, nullptr},
    {0xF9, "u'", "&ugrave;", 0x97, -1, "@`u"},
};

enum class Mode { ASCII, HTML, DOS, WIN, INFORM };

// The 256 bytes in order.
inline std::string every_byte()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

inline std::string expected_for(Mode mode, std::uint8_t byte)
{
    for (const MappingRow& row : MAPPING) {
        if (row.byte != byte)
            continue;
        const char* text = nullptr;
        int replacement = -1;
        switch (mode) {
        case Mode::ASCII: text = row.ascii; break;
        case Mode::HTML: text = row.html; break;
        case Mode::INFORM: text = row.inform; break;
        case Mode::DOS: replacement = row.dos; break;
        case Mode::WIN: replacement = row.win; break;
        }
        if (text != nullptr)
            return text;
        if (replacement >= 0)
            return std::string(1, static_cast<char>(replacement));
    }
    return std::string(1, static_cast<char>(byte));
}

inline std::string expected_for(Mode mode, std::string_view input)
{
    std::array<std::string, 256> each_byte;
    for (std::size_t byte = 0; byte < each_byte.size(); ++byte)
        each_byte[byte] = expected_for(mode, static_cast<std::uint8_t>(byte));
    std::string output;
    output.reserve(input.size());
    for (char c : input)
        output += each_byte[static_cast<std::uint8_t>(c)];
    return output;
}

// What the default, HTML and Inform modes write for a character of UTF-8
// text, by code point; characters without a row, and the bytes of malformed
// sequences, are copied unchanged.
struct Utf8MappingRow {
    char32_t code_point;
    const char* ascii;
    const char* html;
    const char* inform;
};

inline const Utf8MappingRow UTF8_MAPPING[] = {
    {U'&', nullptr, "&amp;", nullptr}, {U'à', "a'", "&agrave;", "@`a"},
    {U'è', "e'", "&egrave;", "@`e"},   {U'é', "e'", "&eacute;", "@'e"},
    {U'ì', "i'", "&igrave;", "@`i"},   {U'ò', "o'", "&ograve;", "@`o"},
    {U'ù', "u'", "&ugrave;", "@`u"},   {U'ç', "c", "&ccedil;", nullptr},
    {U'£', "L", "&pound;", nullptr},   {U'§', "|", "&sect;", nullptr},
    {U'°', "^", "&deg;", nullptr},     {U'À', "A'", "&Agrave;", "@`A"},
    {U'È', "E'", "&Egrave;", "@`E"},   {U'É', "E'", "&Eacute;", "@'E"},
    {U'Ì', "I'", "&Igrave;", "@`I"},   {U'Ò', "O'", "&Ograve;", "@`O"},
    {U'Ù', "U'", "&Ugrave;", "@`U"},   {U'Ç', "C", "&Ccedil;", nullptr},
};

// The UTF-8 form of any code point up to U+10FFFF, surrogates included.
inline std::string utf8_of(char32_t code_point)
{
    auto byte = [](char32_t value) { return static_cast<char>(value); };
    if (code_point < 0x80)
        return {byte(code_point)};
    if (code_point < 0x800)
        return {byte(0xC0 | (code_point >> 6)), byte(0x80 | (code_point & 0x3F))};
    if (code_point < 0x10000)
        return {byte(0xE0 | (code_point >> 12)), byte(0x80 | ((code_point >> 6) & 0x3F)),
                byte(0x80 | (code_point & 0x3F))};
    return {byte(0xF0 | (code_point >> 18)), byte(0x80 | ((code_point >> 12) & 0x3F)),
            byte(0x80 | ((code_point >> 6) & 0x3F)), byte(0x80 | (code_point & 0x3F))};
}

// What a text mode writes for a well-formed character.
inline std::string expected_utf8_for(Mode mode, char32_t code_point)
{
    for (const Utf8MappingRow& row : UTF8_MAPPING) {
        if (row.code_point != code_point)
            continue;
        const char* text = mode == Mode::ASCII    ? row.ascii
                           : mode == Mode::HTML   ? row.html
                           : mode == Mode::INFORM ? row.inform
                                                  : nullptr;
        if (text != nullptr)
            return text;
    }
    return utf8_of(code_point);
}

// The characters of code page 850 by byte, from whichever source the caller
// trusts (the tests ask iconv).
using Cp850Repertoire = std::array<char32_t, 256>;

// A reading of UTF-8 written apart from glyvo's: a sequence is taken whole
// by its lead byte and then judged by its value, so that it is well formed
// when it is as short as the value allows, no surrogate and at most
// U+10FFFF. Otherwise its first byte is malformed on its own and reading
// goes on at the next byte. Returns the length taken and sets `code_point`,
// or returns 0 for a malformed byte.
inline std::size_t read_utf8(std::string_view text, std::size_t at, char32_t& code_point)
{
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
    std::size_t length = byte(0) < 0x80   ? 1
                         : byte(0) < 0xC0 ? 0
                         : byte(0) < 0xE0 ? 2
                         : byte(0) < 0xF0 ? 3
                         : byte(0) < 0xF8 ? 4
                                          : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    code_point = length == 1 ? byte(0) : byte(0) & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (byte(k) & 0x3F);
    }
    constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    bool well_formed = code_point >= SHORTEST[length] && code_point <= 0x10FFFF &&
                       (code_point < 0xD800 || code_point > 0xDFFF);
    return well_formed ? length : 0;
}

// The line on standard error of glyvo -d -u that wrote `count` characters as "?".
inline std::string lost_line(std::size_t count)
{
    if (count == 1)
        return "1 character could not be written in code page 850 and was written as ?\n";
    return std::to_string(count) +
           " characters could not be written in code page 850 and were written as ?\n";
}

struct Utf8Expected {
    std::string output;
    std::size_t lost_characters = 0;  // "?" written for what code page 850 lacks
};

// glyvo -u in `mode` on the whole of `input`, byte by byte.
inline Utf8Expected expected_utf8_for(Mode mode, std::string_view input,
                                      const Cp850Repertoire& cp850)
{
    Utf8Expected expected;
    if (mode == Mode::WIN) {
        for (char c : input)
            expected.output += utf8_of(cp850[static_cast<std::uint8_t>(c)]);
        return expected;
    }
    if (mode == Mode::DOS && input.starts_with("\xEF\xBB\xBF"))
        input.remove_prefix(3);
    // Code page 850's byte of each of its characters, the first where two bytes have one.
    std::map<char32_t, std::uint8_t> cp850_bytes;
    for (std::size_t byte = cp850.size(); byte-- > 0;)
        cp850_bytes[cp850[byte]] = static_cast<std::uint8_t>(byte);
    for (std::size_t at = 0; at < input.size();) {
        char32_t code_point = 0;
        std::size_t length = read_utf8(input, at, code_point);
        if (mode != Mode::DOS) {
            expected.output +=
                length == 0 ? std::string(1, input[at]) : expected_utf8_for(mode, code_point);
        } else {
            auto byte = length == 0 ? cp850_bytes.end() : cp850_bytes.find(code_point);
            if (byte == cp850_bytes.end()) {
                expected.output += '?';
                ++expected.lost_characters;
            } else {
                expected.output += static_cast<char>(byte->second);
            }
        }
        at += std::max<std::size_t>(length, 1);
    }
    return expected;
}
