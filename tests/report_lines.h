// The lines of lumvex's report, written here from the report's layout: the
// three header lines, the listing line of a chunk and the count that closes
// a check.
#pragma once

#include "tests/png_fixture.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The last line of lumvex -k: "No errors", "1 error", "2 errors" ...
inline std::string count_line(int errors)
{
    if (errors == 0)
        return "No errors\n";
    return std::to_string(errors) + (errors == 1 ? " error\n" : " errors\n");
}

// The names libpng's colour types have in the report.
inline const char* color_name(int color_type)
{
    switch (color_type) {
    case 0: return "grayscale";
    case 2: return "rgb";
    case 3: return "indexed";
    case 4: return "gray+alpha";
    case 6: return "rgb+alpha";
    default: return "unknown";
    }
}

inline std::string header_lines(std::uint32_t width, std::uint32_t height, int bit_depth,
                                int color_type, int compression, int filter, int interlace)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "PNG Image Header: Size %u x %u\nBitDepth %d, ColorType %d (%s)\n"
                  "Compression %d, Filter %d, Interlace %d\n",
                  static_cast<unsigned>(width), static_cast<unsigned>(height), bit_depth,
                  color_type, color_name(color_type), compression, filter, interlace);
    return text;
}

inline std::string header_lines(const DecodedPng& image)
{
    return header_lines(image.width, image.height, image.bit_depth, image.color_type,
                        image.compression, image.filter, image.interlace);
}

// The lines of a whole header chunk's 13 data bytes.
inline std::string header_lines(std::string_view data)
{
    auto field = [&](std::size_t i) {
        return static_cast<int>(static_cast<std::uint8_t>(data[i]));
    };
    return header_lines(be32_at(data, 0), be32_at(data, 4), field(8), field(9), field(10),
                        field(11), field(12));
}

inline std::string listing_line(const ParsedChunk& chunk)
{
    char text[128];
    std::snprintf(text, sizeof text, "Chunk %s    len=%6u       crc=%08X\n", chunk.type.c_str(),
                  static_cast<unsigned>(chunk.length), static_cast<unsigned>(chunk.stored_crc));
    return text;
}
