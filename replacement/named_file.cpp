#include "replacement/named_file.h"

#include "replacement/file_identity.h"
#include "replacement/stream_buffer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A file system that offers no such lock (ENOLCK, EOPNOTSUPP; NFS, which
// locks only files open for writing, EBADF) is used without.
void wait_for_lock(int fd)
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// A lock named after the file's device and inode numbers, as its file system
// gives them: an abstract Unix socket bound to that name, which the kernel
// lets go when the run ends, however it ends. Returns the socket and sets
// `waited` when another run held the lock first; -1 without sockets.
int take_name_lock(std::string_view prefix, const struct stat& status, bool& waited)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string name = std::string(prefix) + ".lock/" + std::to_string(status.st_dev) + "/" +
                             std::to_string(status.st_ino);
    // A leading zero byte: the abstract namespace, where no file is made.
    const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    for (;;) {
        Descriptor lock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (lock.get() < 0)
            return -1;
        if (bind(lock.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0) {
            (void)listen(lock.get(), SOMAXCONN);
            return lock.release();
        }
        if (errno != EADDRINUSE)
            return -1;
        // The holder never accepts: a connection ends when its socket goes.
        waited = true;
        if (connect(lock.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0) {
            char byte = 0;
            while (read(lock.get(), &byte, 1) < 0 && errno == EINTR) {
            }
        }
    }
}

// The kernel's record of the open file's path, links resolved; from the name
// where /proc is not mounted.
bool find_real_path(const char* given, int fd, std::string& real)
{
    char found[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), found, sizeof found);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof found)
        real.assign(found, static_cast<std::size_t>(length));
    else if (realpath(given, found) != nullptr)
        real = found;
    else
        return false;
    return real.front() == '/';
}

// Opens the folder of `path`, and sets the name in it; it must hold the open
// file itself under that name (not a link to it), since that name is what
// gets replaced.
bool open_folder(std::string_view path, NamedFile& named)
{
    const std::size_t slash = path.rfind('/');
    named.folder_as_given = slash == std::string_view::npos ? "."
                            : slash == 0                    ? "/"
                                                            : std::string(path.substr(0, slash));
    named.name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    named.folder.reset(open(named.folder_as_given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat in_folder = {};
    if (named.folder.get() < 0 || named.name.empty() ||
        fstatat(named.folder.get(), named.name.c_str(), &in_folder, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(in_folder, named.status))
        return false;
    // The same inode as the open file: what it is now.
    named.status = in_folder;
    return true;
}

enum class Located { IN_FOLDER, OPEN_AGAIN, NOWHERE };

// The folder of the name as given holds the file itself unless the name is a
// symbolic link: then the folder of the file's real path does. A name that
// no longer names the open file was given meanwhile to another: the result
// of the run that held the lock, which is the file to read now.
Located locate(const char* path, int fd, NamedFile& named)
{
    if (open_folder(path, named))
        return Located::IN_FOLDER;
    struct stat now = {};
    if (stat(path, &now) != 0 || !same_file(now, named.status))
        return Located::OPEN_AGAIN;
    std::string real;
    if (!find_real_path(path, fd, real) || !open_folder(real, named))
        return Located::NOWHERE;
    return Located::IN_FOLDER;
}

}  // namespace

std::string NamedFile::folder_path() const
{
    char found[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(folder.get());
    ssize_t length = readlink(link.c_str(), found, sizeof found);
    std::string path;
    if (length > 0 && static_cast<std::size_t>(length) < sizeof found)
        path.assign(found, static_cast<std::size_t>(length));
    else if (realpath(folder_as_given.c_str(), found) != nullptr)
        path = found;
    else
        path = folder_as_given;
    if (!path.ends_with('/'))
        path += '/';
    return path;
}

ReplacementFailure open_named_file(const char* path, std::string_view temp_prefix,
                                   const struct stat* found, NamedFile& named)
{
    named.temp_prefix = temp_prefix;
    for (;;) {
        // A device is refused before it is opened: opening some has effects of its own.
        struct stat looked = {};
        if (found == nullptr && stat(path, &looked) == 0)
            found = &looked;
        if (found != nullptr && !S_ISREG(found->st_mode) && !S_ISDIR(found->st_mode))
            return ReplacementFailure::NOT_REGULAR;
        const nlink_t links = found != nullptr ? found->st_nlink : 1;
        found = nullptr;  // asked afresh if the file is opened again
        // Non-blocking all the same, so that a FIFO put in its place meanwhile
        // cannot hang the open.
        // The type counts as the descriptor tells it: another file may have
        // taken the name since the check above.
        constexpr int FLAGS = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        Descriptor input(-1);
        named.writable = false;
        if (links > 1) {
            input.reset(open(path, O_RDWR | FLAGS));
            named.writable = input.get() >= 0;
        }
        if (input.get() < 0)
            input.reset(open(path, O_RDONLY | FLAGS));
        if (input.get() < 0 || fstat(input.get(), &named.status) != 0 ||
            S_ISDIR(named.status.st_mode))
            return ReplacementFailure::NOT_OPENED;
        if (!S_ISREG(named.status.st_mode))
            return ReplacementFailure::NOT_REGULAR;
        wait_for_lock(input.get());
        if (named.status.st_nlink > 1 && on_fuse(input.get())) {
            bool waited = false;
            named.name_lock.reset(take_name_lock(temp_prefix, named.status, waited));
            // The other run may have changed the file, whose pages and
            // attributes this name's inode may hold as they were: opened anew.
            if (waited) {
                named.name_lock.reset(-1);
                continue;
            }
        }
        // While this run waited, the run that held the lock may have put its
        // result in the file's place; the pass starts from the file as the
        // last holder of the lock left it.
        const Located located = locate(path, input.get(), named);
        if (located == Located::OPEN_AGAIN)
            continue;
        if (located == Located::NOWHERE)
            return ReplacementFailure::NOT_LOCATED;
        // Only O_NONBLOCK was set of what F_SETFL changes.
        (void)fcntl(input.get(), F_SETFL, 0);
        named.stream.reset(fdopen(input.get(), "rb"));
        if (!named.stream)
            return ReplacementFailure::NOT_OPENED;
        input.release();
        set_large_buffer(named.stream.get(), named.buffer);
        return ReplacementFailure::NONE;
    }
}

bool named_file_unchanged(const NamedFile& named)
{
    struct stat now = {};
    struct stat in_folder = {};
    return fstat(named.descriptor(), &now) == 0 && !changed_since(named.status, now) &&
           fstatat(named.folder.get(), named.name.c_str(), &in_folder, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(in_folder, named.status);
}
