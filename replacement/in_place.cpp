#include "replacement/in_place.h"

#include "replacement/file_identity.h"
#include "replacement/temp_name.h"
#include "replacement/write_back.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
        ssize_t got = read_at(from, {block.data(), block_part(size - done)}, done);
        if (got <= 0 ||
            write_all_at(to, {block.data(), static_cast<std::size_t>(got)}, done) != 0)
            return -1;
        done += got;
    }
    return 0;
}

// Whether the first `size` bytes of `a` and `b` are the same.
bool same_bytes(int a, int b, off_t size, Block& block_a, Block& block_b)
{
    for (off_t done = 0; done < size;) {
        const std::size_t wanted = block_part(size - done);
        if (read_at(a, {block_a.data(), wanted}, done) != static_cast<ssize_t>(wanted) ||
            read_at(b, {block_b.data(), wanted}, done) != static_cast<ssize_t>(wanted) ||
            std::memcmp(block_a.data(), block_b.data(), wanted) != 0)
            return false;
        done += static_cast<off_t>(wanted);
    }
    return true;
}

// Whether a block that a file has of its own is overwritten where it lies,
// so that once every block is reserved no overwrite needs more room. Not so
// on a copy-on-write file system (btrfs), nor where it cannot be known
// (network and FUSE file systems).
bool overwrites_in_place(const struct statfs& file_system)
{
    switch (file_system.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too, which refuse the reservation
    case XFS_SUPER_MAGIC:   // once the shared extents are unshared
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

bool overwrites_in_place(int fd)
{
    struct statfs file_system = {};
    return fstatfs(fd, &file_system) == 0 && overwrites_in_place(file_system);
}

// Whether what this machine caches of the file may differ from what the file
// system holds: a FUSE or network file system's client keeps the pages it
// wrote itself, whatever another name or another machine wrote since.
bool cache_may_differ(int fd)
{
    struct statfs file_system = {};
    return fstatfs(fd, &file_system) != 0 ||
           (!overwrites_in_place(file_system) && file_system.f_type != BTRFS_SUPER_MAGIC);
}

enum class Room { NONE, SURE, UNSURE };

// Gets every block that a file of `size` bytes, now `original_size`, needs
// before it is written, without changing its size: holes filled, extents
// shared with another file copied, the tail beyond the current end
// allocated. Its modification time changes, and is the caller's to give back.
Room reserve_room(int fd, off_t original_size, off_t size)
{
    struct statfs file_system = {};
    if (fstatfs(fd, &file_system) != 0)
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
        fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, original_size) != 0) {
        if (errno == ENOSPC)  // left shared all the same
            return Room::UNSURE;
        if (!unsupported() && errno != EINVAL)
            return Room::NONE;
    }
    if (size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        return unsupported() ? Room::UNSURE : Room::NONE;
    return overwrites_in_place(file_system) ? Room::SURE : Room::UNSURE;
}

// The modification and access times that `status` describes, which the
// reservation or the rewrite set to now. The change time cannot be given
// back, nor, by a user who is not the file's owner, these.
void put_times_back(int target, const struct stat& status)
{
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    (void)futimens(target, times);
}

// A synced copy of the named file beside it, made before the rewrite where
// the rewrite may fail midway or another program may write the file
// meanwhile, and removed when it is no longer needed.
class OriginalCopy {
public:
    OriginalCopy(int folder, std::string folder_path, std::string_view prefix)
        : folder_(folder), path_(std::move(folder_path)), prefix_(prefix)
    {
    }
    ~OriginalCopy()
    {
        if (descriptor_.get() >= 0 && !kept_)
            (void)unlinkat(folder_, name_.c_str(), 0);
    }
    OriginalCopy(const OriginalCopy&) = delete;
    OriginalCopy& operator=(const OriginalCopy&) = delete;

    // From `original`, of `size` bytes; the folder synced too, so that a
    // crash during the rewrite still finds the copy.
    int make(int original, off_t size, Block& block)
    {
        descriptor_.reset(create_temp_name(folder_, prefix_, name_));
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
    // and needs no room; synced before the copy may go.
    int put_back(int target, const struct stat& status, Block& block) const
    {
        if (ftruncate(target, status.st_size) != 0 ||
            copy_bytes(descriptor_.get(), target, status.st_size, block) != 0 ||
            ftruncate(target, status.st_size) != 0)
            return -1;
        put_times_back(target, status);
        return fsync(target);
    }
    // Its path from now on, for the message that names it.
    const std::string& keep()
    {
        kept_ = true;
        return path_;
    }

private:
    int folder_;
    std::string path_;  // the folder's path, then the copy's
    std::string_view prefix_;
    std::string name_;
    Descriptor descriptor_;
    bool kept_ = false;
};

// A write lease on the file of `fd`: another program's open of the file
// waits until it is released, or until the lease break time has passed. The
// kernel announces a break with SIGURG, whose default is to be ignored,
// rather than SIGIO, which would end the run.
class WriteLease {
public:
    explicit WriteLease(int fd) : fd_(fd)
    {
        held_ = fcntl(fd, F_SETSIG, SIGURG) == 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    }
    ~WriteLease()
    {
        if (held_)
            (void)release();
    }
    WriteLease(const WriteLease&) = delete;
    WriteLease& operator=(const WriteLease&) = delete;

    bool held() const { return held_; }
    // False when the kernel had already taken it away: a program that waited
    // for the lease break time may have opened and written the file since.
    bool release()
    {
        held_ = false;
        return fcntl(fd_, F_SETLEASE, F_UNLCK) == 0;
    }

private:
    int fd_;
    bool held_ = false;
};

// Every save of the file of `fd` by a program of this machine from the
// moment the watch is set: a close of a description open for writing. The
// rewrite itself closes none meanwhile. A program that only reads is not
// counted, one that is still writing at the end is not seen.
class SaveWatch {
public:
    explicit SaveWatch(int fd) : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (inotify_.get() >= 0)
            (void)inotify_add_watch(inotify_.get(), link.c_str(), IN_CLOSE_WRITE);
    }
    // Whether another program saved the file since the watch was set.
    // Without /proc or inotify, saves go unseen here.
    bool saved() const
    {
        alignas(inotify_event) char events[4096];
        ssize_t got = 0;
        while ((got = read(inotify_.get(), events, sizeof events)) < 0 && errno == EINTR) {
        }
        return got > 0;  // a save, or the queue's overflow
    }

private:
    Descriptor inotify_;
};

// Writes the whole of `source`, `size` bytes, over `target`, which then ends
// there and is synced.
ReplacementFailure rewrite(int source, int target, off_t size, Block& block)
{
    WriteBack write_back(target);
    for (off_t offset = 0; offset < size;) {
        ssize_t got = read_at(source, {block.data(), block_part(size - offset)}, offset);
        if (got <= 0)
            return ReplacementFailure::TEMP_NOT_READ;
        if (write_all_at(target, {block.data(), static_cast<std::size_t>(got)}, offset) != 0)
            return ReplacementFailure::NOT_REPLACED;
        offset += got;
        write_back.written(static_cast<std::size_t>(got));
    }
    if (ftruncate(target, size) != 0 || fsync(target) != 0 || write_back.failed())
        return ReplacementFailure::NOT_REPLACED;
    return ReplacementFailure::NONE;
}

}  // namespace

ReplacementOutcome rewrite_in_place(const NamedFile& named, int source,
                                    const std::string& source_path)
{
    struct stat result = {};
    if (fstat(source, &result) != 0)
        return nothing_kept(ReplacementFailure::TEMP_NOT_READ);
    Descriptor opened_here;
    int target = named.descriptor();
    if (!named.writable) {
        opened_here.reset(openat(named.folder.get(), named.name.c_str(),
                                 O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        target = opened_here.get();
    }
    struct stat status = {};
    if (target < 0 || fstat(target, &status) != 0)
        return nothing_kept(ReplacementFailure::NOT_REPLACED);
    if (!S_ISREG(status.st_mode) || !same_file(status, named.status))
        return nothing_kept(ReplacementFailure::CHANGED);
    // Both taken before the last look at the file, so that nothing another
    // program does after it goes unseen.
    WriteLease lease(target);
    // On FUSE the lease holds off only the opens of this name, which is an
    // inode of its own to the kernel: another program is looked for too.
    const bool held_off = lease.held() && !on_fuse(target);
    std::optional<SaveWatch> watch;
    if (!held_off)
        watch.emplace(target);
    if (!named_file_unchanged(named))
        return nothing_kept(ReplacementFailure::CHANGED);

    auto block = std::make_unique<Block>();
    std::optional<OriginalCopy> original;
    // A copy of the file as `before` describes it.
    const auto copy_original = [&](const struct stat& before) {
        original.emplace(named.folder.get(), named.folder_path(), named.temp_prefix);
        if (original->make(named.descriptor(), named.status.st_size, *block) != 0)
            return ReplacementFailure::NOT_REPLACED;
        struct stat copied = {};
        if (fstat(target, &copied) != 0 || changed_since(before, copied))
            return ReplacementFailure::CHANGED;
        return ReplacementFailure::NONE;
    };
    const auto kept = [&](ReplacementFailure failure) {
        ReplacementOutcome outcome = nothing_kept(failure);
        outcome.result_kept = source_path;
        if (original)
            outcome.original_kept = original->keep();
        return outcome;
    };
    // Made before the reservation, so that the file is as it was for as short
    // a time as can be; and where no lease holds, so that another program's
    // write during the rewrite loses nothing.
    if (!held_off || !overwrites_in_place(target)) {
        if (const ReplacementFailure failure = copy_original(named.status);
            failure != ReplacementFailure::NONE)
            return nothing_kept(failure);
    }
    const Room room = reserve_room(target, named.status.st_size, result.st_size);
    put_times_back(target, named.status);
    // The reservation and the times given back changed the change time alone.
    struct stat reserved = {};
    if (room == Room::NONE || fstat(target, &reserved) != 0)
        return nothing_kept(ReplacementFailure::NOT_REPLACED);
    if (reserved.st_size != named.status.st_size)
        return nothing_kept(ReplacementFailure::CHANGED);
    if (room == Room::UNSURE && !original) {
        if (const ReplacementFailure failure = copy_original(reserved);
            failure != ReplacementFailure::NONE)
            return nothing_kept(failure);
    }
    // The last look before the first byte is written.
    if (watch && watch->saved())
        return nothing_kept(ReplacementFailure::CHANGED);

    const ReplacementFailure failure = rewrite(source, target, result.st_size, *block);
    if (failure != ReplacementFailure::NONE) {
        if (original && original->put_back(target, named.status, *block) == 0)
            return nothing_kept(ReplacementFailure::NOT_REPLACED);
        return kept(failure);
    }
    // Another program came in during the rewrite: the lease was taken away,
    // or, without one, it saved the file, or what the rewrite wrote is not
    // what the file holds now.
    bool changed = lease.held() && !lease.release();
    if (!held_off) {
        struct stat written = {};
        struct stat now = {};
        auto other = std::make_unique<Block>();
        // So that the read-back asks the file system.
        if (cache_may_differ(target))
            (void)posix_fadvise(target, 0, 0, POSIX_FADV_DONTNEED);
        changed = changed || fstat(target, &written) != 0 || watch->saved() ||
                  written.st_size != result.st_size ||
                  !same_bytes(source, named.descriptor(), result.st_size, *block, *other) ||
                  fstat(target, &now) != 0 || changed_since(written, now);
    }
    // After a finished rewrite a close that fails (a network file system
    // reporting a lost write) leaves the file in doubt, and nothing to undo.
    if (opened_here.get() >= 0 && opened_here.close() != 0)
        changed = true;
    return changed ? kept(ReplacementFailure::CHANGED) : ReplacementOutcome{};
}
