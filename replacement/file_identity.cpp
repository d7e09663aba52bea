#include "replacement/file_identity.h"

#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The names of the extended attributes of `fd`, each ended by a zero byte; a
// file system without them has none. False when they cannot be listed.
bool list_attributes(int fd, std::vector<char>& names)
{
    for (;;) {
        ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            names.clear();
            return errno == ENOTSUP;
        }
        names.resize(static_cast<std::size_t>(size));
        if (size == 0)
            return true;
        size = flistxattr(fd, names.data(), names.size());
        if (size >= 0) {
            names.resize(static_cast<std::size_t>(size));
            return true;
        }
        if (errno != ERANGE)  // ERANGE: one was added meanwhile
            return false;
    }
}

// Calls `visit` with every name of the list; stops at the first false.
template <typename Visit>
bool each_name(const std::vector<char>& names, Visit visit)
{
    for (std::size_t at = 0; at < names.size();) {
        std::string_view name(names.data() + at);
        if (!visit(name.data()))
            return false;
        at += name.size() + 1;
    }
    return true;
}

bool listed(const std::vector<char>& names, const char* wanted)
{
    bool found = false;
    each_name(names, [&](const char* name) {
        found = std::strcmp(name, wanted) == 0;
        return !found;
    });
    return found;
}

bool copy_attribute(int source, const char* name, int target, std::vector<char>& value)
{
    for (;;) {
        ssize_t size = fgetxattr(source, name, nullptr, 0);
        if (size < 0)
            return false;
        value.resize(static_cast<std::size_t>(size));
        size = fgetxattr(source, name, value.data(), value.size());
        if (size >= 0)
            return fsetxattr(target, name, value.data(), static_cast<std::size_t>(size), 0) == 0;
        if (errno != ERANGE)  // ERANGE: it grew meanwhile
            return false;
    }
}

// Removes first what `target` has of its own, so that an inherited ACL never
// takes effect, then copies every attribute of `source`.
bool carry_attributes(int source, int target)
{
    std::vector<char> wanted, present, value;
    if (!list_attributes(source, wanted) || !list_attributes(target, present))
        return false;
    return each_name(present,
                     [&](const char* name) {
                         return listed(wanted, name) || fremovexattr(target, name) == 0;
                     }) &&
           each_name(wanted,
                     [&](const char* name) { return copy_attribute(source, name, target, value); });
}

// The inode flags that the owner may set with chattr and that a new file
// would not have: no dump (d), no access times (A), synchronous writes (S),
// secure deletion (s), undeletion (u), no tail merging (t), compression (c,
// m) and no copy on write (C). Those that need privilege (a, i, j) keep a
// file from being replaced anyway; the rest the file system sets itself.
constexpr int CARRIED_INODE_FLAGS = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL |
                                    FS_UNRM_FL | FS_NOTAIL_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                                    FS_NOCOW_FL;

// A file system without inode flags has none to carry.
bool read_inode_flags(int fd, int& flags)
{
    flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 || errno == ENOTTY || errno == EOPNOTSUPP ||
           errno == EINVAL;
}

// Gives `target` exactly the carried flags of `source`, which a new file may
// also have inherited from its folder.
bool carry_inode_flags(int source, int target)
{
    int wanted = 0;
    int present = 0;
    if (!read_inode_flags(source, wanted) || !read_inode_flags(target, present))
        return false;
    if ((wanted & CARRIED_INODE_FLAGS) == (present & CARRIED_INODE_FLAGS))
        return true;
    int flags = (present & ~CARRIED_INODE_FLAGS) | (wanted & CARRIED_INODE_FLAGS);
    return ioctl(target, FS_IOC_SETFLAGS, &flags) == 0 && read_inode_flags(target, present) &&
           (present & CARRIED_INODE_FLAGS) == (wanted & CARRIED_INODE_FLAGS);
}

}  // namespace

bool on_fuse(int fd)
{
    struct statfs file_system = {};
    return fstatfs(fd, &file_system) == 0 && file_system.f_type == FUSE_SUPER_MAGIC;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool changed_since(const struct stat& before, const struct stat& now)
{
    return !same_file(before, now) || before.st_size != now.st_size ||
           !same_time(before.st_mtim, now.st_mtim) || !same_time(before.st_ctim, now.st_ctim);
}

int carry_identity(int source, const struct stat& status, int target)
{
    // The owner first: giving a file away drops its set-ID bits and file
    // capabilities, which the attributes and the mode then bring back.
    if (fchown(target, status.st_uid, status.st_gid) != 0 || !carry_attributes(source, target) ||
        !carry_inode_flags(source, target))
        return -1;
    const mode_t mode = status.st_mode & 07777;
    // The mode last: it sets the ACL's mask, which must not open an ACL that
    // is not the file's own. Without the right privilege the kernel drops the
    // set-group-ID bit silently, so only the result tells.
    struct stat result = {};
    if (fchmod(target, mode) != 0 || fstat(target, &result) != 0 ||
        (result.st_mode & 07777) != mode || result.st_uid != status.st_uid ||
        result.st_gid != status.st_gid)
        return -1;
    return 0;
}
