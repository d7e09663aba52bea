// Byte-level helpers that the PNG fuzz targets and make_seeds build
// their models and inputs from, written from the chunk layout and zlib's CRC,
// never from the tools' own code.
#pragma once

#include "tests/stream_fixture.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

inline const std::string SIGNATURE("\x89PNG\r\n\x1a\n", 8);

inline std::uint32_t zlib_crc(std::string_view bytes)
{
    return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0),
                                            reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
}

// A chunk type as the tools print it: \xHH for a byte outside 0x20 to 0x7E,
// and the type ends at a zero byte.
inline std::string printable(std::string_view type)
{
    std::string text;
    for (char c : type) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == 0)
            break;
        if (byte >= 0x20 && byte <= 0x7E) {
            text += c;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        }
    }
    return text;
}
