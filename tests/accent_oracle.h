// What glyvo writes for every byte in every mode, written out once as data:
// the reference that the tests and the fuzz target hold the converter to.
#pragma once

#include <cstdint>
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
    {0x26, nullptr, "&amp;", -1, -1, nullptr},
    {0x82, "e'", "&eacute;", -1, 0xE9, "@'e"},
    {0x85, "a'", "&agrave;", -1, 0xE0, "@`a"},
    {0x87, "c", "&ccedil;", -1, 0xE7, nullptr},
    {0x8A, "e'", "&egrave;", -1, 0xE8, "@`e"},
    {0x8D, "i'", "&igrave;", -1, 0xEC, "@`i"},
    {0x95, "o'", "&ograve;", -1, 0xF2, "@`o"},
    {0x97, "u'", "&ugrave;", -1, 0xF9, "@`u"},
    {0x9C, "L", "&pound;", -1, 0xA3, nullptr},
    {0xA3, nullptr, nullptr, -1, -1, nullptr},
    {0xA7, "|", "&sect;", 0xF5, -1, nullptr},
    {0xB0, "^", "&deg;", 0xF8, -1, nullptr},
    {0xE0, "a'", "&agrave;", 0x85, -1, "@`a"},
    {0xE7, "c", "&ccedil;", 0x87, -1, nullptr},
    {0xE8, "e'", "&egrave;", 0x8A, -1, "@`e"},
    {0xE9, "e'", "&eacute;", 0x82, -1, "@'e"},
    {0xEC, "i'", "&igrave;", 0x8D, -1, "@`i"},
    {0xF2, "o'", "&ograve;", 0x95, -1, "@`o"},
    {0xF5, "|", "&sect;", -1, 0xA7, nullptr},
    {0xF8, "^", "&deg;", -1, 0xB0, nullptr},
    {0xF9, "u'", "&ugrave;", 0x97, -1, "@`u"},
};

enum class Mode { ascii, html, dos, win, inform };

inline std::string expected_for(Mode mode, std::uint8_t byte)
{
    for (const MappingRow& row : MAPPING) {
        if (row.byte != byte)
            continue;
        const char* text = nullptr;
        int replacement = -1;
        switch (mode) {
        case Mode::ascii: text = row.ascii; break;
        case Mode::html: text = row.html; break;
        case Mode::inform: text = row.inform; break;
        case Mode::dos: replacement = row.dos; break;
        case Mode::win: replacement = row.win; break;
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
    std::string output;
    for (char c : input)
        output += expected_for(mode, static_cast<std::uint8_t>(c));
    return output;
}

