// The whole transformation of kavrel: one chunk at a time from input to
// output, IDAT data (and, from the second chunk on, fdAT frame data after its
// sequence number) combined with the key and given a fresh CRC, a marker
// chunk put in after the first chunk or dropped when it is already there.
// The same pass scrambles a file and restores a scrambled one: the second
// chunk tells which.
#pragma once

#include "png/marker.h"
#include "scrambler/key.h"
#include "scrambler/key_check.h"

#include <cstdint>
#include <cstdio>
#include <optional>

// Which way a pass takes a file.
enum class Direction { SCRAMBLE, RESTORE };

// The streams of one pass: the file read, the file written, and where the
// progress lines go.
struct PassStreams {
    std::FILE* input;
    std::FILE* output;
    std::FILE* progress;
};

// What links the chunks of one pass: the second chunk tells its direction
// and, when restoring, the marker's form; the image data in the clear goes
// to `image_data` from the marker on, in both directions.
struct PassState {
    // Told by the second chunk; none before it, nor in a file that ends first.
    std::optional<Direction> direction;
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
        return direction == Direction::SCRAMBLE ||
               (direction == Direction::RESTORE && form->frames_scrambled);
    }
};

// Carries the chunk at the input's position to the output and prints its
// progress line. `marker_place` is set for the second chunk of the file
// only, where the marker is put in or dropped. Returns 1 after IEND, -1 when
// the input ended (or failed to read, or the output failed) during the call,
// 0 otherwise. A chunk cut off by the end of the input comes out as exactly
// the bytes the input held for it, so running twice restores any truncated
// file. Before the second chunk has told the direction (a fresh `state`),
// IDAT data is combined and fdAT data copied, as for the first chunk of a file.
int process_chunk(const PassStreams& streams, bool marker_place, const ScrambleKey& key,
                  PassState& state);
