// The two bytes that open a zlib stream (RFC 1950), as image data, texts and
// profiles carry it: what zlib refuses in them, in zlib's own words.
#pragma once

#include <cstdint>

// What is wrong with a stream's first two bytes, in the order zlib looks.
enum class ZlibHeaderFault {
    NONE,
    CHECK,       // the two bytes are not a multiple of 31
    METHOD,      // not deflate
    WINDOW,      // a window over 32 KiB
    DICTIONARY,  // a preset dictionary, which a PNG stream cannot have
};

// The window the header names, as a power of two: 8 to 15 where it is sound.
constexpr int zlib_window_bits(std::uint8_t cmf)
{
    return (cmf >> 4) + 8;
}

// The largest window there is, which every deflate distance fits in.
inline constexpr int LARGEST_WINDOW_BITS = 15;

// The method that the low four bits of the first byte name: deflate.
inline constexpr std::uint8_t DEFLATE_METHOD = 8;
// The bit of the second byte that asks for a preset dictionary.
inline constexpr std::uint8_t PRESET_DICTIONARY_BIT = 0x20;

// What is wrong with the first byte alone, which names the method and the
// window: METHOD, WINDOW or NONE. A stream can be refused on it before the
// second byte is there.
constexpr ZlibHeaderFault zlib_first_byte_fault(std::uint8_t cmf)
{
    if ((cmf & 0x0F) != DEFLATE_METHOD)
        return ZlibHeaderFault::METHOD;
    if (zlib_window_bits(cmf) > LARGEST_WINDOW_BITS)
        return ZlibHeaderFault::WINDOW;
    return ZlibHeaderFault::NONE;
}

constexpr ZlibHeaderFault zlib_header_fault(std::uint8_t cmf, std::uint8_t flg)
{
    if ((cmf * 256U + flg) % 31 != 0)
        return ZlibHeaderFault::CHECK;
    if (ZlibHeaderFault fault = zlib_first_byte_fault(cmf); fault != ZlibHeaderFault::NONE)
        return fault;
    if ((flg & PRESET_DICTIONARY_BIT) != 0)
        return ZlibHeaderFault::DICTIONARY;
    return ZlibHeaderFault::NONE;
}

// Whether `cmf` and `flg` can be the first two bytes of a PNG file's image
// data, or of any zlib stream in it: 32 of the 65536 pairs can.
constexpr bool zlib_header_fits(std::uint8_t cmf, std::uint8_t flg)
{
    return zlib_header_fault(cmf, flg) == ZlibHeaderFault::NONE;
}

// zlib's message for the fault; null for NONE.
constexpr const char* zlib_header_message(ZlibHeaderFault fault)
{
    switch (fault) {
    case ZlibHeaderFault::NONE: return nullptr;
    case ZlibHeaderFault::CHECK: return "incorrect header check";
    case ZlibHeaderFault::METHOD: return "unknown compression method";
    case ZlibHeaderFault::WINDOW: return "invalid window size";
    case ZlibHeaderFault::DICTIONARY: return "need dictionary";
    }
    return nullptr;
}
