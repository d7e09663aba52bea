// The whole transformation of kavrel: one chunk at a time from input to
// output, IDAT data combined with the key and given a fresh CRC, a marker
// chunk put in after the first chunk or dropped when it is already there.
#pragma once

#include "png/crc32.h"
#include "png/marker.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

class KeyCheck;

struct ScrambleKey {
    std::array<std::uint8_t, 4> bytes;
};

// The built-in key. No byte is zero: a zero byte would leave every fourth data
// byte of the image as it was.
inline constexpr ScrambleKey SCRAMBLE_KEY{{0xA7, 0x3C, 0x5E, 0xD1}};

// Reads a key given as exactly 8 hexadecimal digits, either case, key byte 0
// first. Returns 0 and sets `key`, or -1 for any other text.
int parse_scramble_key(std::string_view text, ScrambleKey& key);

// Carries the chunk at the input's position to the output and prints its
// progress line. `check_marker` is set for the second chunk of the file only.
// Returns 1 after IEND, -1 when the input ended (or failed to read, or the
// output failed) during the call, 0 otherwise. A chunk cut off by the end of
// the input comes out as exactly the bytes the input held for it, so running
// twice restores any truncated file. With a `key_check`, a dropped marker
// starts it, and it is given the IDAT data as written from then on.
int process_chunk(std::FILE* input, std::FILE* output, int check_marker, const ScrambleKey& key,
                  KeyCheck* key_check = nullptr);
