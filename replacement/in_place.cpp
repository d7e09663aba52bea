#include "replacement/in_place.h"

#include "replacement/copy.h"
#include "replacement/file_identity.h"
#include "replacement/original_copy.h"
#include "replacement/room.h"
#include "replacement/write_back.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace {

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
