#include "replacement/replace.h"

#include "replacement/file_identity.h"
#include "replacement/folder_syncs.h"
#include "replacement/in_place.h"
#include "replacement/signals.h"
#include "replacement/stream_buffer.h"
#include "replacement/temp_name.h"
#include "replacement/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

// The temporary file's descriptor, under a stream that starts the file's
// write-back every few MiB of the pass: the disk works while the pass
// computes, and the sync before the file takes its place has only the last
// part left to wait for.
struct TempFileOutput {
    explicit TempFileOutput(int fd) : file(fd), write_back(fd) {}

    Descriptor file;
    WriteBack write_back;

    // Whatever comes short of `count` is a failure, which the stream keeps.
    static ssize_t write(void* cookie, const char* bytes, std::size_t count)
    {
        auto* output = static_cast<TempFileOutput*>(cookie);
        std::size_t done =
            write_all(output->file.get(), {reinterpret_cast<const std::uint8_t*>(bytes), count});
        output->write_back.written(done);
        return static_cast<ssize_t>(done);
    }
    static int close(void* cookie) { return static_cast<TempFileOutput*>(cookie)->file.close(); }
};

struct TempFileParts {
    // Both the stream's, so declared before it.
    std::unique_ptr<TempFileOutput> output;
    std::unique_ptr<char[]> buffer;
    File stream;
    int folder = -1;       // the named file's folder, which holds it
    std::size_t slot = 0;  // the signal slot that names it (signals.h)
    std::string_view prefix;
    std::string name;   // its name there; empty while it has none (O_TMPFILE)
    bool ours = false;  // `name` names the file this run created

    // The file the stream writes to; -1 before it is made and after it is closed.
    int descriptor() const { return output ? output->file.get() : -1; }
    // Whether a sync of its write-back, begun in the background during the
    // pass, failed: the run's own sync of the file then does not report it.
    bool write_back_failed() const { return output && output->write_back.failed(); }
    // Gives a file made without a name one, as the replacement needs it to
    // take the named file's place or to be kept. False when it cannot.
    bool give_name(SlotHold& hold)
    {
        if (!name.empty())
            return true;
        if (link_temp_name(descriptor(), folder, prefix, name) != 0) {
            name.clear();
            return false;
        }
        hold.name(folder, name);
        ours = true;
        return true;
    }
    // From now on neither the owner nor a signal removes anything by this name:
    // it names the replaced file, or a result that must be kept.
    void release_name(SlotHold& hold)
    {
        ours = false;
        hold.clear();
    }
};

void TempFilePartsRemover::operator()(TempFileParts* parts) const
{
    parts->stream.reset();
    if (parts->ours) {
        SlotHold hold(parts->slot);
        (void)unlinkat(parts->folder, parts->name.c_str(), 0);
        parts->release_name(hold);
    }
    delete parts;
}

std::FILE* TempFile::stream() const
{
    return parts_ ? parts_->stream.get() : nullptr;
}

int FinishedTempFile::write_at(std::span<const std::uint8_t> bytes, off_t offset) const
{
    return write_all_at(parts_->descriptor(), bytes, offset);
}

namespace {

// `source` is the temporary file, open, with a name.
ReplacementOutcome replace_in_place(const NamedFile& named, TempFileParts& temp, int source)
{
    // A crash during the rewrite must find the whole result on disk, under
    // its name.
    if (fsync(source) != 0 || temp.write_back_failed())
        return nothing_kept(ReplacementFailure::TEMP_NOT_WRITTEN);
    (void)fsync(named.folder.get());
    // No signal's end between the reservation of room and its undo, nor
    // while the temporary file is the only whole copy; one that comes ends
    // the run after, and where something is kept, only once the caller has
    // named it.
    auto hold = std::make_unique<SlotHold>(temp.slot);
    ReplacementOutcome outcome = rewrite_in_place(named, source, named.folder_path() + temp.name);
    if (!outcome.result_kept.empty()) {
        temp.release_name(*hold);
        outcome.slot_held = std::move(hold);
    }
    return outcome;
}

}  // namespace

ReplacementFailure create_temp_file(const NamedFile& named, std::size_t slot, TempFile& temp)
{
    TempFileOwner parts(new TempFileParts);
    // Beside the named file, so that the result can take its place by rename.
    parts->folder = named.folder.get();
    parts->slot = slot;
    parts->prefix = named.temp_prefix;
    // Without a name where the result will take the file's place by rename, so
    // that however the run ends, nothing of it is left; a file with other
    // names is rewritten in place, from a temporary file that can be kept and
    // named.
    int fd = named.status.st_nlink == 1 ? create_unnamed_temp(parts->folder) : -1;
    if (fd < 0) {
        SlotHold hold(slot);
        fd = create_temp_name(parts->folder, parts->prefix, parts->name);
        if (fd < 0)
            return ReplacementFailure::TEMP_NOT_CREATED;
        hold.name(parts->folder, parts->name);
        parts->ours = true;
    }
    parts->output = std::make_unique<TempFileOutput>(fd);
    parts->stream.reset(fopencookie(parts->output.get(), "wb",
                                    {.read = nullptr,
                                     .write = TempFileOutput::write,
                                     .seek = nullptr,
                                     .close = TempFileOutput::close}));
    // Given to `temp` either way: its owner closes the descriptor and removes the file.
    std::FILE* stream = parts->stream.get();
    if (stream != nullptr)
        set_large_buffer(stream, parts->buffer);
    temp.parts_ = std::move(parts);
    return stream != nullptr ? ReplacementFailure::NONE : ReplacementFailure::TEMP_NOT_CREATED;
}

std::optional<FinishedTempFile> finish_temp_file(TempFile&& temp)
{
    TempFileOwner parts = std::move(temp.parts_);
    std::FILE* stream = parts->stream.get();
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0)
        return std::nullopt;
    return FinishedTempFile(std::move(parts));
}

ReplacementOutcome replace_named_file(NamedFile& named, FinishedTempFile finished,
                                      FolderSyncs& folder_syncs)
{
    TempFileParts& temp = *finished.parts_;
    // rename needs only the folder's permission; the file's own must count
    // too. A name that is gone was taken away by another program. Any other
    // change is seen at the last moment before the file is touched.
    if (faccessat(named.folder.get(), named.name.c_str(), W_OK, AT_EACCESS) != 0)
        return nothing_kept(errno == ENOENT ? ReplacementFailure::CHANGED
                                            : ReplacementFailure::NOT_WRITABLE);
    int fd = temp.descriptor();
    // Every other name of the file must see the result, and whatever a new file
    // could not be given must stay: then the file's own inode is rewritten.
    if (named.status.st_nlink > 1 || carry_identity(named.descriptor(), named.status, fd) != 0) {
        {
            SlotHold hold(temp.slot);
            if (!temp.give_name(hold))
                return nothing_kept(ReplacementFailure::TEMP_NOT_WRITTEN);
        }
        return replace_in_place(named, temp, fd);
    }
    // One sync, after the owner, mode and attributes have changed, covers all.
    if (fsync(fd) != 0 || temp.write_back_failed())
        return nothing_kept(ReplacementFailure::TEMP_NOT_WRITTEN);
    bool mount_point = false;
    {
        SlotHold hold(temp.slot);
        if (!temp.give_name(hold) || std::fclose(temp.stream.release()) != 0)
            return nothing_kept(ReplacementFailure::TEMP_NOT_WRITTEN);
        // The last moment to see that another program wrote the file: the
        // rename would throw its work away.
        if (!named_file_unchanged(named))
            return nothing_kept(ReplacementFailure::CHANGED);
        if (renameat(temp.folder, temp.name.c_str(), named.folder.get(), named.name.c_str()) == 0)
            temp.release_name(hold);
        else if (errno == EBUSY)
            mount_point = true;
        else
            return nothing_kept(ReplacementFailure::NOT_REPLACED);
    }
    if (mount_point) {
        // The name is a mount point (a file bind-mounted on its own): only
        // the file behind it can take the result.
        Descriptor source(
            openat(temp.folder, temp.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (source.get() < 0)
            return nothing_kept(ReplacementFailure::TEMP_NOT_READ);
        return replace_in_place(named, temp, source.get());
    }
    // The folder's entry changed by the rename is made durable too.
    folder_syncs.sync(std::move(named.folder));
    return {};
}
