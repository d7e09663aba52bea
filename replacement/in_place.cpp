#include "replacement/in_place.h"

#include "common/output.h"
#include "replacement/file_identity.h"
#include "replacement/temp_name.h"
#include "replacement/write_back.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace {

using Block = std::array<std::uint8_t, std::size_t{64} * 1024>;

// How many of the `left` bytes the next block takes.
std::size_t block_part(off_t left)
{
    constexpr auto whole = static_cast<off_t>(std::tuple_size_v<Block>);
    return static_cast<std::size_t>(std::min(left, whole));
}

int write_all_at(int fd, const std::uint8_t* bytes, std::size_t count, off_t offset)
{
    while (count > 0) {
        ssize_t written = pwrite(fd, bytes, count, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += written;
    }
    return 0;
}

// Copies the first `size` bytes of `from` over those of `to`: in the kernel
// where it can (sharing the extents on a file system that reflinks, so that
// a full disk does not stop it), by reads and writes where it cannot.
int copy_bytes(int from, int to, off_t size, Block& block)
{
    off_t done = 0;
    while (done < size) {
        off_t in = done;
        off_t out = done;
        ssize_t copied =
            copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - done), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            break;
        done += copied;
    }
    while (done < size) {
        std::size_t wanted = block_part(size - done);
        ssize_t got = pread(from, block.data(), wanted, done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || write_all_at(to, block.data(), static_cast<std::size_t>(got), done) != 0)
            return -1;
        done += got;
    }
    return 0;
}

// Whether a block that a file has of its own is overwritten where it lies,
// so that once every block is reserved no overwrite needs more room. Not so
// on a copy-on-write file system (btrfs), nor where it cannot be known
// (network and FUSE file systems).
bool overwrites_in_place(int fd)
{
    struct statfs file_system = {};
    if (fstatfs(fd, &file_system) != 0)
        return false;
    switch (file_system.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too, which refuse the reservation
    case XFS_SUPER_MAGIC:   // once the shared extents are unshared
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

enum class Room { NONE, SURE, UNSURE };

// Gets every block that a file of `size` bytes needs before it is written:
// holes filled, extents shared with another file copied, the tail beyond
// the current end allocated.
Room reserve_room(int fd, off_t size)
{
    if (size == 0)
        return Room::SURE;
    const auto unsupported = [] { return errno == EOPNOTSUPP || errno == ENOSYS; };
    // EINVAL: a file system that shares no extents may refuse the mode so.
    if (fallocate(fd, FALLOC_FL_UNSHARE_RANGE, 0, size) != 0 && !unsupported() && errno != EINVAL)
        return Room::NONE;
    if (fallocate(fd, 0, 0, size) != 0)
        return unsupported() ? Room::UNSURE : Room::NONE;
    return overwrites_in_place(fd) ? Room::SURE : Room::UNSURE;
}

// The content and the times that `status` describes, given back to `target`
// after a failure: its size, and the modification and access times that the
// reservation or the rewrite set to now. The change time cannot be given back.
int restore_size_and_times(int target, const struct stat& status)
{
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    return ftruncate(target, status.st_size) == 0 && futimens(target, times) == 0 ? 0 : -1;
}

// A synced copy of the named file beside it, made before the rewrite on a
// file system whose overwrites may need room, and removed when the rewrite
// no longer needs it.
class OriginalCopy {
public:
    OriginalCopy(int folder, std::string folder_path)
        : folder_(folder), path_(std::move(folder_path))
    {
    }
    ~OriginalCopy()
    {
        if (descriptor_.get() >= 0 && !kept_)
            (void)unlinkat(folder_, name_.c_str(), 0);
    }
    OriginalCopy(const OriginalCopy&) = delete;
    OriginalCopy& operator=(const OriginalCopy&) = delete;

    // From `original` (read-only), of `size` bytes; the folder synced too, so
    // that a crash during the rewrite still finds the copy.
    int make(int original, off_t size, Block& block)
    {
        descriptor_.reset(create_temp_name(folder_, name_));
        if (descriptor_.get() < 0)
            return -1;
        path_ += name_;
        if (copy_bytes(original, descriptor_.get(), size, block) != 0 ||
            fsync(descriptor_.get()) != 0 || fsync(folder_) != 0)
            return -1;
        return 0;
    }
    // Writes the original back over `target`, truncated to the original size
    // first, so that a file system that reflinks shares the copy's extents
    // and needs no room.
    int put_back(int target, const struct stat& status, Block& block) const
    {
        if (ftruncate(target, status.st_size) != 0 ||
            copy_bytes(descriptor_.get(), target, status.st_size, block) != 0 ||
            restore_size_and_times(target, status) != 0 || fsync(target) != 0)
            return -1;
        return 0;
    }
    void keep() { kept_ = true; }
    const std::string& path() const { return path_; }

private:
    int folder_;
    std::string path_;  // the folder's path, then the copy's
    std::string name_;
    Descriptor descriptor_;
    bool kept_ = false;
};

std::string folder_path_of(const std::string& path)
{
    return path.substr(0, path.rfind('/') + 1);
}

// Writes the whole of `source`, `size` bytes, over `target`, which then ends
// there and is synced. Returns the message of a failure, or nullptr.
const char* rewrite(int source, int target, off_t size, Block& block)
{
    WriteBack write_back(target);
    for (off_t offset = 0; offset < size;) {
        std::size_t wanted = block_part(size - offset);
        ssize_t got = pread(source, block.data(), wanted, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return "Temp File reading Error!\n";
        if (write_all_at(target, block.data(), static_cast<std::size_t>(got), offset) != 0)
            return "File Copying Error!\n";
        offset += got;
        write_back.written(static_cast<std::size_t>(got));
    }
    if (ftruncate(target, size) != 0 || fsync(target) != 0)
        return "File Copying Error!\n";
    return nullptr;
}

}  // namespace

int rewrite_in_place(const NamedFile& named, int source, const std::string& source_path)
{
    struct stat result = {};
    if (fstat(source, &result) != 0) {
        print_failure("Temp File reading Error!\n");
        return REWRITE_REFUSED;
    }
    Descriptor target(openat(named.folder.get(), named.name.c_str(),
                             O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat opened = {};
    if (target.get() < 0 || fstat(target.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !same_file(opened, named.status) || !named_file_unchanged(named)) {
        print_failure("File Copying Error!\n");
        return REWRITE_REFUSED;
    }
    auto block = std::make_unique<Block>();
    const Room room = reserve_room(target.get(), result.st_size);
    std::optional<OriginalCopy> original;
    if (room == Room::UNSURE) {
        original.emplace(named.folder.get(), folder_path_of(named.path));
        if (original->make(named.descriptor(), named.status.st_size, *block) != 0) {
            (void)restore_size_and_times(target.get(), named.status);
            print_failure("File Copying Error!\n");
            return REWRITE_REFUSED;
        }
    }
    if (room == Room::NONE) {
        (void)restore_size_and_times(target.get(), named.status);
        print_failure("File Copying Error!\n");
        return REWRITE_REFUSED;
    }

    const char* failure = rewrite(source, target.get(), result.st_size, *block);
    if (failure == nullptr && target.close() != 0)
        failure = "File Copying Error!\n";
    if (failure == nullptr)
        return 0;
    if (original && original->put_back(target.get(), named.status, *block) == 0) {
        print_failure("File Copying Error!\n");
        return REWRITE_REFUSED;
    }
    print_failure(failure);
    std::printf("Result kept in %s\n", source_path.c_str());
    if (original) {
        original->keep();
        std::printf("Original kept in %s\n", original->path().c_str());
    }
    return REWRITE_BROKEN;
}
