#include "replacement/in_place.h"

#include "replacement/file_identity.h"
#include "replacement/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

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

int rewrite_in_place(const NamedFile& named, int source)
{
    struct stat result = {};
    if (fstat(source, &result) != 0) {
        std::fputs("Temp File reading Error!\n", stdout);
        return REWRITE_REFUSED;
    }
    Descriptor target(open(named.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened = {};
    if (target.get() < 0 || fstat(target.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !same_file(opened, named.status) || !named_file_unchanged(named)) {
        std::fputs("File Copying Error!\n", stdout);
        return REWRITE_REFUSED;
    }
    const off_t original_size = named.status.st_size;
    if (result.st_size > original_size &&
        posix_fallocate(target.get(), original_size, result.st_size - original_size) != 0) {
        (void)ftruncate(target.get(), original_size);
        std::fputs("File Copying Error!\n", stdout);
        return REWRITE_REFUSED;
    }

    std::array<std::uint8_t, std::size_t{64} * 1024> block;
    WriteBack write_back(target.get());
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
        else {
            offset += got;
            write_back.written(static_cast<std::size_t>(got));
        }
    }
    if (failure == nullptr &&
        (ftruncate(target.get(), result.st_size) != 0 || fsync(target.get()) != 0 ||
         target.close() != 0))
        failure = "File Copying Error!\n";
    if (failure != nullptr) {
        std::fputs(failure, stdout);
        return REWRITE_BROKEN;
    }
    return 0;
}
