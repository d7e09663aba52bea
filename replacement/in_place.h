// The rewrite of the named file's own inode, for a file that a new one put in
// its place by rename would not be: one with other names (hard links), one
// bind-mounted on its own, or one whose owner, group, mode, attributes or
// inode flags the new file could not be given.
#pragma once

#include "replacement/named_file.h"
#include "replacement/outcome.h"

#include <string>

// Rewrites the named file from `source`, the complete and synced temporary
// file at `source_path`. A failure with nothing kept leaves the named file as
// it was; with `result_kept` (`source_path`) the named file is part
// rewritten, or was changed by another program during the rewrite and is left
// as that program made it, and the whole result stays in the temporary file.
// The file is written through the run's own description where it was
// opened for writing (a file with other names), otherwise through one opened
// without blocking (a FIFO put in its place cannot hang the run); it must
// still be the named file, unchanged.
//
// Where the system allows (the run's own description, the file's owner or a
// privileged user, a file system with leases, nobody else holding the file
// open), a write lease holds every other program off: one that opens the
// file meanwhile waits until the rewrite is done, for at most the lease break
// time (/proc/sys/fs/lease-break-time); when that time runs out, the run
// says so, the named file left as it is and the result kept. Where no lease
// can be had, another program's write during the rewrite is seen wherever it
// leaves the file other than the result (the content read back and compared,
// the size and times against those the rewrite left), and so is a save that
// it ended meanwhile (an inotify watch of closes after writing); the named
// file is then left as it is and both the result and a copy of the original
// are kept. Unseen there: a write by a program that keeps the file open past
// the rewrite, to bytes that the rewrite then wrote over.
//
// Before its first byte is touched the file gets every block the whole
// result needs, without changing its size, and its modification and access
// times are given back: until then it is exactly as it was, but for its
// change time. Holes are filled, the extents it shares with another file (a
// reflinked copy) made its own, room reserved for a longer result. Where the
// file system cannot promise that an overwrite then needs no more room (a
// copy-on-write one, or shared extents that could not be made its own), and
// wherever no lease holds, a synced copy of the original is made beside it
// first, and a rewrite that fails puts the original back from it. The caller
// holds its signal slot throughout (SlotHold), so that no signal ends the run
// between the reservation and its undo, nor removes the temporary file while
// it is the only whole copy.
ReplacementOutcome rewrite_in_place(const NamedFile& named, int source,
                                    const std::string& source_path);
