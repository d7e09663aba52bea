#include "replacement/replace.h"

#include "common/output.h"
#include "replacement/file_identity.h"
#include "replacement/in_place.h"
#include "replacement/signals.h"
#include "replacement/stream_buffer.h"
#include "replacement/temp_name.h"
#include "replacement/write_back.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// What the signal handler removes: set only while they name the temporary
// file that this run created, and changed only with the signals held. The
// folder is the named file's, held open: moved meanwhile, it still holds
// the file, and a file made under its old path is not this run's.
char temp_name_for_signal[NAME_MAX + 1];
volatile std::sig_atomic_t temp_folder_for_signal = -1;
volatile std::sig_atomic_t temp_path_set = 0;

void remove_temp_and_end(int signal_number)
{
    if (temp_path_set != 0)
        unlinkat(temp_folder_for_signal, temp_name_for_signal, 0);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);  // delivered, now fatal, when the handler returns
}

// Including the trailing slash, so that the root directory needs no case of its own.
std::string directory_of(const std::string& path)
{
    return path.substr(0, path.rfind('/') + 1);
}

// The folder's entry changed by the rename is made durable too. A file
// system that cannot sync a folder has nothing left to undo: the rename has
// happened, so the result is not looked at.
void sync_folder(const NamedFile& named)
{
    (void)fsync(named.folder.get());
}

// `source` is the temporary file, open.
int replace_in_place(const NamedFile& named, TempFile& temp, int source)
{
    // A crash during the rewrite must find the whole result on disk.
    if (fsync(source) != 0 || temp.write_back_failed()) {
        print_failure("Temp File writing Error!\n");
        return -1;
    }
    // No signal between the reservation of room and its undo, nor while the
    // temporary file is the only whole copy; one that comes ends the run after.
    SignalsHeld held;
    const Rewrite rewrite = rewrite_in_place(named, source);
    if (rewrite.failure == RewriteFailure::NONE)
        return 0;
    // Before the held signals come: their handler must leave the result alone.
    if (rewrite.result_kept)
        temp.release_name();
    print_failure(rewrite.failure == RewriteFailure::TEMP_READING ? "Temp File reading Error!\n"
                                                                  : "File Copying Error!\n");
    if (rewrite.result_kept)
        std::printf("Result kept in %s\n", temp.path().c_str());
    if (!rewrite.original_kept.empty())
        std::printf("Original kept in %s\n", rewrite.original_kept.c_str());
    // A held signal ends the run as soon as they are let go: what names the
    // kept files must be out by then.
    (void)std::fflush(stdout);
    return -1;
}

}  // namespace

// The temporary file's descriptor, under a stream that starts the file's
// write-back every few MiB of the pass: the disk works while the pass
// computes, and the sync before the file takes its place has only the last
// part left to wait for.
struct TempFile::Output {
    explicit Output(int fd) : file(fd), write_back(fd) {}

    Descriptor file;
    WriteBack write_back;

    // Whatever comes short of `count` is a failure, which the stream keeps.
    static ssize_t write(void* cookie, const char* bytes, std::size_t count)
    {
        auto* output = static_cast<Output*>(cookie);
        std::size_t done =
            write_all(output->file.get(), {reinterpret_cast<const std::uint8_t*>(bytes), count});
        output->write_back.written(done);
        return static_cast<ssize_t>(done);
    }
    static int close(void* cookie) { return static_cast<Output*>(cookie)->file.close(); }
};

int hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number, so this one, since the lower ones are open.
        int placeholder = open("/dev/null", O_RDONLY);
        if (placeholder != fd) {
            if (placeholder >= 0)
                ::close(placeholder);
            return -1;
        }
    }
    return 0;
}

TempFile::TempFile() = default;

TempFile::~TempFile()
{
    stream_.reset();
    if (ours_)
        remove();
}

void TempFile::remove()
{
    SignalsHeld held;
    unlinkat(folder_.get(), name_.c_str(), 0);
    release_name();
}

int TempFile::descriptor() const
{
    return output_ ? output_->file.get() : -1;
}

bool TempFile::write_back_failed() const
{
    return output_ && output_->write_back.failed();
}

void TempFile::release_name()
{
    ours_ = false;
    temp_path_set = 0;
}

int create_temp_file(const NamedFile& named, TempFile& temp)
{
    // Beside the named file, so that the result can take its place by rename.
    temp.folder_.reset(fcntl(named.folder.get(), F_DUPFD_CLOEXEC, 0));
    if (temp.folder_.get() < 0) {
        print_failure("Temp File creation Error!\n");
        return -1;
    }
    SignalsHeld held;
    install_cleanup_handlers(remove_temp_and_end);
    Descriptor created(create_temp_name(temp.folder_.get(), temp.name_));
    if (created.get() < 0 || temp.name_.size() >= sizeof temp_name_for_signal) {
        print_failure("Temp File creation Error!\n");
        return -1;
    }
    std::memcpy(temp_name_for_signal, temp.name_.c_str(), temp.name_.size() + 1);
    temp_folder_for_signal = temp.folder_.get();
    temp_path_set = 1;
    temp.path_ = directory_of(named.path) + temp.name_;
    temp.ours_ = true;
    temp.output_ = std::make_unique<TempFile::Output>(created.release());
    temp.stream_.reset(fopencookie(temp.output_.get(), "wb",
                                   {.read = nullptr,
                                    .write = TempFile::Output::write,
                                    .seek = nullptr,
                                    .close = TempFile::Output::close}));
    if (!temp.stream_) {
        print_failure("Temp File creation Error!\n");
        return -1;  // the owner closes the descriptor and removes the file
    }
    set_large_buffer(temp.stream(), temp.buffer_);
    return 0;
}

int finish_temp_file(TempFile& temp)
{
    std::FILE* stream = temp.stream();
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) {
        print_failure("Temp File writing Error!\n");
        return -1;
    }
    return 0;
}

int replace_named_file(NamedFile& named, TempFile& temp)
{
    // rename needs only the folder's permission; the file's own must count too.
    if (faccessat(named.folder.get(), named.name.c_str(), W_OK, AT_EACCESS) != 0 ||
        !named_file_unchanged(named)) {
        print_failure("File Copying Error!\n");
        return -1;
    }
    int fd = temp.descriptor();
    // Every other name of the file must see the result, and whatever a new file
    // could not be given must stay: then the file's own inode is rewritten.
    if (named.status.st_nlink > 1 || carry_identity(named.descriptor(), named.status, fd) != 0)
        return replace_in_place(named, temp, fd);
    // One sync, after the owner, mode and attributes have changed, covers all.
    if (fsync(fd) != 0 || temp.write_back_failed() || std::fclose(temp.stream_.release()) != 0) {
        print_failure("Temp File writing Error!\n");
        return -1;
    }
    {
        SignalsHeld held;
        // The last moment to see that another program wrote the file: the
        // rename would throw its work away.
        if (!named_file_unchanged(named)) {
            print_failure("File Copying Error!\n");
            return -1;
        }
        if (renameat(temp.folder_.get(), temp.name_.c_str(), named.folder.get(),
                     named.name.c_str()) == 0) {
            temp.release_name();
        } else if (errno == EBUSY) {
            // The name is a mount point (a file bind-mounted on its own): only
            // the file behind it can take the result.
            Descriptor source(openat(temp.folder_.get(), temp.name_.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            if (source.get() < 0) {
                print_failure("Temp File reading Error!\n");
                return -1;
            }
            return replace_in_place(named, temp, source.get());
        } else {
            print_failure("File Copying Error!\n");
            return -1;
        }
    }
    sync_folder(named);
    return 0;
}
