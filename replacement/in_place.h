// The rewrite of the named file's own inode, for a file that a new one put in
// its place by rename would not be: one with other names (hard links), one
// bind-mounted on its own, or one whose owner, group, mode, attributes or
// inode flags the new file could not be given.
#pragma once

#include "replacement/named_file.h"

#include <string>

// What a rewrite that failed left: the file as it was, or a file part
// rewritten.
inline constexpr int REWRITE_REFUSED = -1;
inline constexpr int REWRITE_BROKEN = -2;

// Rewrites the named file from `source`, the complete and synced temporary
// file that `source_path` names. It is opened for writing without blocking (a
// FIFO put in its place cannot hang the run), must still be the named file,
// unchanged, and before its first byte is touched gets every block the whole
// result needs: its holes filled, the extents it shares with another file (a
// reflinked copy) made its own, room for a longer result. Where the file
// system cannot promise that an overwrite then needs no more room (a
// copy-on-write one), a synced copy of the original is kept beside it for as
// long as the rewrite lasts, and a rewrite that fails puts the original back
// from it. A failure before the rewrite, or one undone, leaves the content
// and the modification and access times as they were. The caller holds the
// cleanup signals throughout (SignalsHeld), so that no signal comes between
// the reservation and its undo, nor removes the temporary file while it is
// the only whole copy. Prints the message of a failure, and for
// REWRITE_BROKEN "Result kept in %s\n" and, where it made one, "Original kept
// in %s\n" with the copy's path. Returns 0, REWRITE_REFUSED or REWRITE_BROKEN.
int rewrite_in_place(const NamedFile& named, int source, const std::string& source_path);
