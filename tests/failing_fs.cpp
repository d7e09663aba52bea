// A FUSE file system with one read-only file, pic.png, that holds the bytes
// of IMAGE and fails with EIO, as a failing disk does, every read that
// starts at or after byte FAIL_AT; a read that reaches that byte from before
// returns the bytes before it. Direct I/O makes the kernel pass each read
// through as asked, so that a short read is not taken for the end of the file.
//
//   failing_fs IMAGE FAIL_AT MOUNTPOINT
//
// It stays in the foreground until it is sent SIGTERM or the file system is
// unmounted, and unmounts itself when it dies.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr const char* FILE_PATH = "/pic.png";

struct FailingFile {
    std::string bytes;
    std::size_t fail_at = 0;
};

const FailingFile& served()
{
    return *static_cast<const FailingFile*>(fuse_get_context()->private_data);
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*)
{
    *status = {};
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, FILE_PATH) != 0)
        return -ENOENT;
    status->st_mode = S_IFREG | 0444;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(served().bytes.size());
    return 0;
}

int read_directory(const char* path, void* entries, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(entries, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(entries, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(entries, FILE_PATH + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int open_file(const char* path, fuse_file_info* info)
{
    if (std::strcmp(path, FILE_PATH) != 0)
        return -ENOENT;
    if ((info->flags & O_ACCMODE) != O_RDONLY)
        return -EACCES;
    info->direct_io = 1;
    return 0;
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*)
{
    if (std::strcmp(path, FILE_PATH) != 0)
        return -ENOENT;
    const FailingFile& file = served();
    auto start = static_cast<std::size_t>(offset);
    if (start >= file.bytes.size())
        return 0;
    if (start >= file.fail_at)
        return -EIO;
    std::size_t end = std::min({start + size, file.bytes.size(), file.fail_at});
    std::memcpy(buffer, file.bytes.data() + start, end - start);
    return static_cast<int>(end - start);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fputs("usage: failing_fs IMAGE FAIL_AT MOUNTPOINT\n", stderr);
        return 2;
    }
    std::ifstream image(argv[1], std::ios::binary);
    if (!image) {
        std::perror(argv[1]);
        return 2;
    }
    FailingFile file;
    file.bytes.assign(std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>());
    file.fail_at = std::strtoull(argv[2], nullptr, 10);

    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.read = read_file;
    // Foreground, one thread, and unmounted by fusermount3 should this process die.
    char program[] = "failing_fs";
    char foreground[] = "-f";
    char single_thread[] = "-s";
    char option[] = "-o";
    char options[] = "auto_unmount,default_permissions,ro";
    char* arguments[] = {program, foreground, single_thread, option, options, argv[3], nullptr};
    return fuse_main(6, arguments, &operations, &file);
}
