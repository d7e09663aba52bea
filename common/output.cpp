#include "common/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

template <int FD>
ssize_t write_to(void*, const char* bytes, std::size_t count)
{
    // Whatever comes short of `count` is a failure, which the stream keeps.
    return static_cast<ssize_t>(
        write_all(FD, {reinterpret_cast<const std::uint8_t*>(bytes), count}));
}

template <int FD>
std::FILE* waiting_stream(int mode)
{
    std::FILE* stream = fopencookie(
        nullptr, "w", {.read = nullptr, .write = write_to<FD>, .seek = nullptr, .close = nullptr});
    if (stream == nullptr)
        return nullptr;
    struct stat status {};
    const auto size = fstat(FD, &status) == 0 && status.st_blksize > 0
                          ? static_cast<std::size_t>(status.st_blksize)
                          : std::size_t{BUFSIZ};
    if (mode == _IOFBF && isatty(FD) == 1)
        mode = _IOLBF;
    // A buffer the C library allocates, so the stream owns it.
    if (std::setvbuf(stream, nullptr, mode, size) != 0) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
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

int wait_on_full_standard_streams()
{
    std::FILE* output = waiting_stream<STDOUT_FILENO>(_IOFBF);
    std::FILE* errors = waiting_stream<STDERR_FILENO>(_IONBF);
    if (output == nullptr || errors == nullptr) {
        if (output != nullptr)
            std::fclose(output);
        if (errors != nullptr)
            std::fclose(errors);
        return -1;
    }
    // The C library lets a program set its standard streams.
    stdout = output;
    stderr = errors;
    return 0;
}

int finish_standard_output()
{
    return finish_output(stdout);
}

int finish_output(std::FILE* report)
{
    bool flushed = std::fflush(report) == 0;
    return flushed && std::ferror(report) == 0 ? 0 : -1;
}

bool standard_output_is_open()
{
    return fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

bool is_standard_output(std::FILE* input)
{
    struct stat read_from {};
    struct stat written_to {};
    // A terminal may be input and output at once, so only regular files count.
    return fstat(fileno(input), &read_from) == 0 && fstat(STDOUT_FILENO, &written_to) == 0 &&
           S_ISREG(read_from.st_mode) && read_from.st_dev == written_to.st_dev &&
           read_from.st_ino == written_to.st_ino;
}

namespace {

// The largest pipe an ordinary user may make: the system's setting, or its
// default where /proc cannot tell.
int largest_pipe()
{
    constexpr int DEFAULT_LARGEST_PIPE = 1 << 20;
    int fd = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return DEFAULT_LARGEST_PIPE;
    char text[24] = {};
    ssize_t count = read(fd, text, sizeof text - 1);
    close(fd);
    long size = count > 0 ? std::strtol(text, nullptr, 10) : 0;
    return size > 0 && size <= (1L << 30) ? static_cast<int>(size) : DEFAULT_LARGEST_PIPE;
}

}  // namespace

void enlarge_pipe(int fd)
{
    int size = fcntl(fd, F_GETPIPE_SZ);
    if (size < 0)
        return;  // not a pipe
    // Past the user's share of pipe memory (pipe-user-pages-soft), every
    // size is refused: half as much may still fit.
    for (int wanted = largest_pipe(); wanted > size; wanted /= 2) {
        if (fcntl(fd, F_SETPIPE_SZ, wanted) >= 0)
            return;
    }
}
