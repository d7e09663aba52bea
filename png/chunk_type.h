// A chunk's four type bytes: the names both PNG tools compare them with, the
// one exact comparison (of a type read on its own, or still among the bytes
// of a chunk head), and the form that is safe to print. Chunk types come
// from the file, and the tools print them to a terminal: a crafted type must
// not be able to send it control sequences.
#pragma once

#include "png/stream.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A chunk type as a name: four ASCII letters.
using ChunkName = std::string_view;

inline constexpr ChunkName IHDR_NAME = "IHDR";
inline constexpr ChunkName PLTE_NAME = "PLTE";
inline constexpr ChunkName IDAT_NAME = "IDAT";
inline constexpr ChunkName IEND_NAME = "IEND";
inline constexpr ChunkName ACTL_NAME = "acTL";
inline constexpr ChunkName FCTL_NAME = "fcTL";
inline constexpr ChunkName FDAT_NAME = "fdAT";

// Whether the four bytes of `type` are `name`, byte for byte: the letter case
// of a type is part of what it means.
constexpr bool type_is(std::span<const std::uint8_t, CHUNK_TYPE_SIZE> type, ChunkName name)
{
    for (std::size_t i = 0; i < CHUNK_TYPE_SIZE; ++i) {
        if (type[i] != static_cast<unsigned char>(name[i]))
            return false;
    }
    return true;
}

// The four bytes of a type that read_chunk_type filled, without the zero after them.
inline std::span<const std::uint8_t, CHUNK_TYPE_SIZE> type_bytes(const char (&type)[5])
{
    return std::span<const std::uint8_t, CHUNK_TYPE_SIZE>(
        reinterpret_cast<const std::uint8_t*>(type), CHUNK_TYPE_SIZE);
}

inline bool type_is(const char (&type)[5], ChunkName name)
{
    return type_is(type_bytes(type), name);
}

// Bit 5 of the first byte clear: a decoder that does not know the chunk must
// refuse the file.
constexpr bool is_critical(const char (&type)[5])
{
    return (static_cast<unsigned char>(type[0]) & 0x20) == 0;
}

// A chunk type ready to print: bytes 0x20 to 0x7E as they are, any other byte
// as \xHH with upper-case hex digits.
struct PrintableType {
    char text[CHUNK_TYPE_SIZE * 4 + 1];
};

// What a zero byte in the type prints as: like any other byte (\x00), so
// that a finding names all four; or the end of the type, as the listing and
// progress lines have always shown the string that read_chunk_type leaves.
enum class ZeroByte { ESCAPED, ENDS_TYPE };

PrintableType printable_type(const char (&type)[5], ZeroByte zero = ZeroByte::ESCAPED);
