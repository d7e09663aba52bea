#include "png/stream.h"

#include <cstring>

int check_signature(std::FILE* input, std::FILE* output)
{
    int result = 0;
    for (const int* expected = PNG_SIGNATURE; *expected >= 0; ++expected) {
        int byte = std::getc(input);
        if (byte != *expected)
            result = -1;
        if (output != nullptr)
            std::putc(*expected, output);
        if (std::feof(input) != 0 || std::ferror(input) != 0)
            return -1;
    }
    return result;
}

std::int32_t read_u32_be(std::FILE* input)
{
    // Unsigned arithmetic wraps as the format needs; a missing byte (EOF, -1)
    // converts to 0xFFFFFFFF and so adds -1.
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = value * 256 + static_cast<std::uint32_t>(std::getc(input));
    return static_cast<std::int32_t>(value);
}

void write_u32_be(std::int32_t value, std::FILE* output)
{
    std::uint8_t bytes[4];
    put_u32_be_at(bytes, static_cast<std::uint32_t>(value));
    std::fwrite(bytes, 1, sizeof bytes, output);
}

void read_chunk_type(std::FILE* input, char (&type)[5])
{
    std::memset(type, 0, sizeof type);
    // A short read leaves the rest zero; the caller sees the end-of-file indicator.
    (void)std::fread(type, 1, CHUNK_TYPE_SIZE, input);
}
