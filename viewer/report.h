// The report that lumvex prints for one PNG file: the fields of its image
// header and, on request, one line for every further chunk.
#pragma once

#include <cstdint>
#include <cstdio>

// The decoded fields of an IHDR chunk, in file order. A one-byte field keeps
// the low 8 bits of the read, so a byte missing at the end of input is 255.
struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t color_type = 0;
    std::uint8_t compression = 0;
    std::uint8_t filter = 0;
    std::uint8_t interlace = 0;
};

// Indexed by colour type; every type from 7 up is named by the last entry.
inline constexpr const char* COLOR_TYPE_NAMES[] = {
    "grayscale", "unknown", "rgb", "indexed", "gray+alpha", "unknown", "rgb+alpha", "unknown",
};

// Reads the 13 data bytes and the CRC of a header chunk whose length and type
// have been read, prints its three lines and returns the fields it read.
ImageHeader show_header(std::FILE* input);

// Reads and shows one chunk: the header lines for an IHDR chunk of length 13,
// otherwise one listing line, which is left out when the input ends inside the
// length or type. Returns -1 when the input ended (or failed) before the
// chunk's last byte or the length is negative, 1 after an IEND chunk, else 0.
int show_chunk(std::FILE* input);

// Prints the whole report for the file at `path`; with `list_chunks` every
// chunk after the first is shown too, up to IEND. Returns -1 after the file
// could not be opened, is not a PNG file or has no header chunk first;
// otherwise 0.
int show_file(const char* path, bool list_chunks);
