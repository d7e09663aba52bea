// The floor under kavrel on one large file: what replacing a file so that a
// crash leaves it whole costs at the least, with nothing done to its bytes.
// Copies SOURCE into a new file beside TARGET in blocks of 64 KiB, syncs it,
// renames it over TARGET and syncs their folder. TARGET may be SOURCE, as
// kavrel replaces the file it reads.
//
//   crash_safe_floor SOURCE TARGET
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: crash_safe_floor SOURCE TARGET\n", stderr);
        return 2;
    }
    const std::string target = argv[2];
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string temporary = target + ".floor";
    const int source = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int output = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0 || output < 0 || directory < 0) {
        std::perror("crash_safe_floor");
        return 1;
    }
    std::vector<char> block(std::size_t{64} * 1024);
    for (;;) {
        const ssize_t got = read(source, block.data(), block.size());
        if (got < 0) {
            std::perror("read");
            return 1;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t written =
                write(output, block.data() + done, static_cast<std::size_t>(got - done));
            if (written <= 0) {
                std::perror("write");
                return 1;
            }
            done += written;
        }
    }
    if (fsync(output) != 0 || close(output) != 0 ||
        rename(temporary.c_str(), target.c_str()) != 0 || fsync(directory) != 0) {
        std::perror("crash_safe_floor");
        return 1;
    }
    close(directory);
    close(source);
    return 0;
}
