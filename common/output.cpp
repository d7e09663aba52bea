#include "common/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

thread_local const char* last_failure = nullptr;

}  // namespace

int finish_standard_output()
{
    bool flushed = std::fflush(stdout) == 0;
    return flushed && std::ferror(stdout) == 0 ? 0 : -1;
}

bool standard_output_is_open()
{
    return fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

bool is_standard_output(std::FILE* input)
{
    struct stat read_from {};
    struct stat written_to {};
    return fstat(fileno(input), &read_from) == 0 && fstat(STDOUT_FILENO, &written_to) == 0 &&
           S_ISREG(read_from.st_mode) && read_from.st_dev == written_to.st_dev &&
           read_from.st_ino == written_to.st_ino;
}

void print_failure(const char* message)
{
    std::fputs(message, stdout);
    last_failure = message;
}

void name_failure(const char* tool, const char* path, int file_status)
{
    const char* failure = last_failure;
    last_failure = nullptr;
    if (file_status != -1 && file_status != OUTPUT_FAILED)
        return;
    if (file_status == OUTPUT_FAILED || (failure == nullptr && std::ferror(stdout) != 0))
        failure = "Standard output cannot be written\n";
    else if (failure == nullptr)
        failure = "Failed\n";
    std::fprintf(stderr, "%s: %s: %s", tool, path, failure);
}
