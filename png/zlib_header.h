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

constexpr ZlibHeaderFault zlib_header_fault(std::uint8_t cmf, std::uint8_t flg)
{
    if ((cmf * 256U + flg) % 31 != 0)
        return ZlibHeaderFault::CHECK;
    if ((cmf & 0x0F) != 8)
        return ZlibHeaderFault::METHOD;
    if (zlib_window_bits(cmf) > LARGEST_WINDOW_BITS)
        return ZlibHeaderFault::WINDOW;
    if ((flg & 0x20) != 0)
        return ZlibHeaderFault::DICTIONARY;
    return ZlibHeaderFault::NONE;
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
