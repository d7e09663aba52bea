// The whole transformation of kavrel: one chunk at a time from input to
// output, IDAT data (and, from the second chunk on, fdAT frame data after its
// sequence number) combined with the key and given a fresh CRC, a marker
// chunk put in after the first chunk or dropped when it is already there.
#pragma once

#include "png/crc32.h"
#include "png/marker.h"
#include "scrambler/key_check.h"

#include <array>
#include <cstdint>
#include <cstdio>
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

// What links the chunks of one pass: the second chunk tells its direction
// and, when restoring, the marker's form; the image data in the clear goes
// to `image_data` from the marker on, in both directions.
struct PassState {
    enum class Direction { unknown, scrambling, restoring };

    Direction direction = Direction::unknown;
    // Restoring: the form the marker names. Scrambling: "mac?", written
    // before the data is seen; the pass decides the true form at its end.
    const MarkerForm* form = &STILL_IMAGE_FORM;
    // Restoring: the marker carries another key's check value.
    bool key_value_differs = false;
    // Scrambling: an fdAT chunk's data was combined with the key.
    bool frames_met = false;
    // The length field of the last chunk carried whole.
    std::uint32_t last_length = 0;
    KeyCheck image_data;

    bool combines_frames() const
    {
        return direction == Direction::scrambling ||
               (direction == Direction::restoring && form->frames_scrambled);
    }
};

// Carries the chunk at the input's position to the output and prints its
// progress line. `check_marker` is set for the second chunk of the file only.
// Returns 1 after IEND, -1 when the input ended (or failed to read, or the
// output failed) during the call, 0 otherwise. A chunk cut off by the end of
// the input comes out as exactly the bytes the input held for it, so running
// twice restores any truncated file. Without a `state` the chunk is carried
// as the first of a file is: IDAT data combined, fdAT copied.
int process_chunk(std::FILE* input, std::FILE* output, int check_marker, const ScrambleKey& key,
                  PassState* state = nullptr);
