// The pieces of the PNG layout that the PNG tools rely on: the 8-byte
// signature; a chunk's fields and their sizes, and the data sizes of the
// chunks whose fields are read; the header's colour types and the rows'
// filter types; big-endian 32-bit fields, in bytes already read and read from
// and written to buffered streams; 4-byte chunk types read from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

// A chunk's layout: its length field, its type, its data, its CRC.
inline constexpr std::size_t CHUNK_LENGTH_SIZE = 4;
inline constexpr std::size_t CHUNK_TYPE_SIZE = 4;
inline constexpr std::size_t CHUNK_HEAD_SIZE = CHUNK_LENGTH_SIZE + CHUNK_TYPE_SIZE;
inline constexpr std::size_t CHUNK_CRC_SIZE = 4;
// The longest data a chunk may have; a length field above it is a fault.
inline constexpr std::uint32_t LARGEST_CHUNK_LENGTH = 0x7FFFFFFF;
// The data of a header chunk (IHDR): width, height and five one-byte fields.
inline constexpr std::size_t HEADER_DATA_SIZE = 13;
// The data of an animation's control chunk (acTL): the frame count and the plays.
inline constexpr std::size_t ACTL_DATA_SIZE = 8;
// The data of a frame's control chunk (fcTL).
inline constexpr std::size_t FCTL_DATA_SIZE = 26;
// The sequence number that opens the data of fcTL and fdAT chunks.
inline constexpr std::size_t SEQUENCE_NUMBER_SIZE = 4;

// The bytes a chunk with `length` data bytes takes in the file, from its
// length field to its CRC.
constexpr std::uint64_t whole_chunk_size(std::uint32_t length)
{
    return std::uint64_t{CHUNK_HEAD_SIZE} + length + CHUNK_CRC_SIZE;
}

// The type field of the chunk head at `head`, whose length field comes first.
constexpr std::span<const std::uint8_t, CHUNK_TYPE_SIZE> head_type(const std::uint8_t* head)
{
    return std::span<const std::uint8_t, CHUNK_TYPE_SIZE>(head + CHUNK_LENGTH_SIZE,
                                                          CHUNK_TYPE_SIZE);
}

// The colour types of a header chunk.
inline constexpr std::uint8_t COLOR_TYPE_GRAY = 0;
inline constexpr std::uint8_t COLOR_TYPE_RGB = 2;
inline constexpr std::uint8_t COLOR_TYPE_INDEXED = 3;
inline constexpr std::uint8_t COLOR_TYPE_GRAY_ALPHA = 4;
inline constexpr std::uint8_t COLOR_TYPE_RGB_ALPHA = 6;

// Whether a colour type has one gray channel and no colour ones.
constexpr bool is_grayscale(std::uint8_t color_type)
{
    return color_type == COLOR_TYPE_GRAY || color_type == COLOR_TYPE_GRAY_ALPHA;
}

// Every row of image data opens with its filter type, 0 to this.
inline constexpr std::uint8_t LAST_FILTER_TYPE = 4;

// The signature bytes, ended by a negative entry that is neither compared nor written.
inline constexpr int PNG_SIGNATURE[] = {137, 80, 78, 71, 13, 10, 26, 10, -1};
inline constexpr std::size_t PNG_SIGNATURE_SIZE = std::size(PNG_SIGNATURE) - 1;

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
constexpr std::uint32_t u32_be_at(const std::uint8_t* bytes)
{
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Puts `value` into the four bytes at `bytes`, most significant first.
constexpr void put_u32_be_at(std::uint8_t* bytes, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Writes the four bytes of `value`, most significant first, in two's complement.
void write_u32_be(std::int32_t value, std::FILE* output);

// Reads up to four type bytes into `type` and ends them with a zero. A
// position that the input did not fill is zero, so a cut-off type reads short.
void read_chunk_type(std::FILE* input, char (&type)[5]);
