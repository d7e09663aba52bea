// The key that kavrel combines with the image data: built in, or chosen by
// the user through KAVREL_KEY.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct ScrambleKey {
    std::array<std::uint8_t, 4> bytes;
};

// The built-in key. No byte is zero: a zero byte would leave every fourth data
// byte of the image as it was.
inline constexpr ScrambleKey SCRAMBLE_KEY{{0xA7, 0x3C, 0x5E, 0xD1}};

// Reads a key given as exactly 8 hexadecimal digits, either case, key byte 0
// first. Returns 0 and sets `key`, or -1 for any other text.
int parse_scramble_key(std::string_view text, ScrambleKey& key);

// The key of this run: KAVREL_KEY's when it is set at all, else the built-in
// one. Returns -1 when KAVREL_KEY is set but is no key (an empty value
// included): falling back to the built-in key would scramble with a key the
// user does not expect.
int key_from_environment(ScrambleKey& key);
