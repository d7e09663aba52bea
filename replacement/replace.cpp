#include "replacement/replace.h"

#include "replacement/file_identity.h"
#include "replacement/in_place.h"
#include "replacement/signals.h"
#include "replacement/stream_buffer.h"
#include "replacement/write_back.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// What the signal handler removes: set only while it names the temporary file
// that this run created, and changed only with the signals held.
char temp_path_for_signal[PATH_MAX];
volatile std::sig_atomic_t temp_path_set = 0;

void remove_temp_and_end(int signal_number)
{
    if (temp_path_set != 0)
        unlink(temp_path_for_signal);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);  // delivered, now fatal, when the handler returns
}

void print_message(const char* message)
{
    std::fputs(message, stdout);
}

// Including the trailing slash, so that the root directory needs no case of its own.
std::string directory_of(const std::string& path)
{
    return path.substr(0, path.rfind('/') + 1);
}

// The directory entry changed by the rename is made durable too. A file
// system that cannot sync a directory has nothing left to undo: the rename
// has happened, so the result is not looked at.
void sync_directory(const std::string& path)
{
    Descriptor directory(open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        (void)fsync(directory.get());
}

int replace_in_place(const NamedFile& named, TempFile& temp)
{
    int fd = temp.descriptor();
    // A crash during the rewrite must find the whole result on disk.
    if (fsync(fd) != 0) {
        print_message("Temp File writing Error!\n");
        return -1;
    }
    // No signal between the reservation of room and its undo, nor while the
    // temporary file is the only whole copy; one that comes ends the run after.
    SignalsHeld held;
    int rewritten = rewrite_in_place(named, fd);
    if (rewritten == REWRITE_BROKEN) {
        std::printf("Result kept in %s\n", temp.path().c_str());
        temp.release_name();
    }
    return rewritten == 0 ? 0 : -1;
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
    unlink(path_.c_str());
    release_name();
}

int TempFile::descriptor() const
{
    return output_ ? output_->file.get() : -1;
}

void TempFile::release_name()
{
    ours_ = false;
    temp_path_set = 0;
}

int create_temp_file(const NamedFile& named, TempFile& temp)
{
    // Beside the named file, so that the result can take its place by rename.
    std::string pattern = directory_of(named.path) + TEMP_FILE_NAME + ".XXXXXX";
    if (pattern.size() >= sizeof temp_path_for_signal) {
        print_message("Temp File creation Error!\n");
        return -1;
    }
    SignalsHeld held;
    install_cleanup_handlers(remove_temp_and_end);
    // O_EXCL and mode 0600: nothing that already exists is opened or followed,
    // and an ACL inherited from the directory has a mask that grants nothing.
    Descriptor created(mkostemp(pattern.data(), O_CLOEXEC));
    if (created.get() < 0) {
        print_message("Temp File creation Error!\n");
        return -1;
    }
    std::memcpy(temp_path_for_signal, pattern.c_str(), pattern.size() + 1);
    temp_path_set = 1;
    temp.path_ = pattern;
    temp.ours_ = true;
    temp.output_ = std::make_unique<TempFile::Output>(created.release());
    temp.stream_.reset(fopencookie(temp.output_.get(), "wb",
                                   {.read = nullptr,
                                    .write = TempFile::Output::write,
                                    .seek = nullptr,
                                    .close = TempFile::Output::close}));
    if (!temp.stream_) {
        print_message("Temp File creation Error!\n");
        return -1;  // the owner closes the descriptor and removes the file
    }
    set_large_buffer(temp.stream(), temp.buffer_);
    return 0;
}

int finish_temp_file(TempFile& temp)
{
    std::FILE* stream = temp.stream();
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) {
        print_message("Temp File writing Error!\n");
        return -1;
    }
    return 0;
}

int replace_named_file(NamedFile& named, TempFile& temp)
{
    // rename needs only the directory's permission; the file's own must count too.
    if (faccessat(AT_FDCWD, named.path.c_str(), W_OK, AT_EACCESS) != 0 ||
        !named_file_unchanged(named)) {
        print_message("File Copying Error!\n");
        return -1;
    }
    int fd = temp.descriptor();
    // Every other name of the file must see the result, and whatever a new file
    // could not be given must stay: then the file's own inode is rewritten.
    if (named.status.st_nlink > 1 || carry_identity(named.descriptor(), named.status, fd) != 0)
        return replace_in_place(named, temp);

    // One sync, after the owner, mode and attributes have changed, covers all.
    if (fsync(fd) != 0 || std::fclose(temp.stream_.release()) != 0) {
        print_message("Temp File writing Error!\n");
        return -1;
    }
    {
        SignalsHeld held;
        // The last moment to see that another program wrote the file: the
        // rename would throw its work away.
        if (!named_file_unchanged(named)) {
            print_message("File Copying Error!\n");
            return -1;
        }
        if (rename(temp.path().c_str(), named.path.c_str()) != 0) {
            print_message("File Copying Error!\n");
            return -1;
        }
        temp.release_name();
    }
    sync_directory(named.path);
    return 0;
}
