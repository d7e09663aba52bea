// Bytes and streams for the tests of the code that reads and writes them:
// big-endian fields, an anonymous file that holds given bytes, and the bytes
// a stream holds.
#pragma once

#include "common/file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The four bytes of `value`, most significant first, as chunk fields hold them.
inline std::string be32(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The four bytes at `at`, most significant first.
inline std::uint32_t be32_at(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The same as a stream's reads see it: a byte past the end counts as -1
// (EOF), added in unsigned arithmetic.
inline std::uint32_t be32_read_at(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const bool missing = i >= bytes.size();
        value = value * 256 + (missing ? 0xFFFFFFFFu : static_cast<unsigned char>(bytes[i]));
    }
    return value;
}

// An anonymous file holding `bytes`, positioned at its start.
inline File stream_of(const std::string& bytes)
{
    File file(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::rewind(file.get());
    return file;
}

// Everything written to `file` so far.
inline std::string contents(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string bytes;
    for (int c; (c = std::getc(file)) != EOF;)
        bytes += static_cast<char>(c);
    return bytes;
}
