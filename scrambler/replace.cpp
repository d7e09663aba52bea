#include "scrambler/replace.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// SIGPIPE too: `kavrel pic.png | head` must not leave a temporary file behind.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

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

sigset_t cleanup_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : CLEANUP_SIGNALS)
        sigaddset(&set, signal_number);
    return set;
}

// Holds the cleanup signals for its lifetime, so that the handler never sees
// a name half set, or one that no longer names our file.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t set = cleanup_signal_set();
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

void install_cleanup_handlers()
{
    struct sigaction action = {};
    action.sa_handler = remove_temp_and_end;
    action.sa_mask = cleanup_signal_set();
    for (int signal_number : CLEANUP_SIGNALS) {
        struct sigaction previous = {};
        sigaction(signal_number, nullptr, &previous);
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        if (previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    int close() { return ::close(release()); }

private:
    int fd_;
};

// Whole 64 KiB writes instead of a small and a large one per chunk: the file
// system syncs the result markedly faster. Larger buffers fall out of the
// processor's cache and cost more than they save. The buffer must outlive
// the stream.
constexpr std::size_t STREAM_BUFFER_SIZE = std::size_t{64} * 1024;

void set_large_buffer(std::FILE* stream, std::unique_ptr<char[]>& buffer)
{
    buffer.reset(new char[STREAM_BUFFER_SIZE]);
    (void)std::setvbuf(stream, buffer.get(), _IOFBF, STREAM_BUFFER_SIZE);
}

void print_message(const char* message)
{
    std::fputs(message, stdout);
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

int write_all(int fd, const std::uint8_t* bytes, std::size_t count, off_t offset)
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

}  // namespace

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

int open_named_file(const char* path, NamedFile& named)
{
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
        print_message("File Error!\n");
        return -1;
    }
    // A device is refused before it is opened: opening some has effects of its own.
    struct stat found = {};
    if (stat(resolved, &found) == 0 && !S_ISREG(found.st_mode) && !S_ISDIR(found.st_mode)) {
        print_message("File Copying Error!\n");
        return -1;
    }
    // Non-blocking all the same, so that a FIFO put in its place meanwhile
    // cannot hang the open.
    Descriptor input(open(resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (input.get() < 0 || fstat(input.get(), &named.status) != 0 ||
        S_ISDIR(named.status.st_mode)) {
        print_message("File Error!\n");
        return -1;
    }
    if (!S_ISREG(named.status.st_mode)) {
        print_message("File Copying Error!\n");
        return -1;
    }
    int flags = fcntl(input.get(), F_GETFL);
    if (flags >= 0)
        (void)fcntl(input.get(), F_SETFL, flags & ~O_NONBLOCK);
    named.stream.reset(fdopen(input.get(), "rb"));
    if (!named.stream) {
        print_message("File Error!\n");
        return -1;
    }
    input.release();
    set_large_buffer(named.stream.get(), named.buffer);
    named.path = resolved;
    return 0;
}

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
    install_cleanup_handlers();
    // O_EXCL and mode 0600: nothing that already exists is opened or followed.
    Descriptor created(mkostemp(pattern.data(), O_CLOEXEC));
    if (created.get() < 0) {
        print_message("Temp File creation Error!\n");
        return -1;
    }
    std::memcpy(temp_path_for_signal, pattern.c_str(), pattern.size() + 1);
    temp_path_set = 1;
    temp.path_ = pattern;
    temp.ours_ = true;
    temp.stream_.reset(fdopen(created.get(), "w+b"));
    if (!temp.stream_) {
        print_message("Temp File creation Error!\n");
        return -1;  // the descriptor closes and the owner removes the file
    }
    created.release();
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

namespace {

// Every other name of the file must see the result, so its own inode is
// rewritten, from the complete and synced temporary file.
int rewrite_in_place(const NamedFile& named, TempFile& temp)
{
    int source = fileno(temp.stream());
    struct stat result = {};
    if (fstat(source, &result) != 0) {
        print_message("Temp File reading Error!\n");
        return -1;
    }
    Descriptor target(open(named.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat original = {};
    if (target.get() < 0 || fstat(target.get(), &original) != 0 ||
        !same_file(original, named.status)) {
        print_message("File Copying Error!\n");
        return -1;
    }
    // Room for a longer result is taken before the first byte of the original
    // is touched, so that a full disk leaves it as it was.
    if (result.st_size > original.st_size &&
        posix_fallocate(target.get(), original.st_size, result.st_size - original.st_size) != 0) {
        (void)ftruncate(target.get(), original.st_size);
        print_message("File Copying Error!\n");
        return -1;
    }

    // Until the rewrite ends the temporary file is the only whole copy: no
    // signal may remove it meanwhile.
    SignalsHeld held;
    std::array<std::uint8_t, std::size_t{64} * 1024> block;
    const char* failure = nullptr;
    for (off_t offset = 0; offset < result.st_size && failure == nullptr;) {
        std::size_t wanted =
            static_cast<std::size_t>(std::min<off_t>(result.st_size - offset, block.size()));
        ssize_t got = pread(source, block.data(), wanted, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            failure = "Temp File reading Error!\n";
        else if (write_all(target.get(), block.data(), static_cast<std::size_t>(got), offset) != 0)
            failure = "File Copying Error!\n";
        else
            offset += got;
    }
    if (failure == nullptr &&
        (ftruncate(target.get(), result.st_size) != 0 || fsync(target.get()) != 0 ||
         target.close() != 0))
        failure = "File Copying Error!\n";
    if (failure != nullptr) {
        print_message(failure);
        std::printf("Result kept in %s\n", temp.path().c_str());
        temp.release_name();
        return -1;
    }
    return 0;
}

}  // namespace

int replace_named_file(NamedFile& named, TempFile& temp)
{
    named.stream.reset();
    // rename needs only the directory's permission; the file's own must count too.
    struct stat current = {};
    if (faccessat(AT_FDCWD, named.path.c_str(), W_OK, AT_EACCESS) != 0 ||
        lstat(named.path.c_str(), &current) != 0 || !same_file(current, named.status)) {
        print_message("File Copying Error!\n");
        return -1;
    }
    int fd = fileno(temp.stream());
    if (current.st_nlink > 1) {
        // A crash during the rewrite must find the whole result on disk.
        if (fsync(fd) != 0) {
            print_message("Temp File writing Error!\n");
            return -1;
        }
        return rewrite_in_place(named, temp);
    }

    // Only the owner may give a file away; anyone else's result stays theirs.
    if (fchown(fd, current.st_uid, current.st_gid) != 0 && errno != EPERM) {
        print_message("File Copying Error!\n");
        return -1;
    }
    if (fchmod(fd, current.st_mode & 07777) != 0) {
        print_message("File Copying Error!\n");
        return -1;
    }
    // One sync, after the owner and mode have changed, covers data and both.
    if (fsync(fd) != 0 || std::fclose(temp.stream_.release()) != 0) {
        print_message("Temp File writing Error!\n");
        return -1;
    }
    {
        SignalsHeld held;
        if (rename(temp.path().c_str(), named.path.c_str()) != 0) {
            print_message("File Copying Error!\n");
            return -1;
        }
        temp.release_name();
    }
    sync_directory(named.path);
    return 0;
}
