#include "replacement/temp_name.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::string_view SUFFIX_LETTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t SUFFIX_LENGTH = 6;
// Another program may take names as fast as they are tried; it does not win forever.
constexpr int TRIES = 100;

}  // namespace

int create_temp_name(int folder, std::string_view prefix, std::string& name)
{
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        std::uint8_t random[SUFFIX_LENGTH];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        name = prefix;
        name += '.';
        for (std::uint8_t byte : random)
            name += SUFFIX_LETTERS[byte % SUFFIX_LETTERS.size()];
        // O_EXCL and mode 0600: nothing that already exists is opened or followed,
        // and an ACL inherited from the folder has a mask that grants nothing.
        int fd =
            openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}
