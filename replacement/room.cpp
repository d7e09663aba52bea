#include "replacement/room.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>

#include <cerrno>

const RoomCalls SYSTEM_ROOM_CALLS{fstatfs, fallocate};

bool overwrites_in_place(const struct statfs& file_system)
{
    switch (file_system.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too, which refuse the reservation
    case XFS_SUPER_MAGIC:   // once the shared extents are unshared
    case TMPFS_MAGIC: return true;
    default: return false;
    }
}

bool overwrites_in_place(int fd)
{
    struct statfs file_system = {};
    return fstatfs(fd, &file_system) == 0 && overwrites_in_place(file_system);
}

bool cache_may_differ(int fd)
{
    struct statfs file_system = {};
    return fstatfs(fd, &file_system) != 0 ||
           (!overwrites_in_place(file_system) && file_system.f_type != BTRFS_SUPER_MAGIC);
}

Room reserve_room(int fd, off_t original_size, off_t size, const RoomCalls& calls)
{
    struct statfs file_system = {};
    if (calls.statfs_of(fd, &file_system) != 0)
        return Room::UNSURE;
    // XFS needs room for about twice the shared extents to unshare them at
    // once, where an overwrite copies them a block at a time, and an attempt
    // that fails keeps room from the overwrite: with less free they are left
    // shared, and the overwrite may need room.
    const auto free =
        static_cast<double>(file_system.f_bavail) * static_cast<double>(file_system.f_bsize);
    if (file_system.f_type == XFS_SUPER_MAGIC && free < 2.0 * static_cast<double>(original_size))
        return Room::UNSURE;
    const auto unsupported = [] { return errno == EOPNOTSUPP || errno == ENOSYS; };
    // EINVAL: a file system that shares no extents may refuse the mode so.
    if (original_size > 0 &&
        calls.allocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, original_size) != 0) {
        if (errno == ENOSPC)  // left shared all the same
            return Room::UNSURE;
        if (!unsupported() && errno != EINVAL)
            return Room::NONE;
    }
    if (size > 0 && calls.allocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        return unsupported() ? Room::UNSURE : Room::NONE;
    return overwrites_in_place(file_system) ? Room::SURE : Room::UNSURE;
}
