#include "replacement/temp_name.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr std::string_view SUFFIX_LETTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t SUFFIX_LENGTH = 6;
// Another program may take names as fast as they are tried; it does not win forever.
constexpr int TRIES = 100;

// Tries `make` on fresh names until one is not taken; returns its result.
template <typename Make>
int with_fresh_name(std::string_view prefix, std::string& name, Make make)
{
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        std::uint8_t random[SUFFIX_LENGTH];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        name = prefix;
        name += '.';
        for (std::uint8_t byte : random)
            name += SUFFIX_LETTERS[byte % SUFFIX_LETTERS.size()];
        const int result = make(name.c_str());
        if (result >= 0 || errno != EEXIST)
            return result;
    }
    return -1;
}

// Whether an unnamed file can be named afterwards by every user: through its
// link in /proc (linkat's AT_EMPTY_PATH needs a privilege on older kernels).
// Asked once: it does not change while the program runs.
bool unnamed_files_can_be_named()
{
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}

}  // namespace

int create_temp_name(int folder, std::string_view prefix, std::string& name)
{
    return with_fresh_name(prefix, name, [folder](const char* fresh) {
        // O_EXCL and mode 0600: nothing that already exists is opened or
        // followed, and an ACL inherited from the folder has a mask that
        // grants nothing.
        return openat(folder, fresh, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    });
}

int create_unnamed_temp(int folder)
{
    if (!unnamed_files_can_be_named())
        return -1;
    // Mode 0600, as a named one; without O_EXCL, so that it can be named.
    return openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

int link_temp_name(int fd, int folder, std::string_view prefix, std::string& name)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return with_fresh_name(prefix, name, [&](const char* fresh) {
        if (linkat(fd, "", folder, fresh, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno == EEXIST)
            return -1;
        return linkat(AT_FDCWD, link.c_str(), folder, fresh, AT_SYMLINK_FOLLOW);
    });
}
