/*
 * Puts a C stream over a file descriptor through fopencookie, whose callbacks get the InputFile
 * itself as their cookie. A read of a regular file asks the read-ahead first, where one runs, and
 * otherwise goes to pread; both work from position_, which a seek merely sets. Any other file
 * keeps its position in the kernel, through plain read and lseek.
 */
#include "viewer/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::unique_ptr<InputFile> InputFile::open(const char* path, const struct stat* named)
{
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return nullptr;
    struct stat status {};
    if (named != nullptr)
        status = *named;
    else if (fstat(fd.get(), &status) != 0 || S_ISDIR(status.st_mode))
        return nullptr;
    std::unique_ptr<InputFile> input(new InputFile(fd.release(), status));
    // A constructor returns nothing, so a null stream_ is the sign that fopencookie failed.
    if (!input->stream_)
        return nullptr;
    return input;
}

InputFile::InputFile(int fd, const struct stat& status)
    : fd_(fd), regular_(S_ISREG(status.st_mode)),
      size_(regular_ && status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0)
{
    stream_.reset(
        fopencookie(this, "rb", {.read = read, .write = nullptr, .seek = seek, .close = nullptr}));
}

// The stream goes first, then the read-ahead's thread, then the descriptor
// both of them read.
InputFile::~InputFile() = default;

void InputFile::read_ahead()
{
    // The old read-ahead stops and joins its threads here, before a new one starts on the same
    // descriptor.
    ahead_.reset();
    if (regular_)
        ahead_ = ReadAhead::of(fd_.get(), size_);
}

ssize_t InputFile::read(void* cookie, char* into, std::size_t size)
{
    auto& file = *static_cast<InputFile*>(cookie);
    if (file.regular_ && file.ahead_) {
        // The span ends with its block of 131072 bytes: asked for 4096 at offset 131000, it holds
        // at most 72, and the stream asks again.
        std::span<const std::uint8_t> bytes = file.ahead_->bytes_at(file.position_, size);
        if (!bytes.empty()) {
            std::memcpy(into, bytes.data(), bytes.size());
            file.position_ += static_cast<off_t>(bytes.size());
            return static_cast<ssize_t>(bytes.size());
        }
    }
    for (;;) {
        // What one call gives, short or not: the stream asks again, and a
        // read that fails after some bytes fails where it fails.
        ssize_t got = file.regular_ ? ::pread(file.fd_.get(), into, size, file.position_)
                                    : ::read(file.fd_.get(), into, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got > 0 && file.regular_)
            file.position_ += got;
        return got;
    }
}

int InputFile::seek(void* cookie, off64_t* offset, int whence)
{
    auto& file = *static_cast<InputFile*>(cookie);
    if (!file.regular_) {
        // A device may seek; a pipe fails here as it does for lseek.
        off_t reached = ::lseek(file.fd_.get(), *offset, whence);
        if (reached < 0)
            return -1;
        *offset = reached;
        return 0;
    }
    off_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? file.position_
                                      : static_cast<off_t>(file.size_);
    off_t reached = 0;
    // With a size of 100, SEEK_END and -8 reach 92; an overflow or a result below zero leaves
    // position_ and *offset as they were.
    if (__builtin_add_overflow(base, *offset, &reached) || reached < 0) {
        errno = EINVAL;
        return -1;
    }
    file.position_ = reached;
    *offset = reached;
    return 0;
}
