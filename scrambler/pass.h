// One whole scrambling pass from an input stream to an output stream: the
// signature, then every chunk up to IEND or the end of the input. Shared by
// kavrel's driver and by the fuzz target that checks the pass.
#pragma once

#include "scrambler/chunk.h"

#include <cstdio>

// Copies the signature (as check_signature writes it) and then carries the
// chunks, checking for the marker at the second chunk only. Returns -1 when
// the input does not begin with the PNG signature, with nothing carried
// after it; 0 once the pass has reached IEND or the end of the input. Read
// and write errors are left in the streams' error indicators for the caller,
// and whether a restored file's image data fits the key in `key_check`.
int scramble_stream(std::FILE* input, std::FILE* output, const ScrambleKey& key,
                    KeyCheck* key_check = nullptr);

// What a pass over a file would do, as far as its first chunks tell.
enum class ScrambleDirection { scramble, restore, unknown };

// Reads the start of the file at `descriptor` without moving its position:
// `restore` when the marker follows a whole first chunk, as the pass would
// find it; `scramble` for any other PNG stream; `unknown` when the signature
// is not there or a read fails, which the pass itself then reports.
ScrambleDirection find_direction(int descriptor);
