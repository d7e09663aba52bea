// The rewrite of the named file's own inode, for a file that a new one put in
// its place by rename would not be: one with other names (hard links), or
// whose owner, group, mode or attributes the new file could not be given.
#pragma once

#include "replacement/named_file.h"

// What a rewrite that failed left: nothing written, so the file is as it was,
// or a file part rewritten.
inline constexpr int REWRITE_REFUSED = -1;
inline constexpr int REWRITE_BROKEN = -2;

// Rewrites the named file from `source`, the complete and synced temporary
// file. It is opened for writing without blocking (a FIFO put in its place
// cannot hang the run), must still be the named file, unchanged, and gets the
// room for a longer result before its first byte is touched, so that a full
// disk leaves it as it was. The caller holds the cleanup signals throughout
// (SignalsHeld), so that no signal comes between that reservation and its
// undo, nor removes the temporary file while it is the only whole copy.
// Prints the message of a failure and returns 0, REWRITE_REFUSED or
// REWRITE_BROKEN.
int rewrite_in_place(const NamedFile& named, int source);
