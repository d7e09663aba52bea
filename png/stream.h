// The few pieces of the PNG layout that both PNG tools rely on: the 8-byte
// signature, big-endian 32-bit fields and 4-byte chunk types, read from and
// written to buffered streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A chunk's layout: its length field, its type, its data, its CRC.
inline constexpr std::size_t CHUNK_LENGTH_SIZE = 4;
inline constexpr std::size_t CHUNK_TYPE_SIZE = 4;
inline constexpr std::size_t CHUNK_HEAD_SIZE = CHUNK_LENGTH_SIZE + CHUNK_TYPE_SIZE;
inline constexpr std::size_t CHUNK_CRC_SIZE = 4;
// The longest data a chunk may have; a length field above it is a fault.
inline constexpr std::uint32_t LARGEST_CHUNK_LENGTH = 0x7FFFFFFF;
// The data of a header chunk (IHDR): width, height and five one-byte fields.
inline constexpr std::size_t HEADER_DATA_SIZE = 13;

// The colour types of a header chunk.
inline constexpr std::uint8_t COLOR_TYPE_GRAY = 0;
inline constexpr std::uint8_t COLOR_TYPE_RGB = 2;
inline constexpr std::uint8_t COLOR_TYPE_INDEXED = 3;
inline constexpr std::uint8_t COLOR_TYPE_GRAY_ALPHA = 4;
inline constexpr std::uint8_t COLOR_TYPE_RGB_ALPHA = 6;

// The signature bytes, ended by a negative entry that is neither compared nor written.
inline constexpr int PNG_SIGNATURE[] = {137, 80, 78, 71, 13, 10, 26, 10, -1};

// Reads the eight signature bytes (all of them, even after a mismatch) and,
// when `output` is given, writes the expected signature byte for each byte
// read, including the read that met the end of input. Returns 0 when they are
// the PNG signature, -1 otherwise or when the input ends inside them.
int check_signature(std::FILE* input, std::FILE* output = nullptr);

// The next four bytes as a signed big-endian number. A byte missing at the end
// of input counts as -1, so no byte left gives 0xFEFEFEFF and a lone 0x12
// gives 0x11FEFEFF; the stream's end-of-file indicator is then set.
std::int32_t read_u32_be(std::FILE* input);

// The four bytes at `bytes` as an unsigned big-endian number: a field of
// chunk data already read.
inline std::uint32_t u32_be_at(const std::uint8_t* bytes)
{
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Writes the four bytes of `value`, most significant first, in two's complement.
void write_u32_be(std::int32_t value, std::FILE* output);

// Reads up to four type bytes into `type` and ends them with a zero. A
// position that the input did not fill is zero, so a cut-off type reads short.
void read_chunk_type(std::FILE* input, char (&type)[5]);
