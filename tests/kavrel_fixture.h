// What kavrel makes of a stream, worked out here from the fixtures and zlib's
// CRC, never from its own code: the built-in key, the marker chunk and the
// scrambled form of a whole image.
#pragma once

#include "tests/png_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

using Key = std::array<std::uint8_t, 4>;
// The built-in key, as the README gives it.
inline constexpr Key DEFAULT_KEY = {0xA7, 0x3C, 0x5E, 0xD1};

inline std::string with_key(std::string data, const Key& key)
{
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[i % 4]);
    return data;
}

inline const std::string MARKER = be32(4) + "KvRL" + "mac?" + be32(chunk_crc("KvRL", "mac?"));

inline std::string scrambled_idat(const std::string& data, const Key& key = DEFAULT_KEY)
{
    return chunk("IDAT", with_key(data, key));
}

// What one run makes of a complete image of two chunks or more: the marker
// after the first chunk, every IDAT chunk combined with the key under a fresh
// CRC, every other chunk as it was, nothing after IEND.
inline std::string scrambled_form(const std::string& png)
{
    std::string result = png.substr(0, PNG_SIGNATURE_BYTES.size());
    const std::vector<ParsedChunk> chunks = parse_chunks(png);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const ParsedChunk& parsed = chunks[i];
        if (i == 1)
            result += MARKER;
        result += parsed.type == "IDAT"
                      ? scrambled_idat(parsed.data)
                      : chunk_with(parsed.length, parsed.type, parsed.data, parsed.stored_crc);
        if (parsed.type == "IEND")
            break;
    }
    return result;
}

// File contents can be megabytes: a mismatch is told by its first offset.
inline testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at offset " << at;
}
