// The room a rewrite in place needs, got before its first byte is written,
// so that a full disk refuses the rewrite rather than stops it halfway.
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>

// Whether a block that a file has of its own is overwritten where it lies,
// so that once every block is reserved no overwrite needs more room. Not so
// on a copy-on-write file system (btrfs), nor where it cannot be known
// (network and FUSE file systems).
bool overwrites_in_place(const struct statfs& file_system);
bool overwrites_in_place(int fd);

// Whether what this machine caches of the file may differ from what the file
// system holds: a FUSE or network file system's client keeps the pages it
// wrote itself, whatever another name or another machine wrote since.
bool cache_may_differ(int fd);

// NONE: the room cannot be had (a full disk), or the file system failed.
// SURE: every block is the file's own and no overwrite needs more.
// UNSURE: reserved as far as the file system can, yet an overwrite may
// still need room: the rewrite needs a copy of the original to fall back on.
enum class Room { NONE, SURE, UNSURE };

// The file system calls that the reservation makes, so that a test can answer
// them as a file system that it cannot make would.
struct RoomCalls {
    int (*statfs_of)(int fd, struct statfs* file_system);
    int (*allocate)(int fd, int mode, off_t offset, off_t length);
};

// Those of the running system.
extern const RoomCalls SYSTEM_ROOM_CALLS;

// Gets every block that a file of `size` bytes, now `original_size`, needs
// before it is written, without changing its size: holes filled, extents
// shared with another file copied, the tail beyond the current end
// allocated. Its modification time changes, and is the caller's to give back.
Room reserve_room(int fd, off_t original_size, off_t size,
                  const RoomCalls& calls = SYSTEM_ROOM_CALLS);
