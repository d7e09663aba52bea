// What a file must keep when a new one takes its place, and how a run tells
// that another program changed the file while it ran.
#pragma once

#include <sys/stat.h>

// Whether the file is on FUSE, where each name of a file with several names
// is an inode of its own to the kernel: its locks, leases and inotify
// watches reach no other name.
bool on_fuse(int fd);

// The same inode.
bool same_file(const struct stat& a, const struct stat& b);

// Whether the file seen as `before` was written, truncated or given other
// attributes since, or is another file: its size, modification time or change
// time (to the nanosecond) differ.
bool changed_since(const struct stat& before, const struct stat& now);

// Gives `target` what `source` (described by `status`) must keep: owner,
// group, mode with the set-user-ID, set-group-ID and sticky bits, and every
// extended attribute, ACLs included, and the inode flags that its owner may
// set (chattr's d, A, S and their kind); an attribute that `source` lacks (an ACL
// inherited from a directory's default ACL) is removed. Returns 0 when
// `target` now carries exactly these, -1 when it cannot (the user may not give
// a file away, or the file system refuses an attribute). Until the mode is
// set last, `target` never gives more access than its own mode or `source`.
int carry_identity(int source, const struct stat& status, int target);
