// One whole pass from an input stream to an output stream, which scrambles a
// file or restores a scrambled one: the signature, then every chunk up to
// IEND or the end of the input. Shared by kavrel's driver and by the fuzz
// target that checks the pass.
#pragma once

#include "png/marker.h"
#include "scrambler/chunk.h"

#include <cstdint>
#include <optional>

// How a restore's key compares with the one that scrambled the file.
enum class KeyVerdict { FITS, IMAGE_DATA_DIFFERS, KEY_VALUE_DIFFERS };

// What a pass leaves to its caller besides the output.
struct PassReport {
    // Restoring: whether the key fits the file, by the checks its marker names.
    KeyVerdict verdict = KeyVerdict::FITS;
    // Scrambling: the marker is written as "mac?" before the image data is
    // seen. When the file needs another form (it has frames, or its image
    // data did not start well), these bytes, the marker's data and CRC, are
    // to be written over the output's bytes at `marker_patch_offset` once
    // the output is flushed.
    bool marker_patch_due = false;
    std::uint64_t marker_patch_offset = 0;
    MarkerDataAndCrc marker_patch{};
};

// Copies the signature (as check_signature writes it) and then carries the
// chunks, checking for the marker at the second chunk only: scrambles a file
// without it, restores one with it. Returns -1 when the input does not begin
// with the PNG signature, with nothing carried after it; 0 once the pass has
// reached IEND or the end of the input. Read and write errors are left in the
// streams' error indicators for the caller.
int scramble_or_restore(const PassStreams& streams, const ScrambleKey& key, PassReport& report);

// Reads the start of the file at `descriptor` without moving its position:
// RESTORE when the marker follows a whole first chunk, as the pass would
// find it; SCRAMBLE for any other PNG stream; none (cannot tell) when the
// signature is not there or a read fails, which the pass itself then reports.
std::optional<Direction> find_direction(int descriptor);
