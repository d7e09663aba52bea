// One whole scrambling pass from an input stream to an output stream: the
// signature, then every chunk up to IEND or the end of the input. Shared by
// kavrel's driver and by the fuzz target that checks the pass.
#pragma once

#include "scrambler/chunk.h"

#include <array>
#include <cstdint>
#include <cstdio>

// How a restore's key compares with the one that scrambled the file.
enum class KeyVerdict { fits, image_data_differs, key_value_differs };

// What a pass leaves to its caller besides the output.
struct PassReport {
    // Restoring: whether the key fits the file, by the checks its marker names.
    KeyVerdict verdict = KeyVerdict::fits;
    // Scrambling: the marker is written as "mac?" before the image data is
    // seen. When the file needs another form (it has frames, or its image
    // data did not start well), these bytes, the marker's data and CRC, are
    // to be written over the output's bytes at `marker_patch_offset`.
    bool marker_patch_due = false;
    std::uint64_t marker_patch_offset = 0;
    std::array<std::uint8_t, 8> marker_patch{};
};

// Copies the signature (as check_signature writes it) and then carries the
// chunks, checking for the marker at the second chunk only. Returns -1 when
// the input does not begin with the PNG signature, with nothing carried
// after it; 0 once the pass has reached IEND or the end of the input. Read
// and write errors are left in the streams' error indicators for the caller.
int scramble_stream(std::FILE* input, std::FILE* output, const ScrambleKey& key,
                    PassReport& report);

// Writes a due marker patch into the file that the output stream wrote, once
// the stream is flushed. Returns 0, or -1 when the write fails.
int patch_marker(int fd, const PassReport& report);

// What a pass over a file would do, as far as its first chunks tell.
enum class ScrambleDirection { scramble, restore, unknown };

// Reads the start of the file at `descriptor` without moving its position:
// `restore` when the marker follows a whole first chunk, as the pass would
// find it; `scramble` for any other PNG stream; `unknown` when the signature
// is not there or a read fails, which the pass itself then reports.
ScrambleDirection find_direction(int descriptor);
