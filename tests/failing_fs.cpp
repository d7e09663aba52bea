// A FUSE file system that fails as a disk does.
//
//   failing_fs IMAGE FAIL_AT MOUNTPOINT
//
// One read-only file, pic.png, that holds the bytes of IMAGE and fails with
// EIO every read that starts at or after byte FAIL_AT; a read that reaches
// that byte from before returns the bytes before it. Direct I/O makes the
// kernel pass each read through as asked, so that a short read is not taken
// for the end of the file.
//
//   failing_fs --write-back IMAGE FAIL_AT MOUNTPOINT
//
// A folder kept in memory, holding pic.png with the bytes of IMAGE, in which
// files can be made, written, renamed and removed. The kernel caches what is
// written and writes it back later, as to a disk; the first write-back that
// reaches byte FAIL_AT of a file fails with EIO, once, as a disk that loses
// one write does; every other succeeds. So the error reaches only the syncs
// that the kernel tells of it.
//
// It stays in the foreground until it is sent SIGTERM or the file system is
// unmounted, and unmounts itself when it dies.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

constexpr const char* FILE_PATH = "/pic.png";

struct Node {
    std::string bytes;
    mode_t mode = S_IFREG | 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    struct timespec modified = {};
    struct timespec changed = {};
};

struct FailingDisk {
    bool write_back = false;
    std::string image;  // pic.png, read-only, for the failing reads
    std::size_t fail_at = 0;
    std::map<std::string, Node, std::less<>> files;  // by path, for the failing write-back
    bool failed = false;                             // the one failure has happened
};

FailingDisk& disk()
{
    return *static_cast<FailingDisk*>(fuse_get_context()->private_data);
}

Node* find(const char* path)
{
    auto found = disk().files.find(path);
    return found == disk().files.end() ? nullptr : &found->second;
}

struct timespec now()
{
    struct timespec time = {};
    clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

void* start(fuse_conn_info* connection, fuse_config* config)
{
    if (disk().write_back) {
        connection->want |= connection->capable & FUSE_CAP_WRITEBACK_CACHE;
        config->direct_io = 0;
    }
    return &disk();
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*)
{
    *status = {};
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | (disk().write_back ? 0777 : 0755);
        status->st_nlink = 2;
        return 0;
    }
    if (!disk().write_back) {
        if (std::strcmp(path, FILE_PATH) != 0)
            return -ENOENT;
        status->st_mode = S_IFREG | 0444;
        status->st_nlink = 1;
        status->st_size = static_cast<off_t>(disk().image.size());
        return 0;
    }
    const Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    status->st_mode = node->mode;
    status->st_nlink = 1;
    status->st_uid = node->uid;
    status->st_gid = node->gid;
    status->st_size = static_cast<off_t>(node->bytes.size());
    status->st_mtim = node->modified;
    status->st_ctim = node->changed;
    status->st_atim = node->modified;
    return 0;
}

int read_directory(const char* path, void* entries, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    const auto flags = static_cast<fuse_fill_dir_flags>(0);
    fill(entries, ".", nullptr, 0, flags);
    fill(entries, "..", nullptr, 0, flags);
    if (!disk().write_back)
        fill(entries, FILE_PATH + 1, nullptr, 0, flags);
    for (const auto& [name, node] : disk().files)
        fill(entries, name.c_str() + 1, nullptr, 0, flags);
    return 0;
}

int open_file(const char* path, fuse_file_info* info)
{
    if (disk().write_back)
        return find(path) == nullptr ? -ENOENT : 0;
    if (std::strcmp(path, FILE_PATH) != 0)
        return -ENOENT;
    if ((info->flags & O_ACCMODE) != O_RDONLY)
        return -EACCES;
    info->direct_io = 1;
    return 0;
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*)
{
    auto start_at = static_cast<std::size_t>(offset);
    if (disk().write_back) {
        const Node* node = find(path);
        if (node == nullptr)
            return -ENOENT;
        if (start_at >= node->bytes.size())
            return 0;
        std::size_t end = std::min(start_at + size, node->bytes.size());
        std::memcpy(buffer, node->bytes.data() + start_at, end - start_at);
        return static_cast<int>(end - start_at);
    }
    if (std::strcmp(path, FILE_PATH) != 0)
        return -ENOENT;
    const FailingDisk& file = disk();
    if (start_at >= file.image.size())
        return 0;
    if (start_at >= file.fail_at)
        return -EIO;
    std::size_t end = std::min({start_at + size, file.image.size(), file.fail_at});
    std::memcpy(buffer, file.image.data() + start_at, end - start_at);
    return static_cast<int>(end - start_at);
}

int create_file(const char* path, mode_t mode, fuse_file_info*)
{
    if (find(path) != nullptr)
        return -EEXIST;
    Node& node = disk().files[path];
    node.mode = S_IFREG | (mode & 07777);
    node.uid = fuse_get_context()->uid;
    node.gid = fuse_get_context()->gid;
    node.modified = node.changed = now();
    return 0;
}

int write_file(const char* path, const char* bytes, std::size_t size, off_t offset, fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    auto start_at = static_cast<std::size_t>(offset);
    FailingDisk& written = disk();
    if (!written.failed && start_at + size > written.fail_at) {
        written.failed = true;
        return -EIO;
    }
    if (node->bytes.size() < start_at + size)
        node->bytes.resize(start_at + size);
    std::memcpy(node->bytes.data() + start_at, bytes, size);
    node->modified = node->changed = now();
    return static_cast<int>(size);
}

int truncate_file(const char* path, off_t size, fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    node->bytes.resize(static_cast<std::size_t>(size));
    node->modified = node->changed = now();
    return 0;
}

int change_mode(const char* path, mode_t mode, fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    node->mode = (node->mode & S_IFMT) | (mode & 07777);
    node->changed = now();
    return 0;
}

int change_owner(const char* path, uid_t uid, gid_t gid, fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    if (uid != static_cast<uid_t>(-1))
        node->uid = uid;
    if (gid != static_cast<gid_t>(-1))
        node->gid = gid;
    node->changed = now();
    return 0;
}

int set_times(const char* path, const struct timespec times[2], fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    if (times[1].tv_nsec != UTIME_OMIT)
        node->modified = times[1].tv_nsec == UTIME_NOW ? now() : times[1];
    node->changed = now();
    return 0;
}

int rename_file(const char* from, const char* to, unsigned int flags)
{
    auto found = disk().files.find(from);
    if (found == disk().files.end())
        return -ENOENT;
    if (flags != 0)
        return -EINVAL;
    Node moved = std::move(found->second);
    disk().files.erase(found);
    moved.changed = now();
    disk().files[to] = std::move(moved);
    return 0;
}

int remove_file(const char* path)
{
    return disk().files.erase(std::string(path)) == 1 ? 0 : -ENOENT;
}

int sync_file(const char*, int, fuse_file_info*)
{
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    FailingDisk failing;
    failing.write_back = argc == 5 && std::strcmp(argv[1], "--write-back") == 0;
    if (argc != (failing.write_back ? 5 : 4)) {
        std::fputs("usage: failing_fs [--write-back] IMAGE FAIL_AT MOUNTPOINT\n", stderr);
        return 2;
    }
    char** arguments = failing.write_back ? argv + 1 : argv;
    std::ifstream image(arguments[1], std::ios::binary);
    if (!image) {
        std::perror(arguments[1]);
        return 2;
    }
    failing.image.assign(std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>());
    failing.fail_at = std::strtoull(arguments[2], nullptr, 10);
    if (failing.write_back) {
        Node& pic = failing.files[FILE_PATH];
        pic.bytes = failing.image;
        pic.modified = pic.changed = now();
    }

    fuse_operations operations{};
    operations.init = start;
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.read = read_file;
    if (failing.write_back) {
        operations.create = create_file;
        operations.write = write_file;
        operations.truncate = truncate_file;
        operations.chmod = change_mode;
        operations.chown = change_owner;
        operations.utimens = set_times;
        operations.rename = rename_file;
        operations.unlink = remove_file;
        operations.fsync = sync_file;
    }
    // Foreground, one thread, and unmounted by fusermount3 should this process die.
    char program[] = "failing_fs";
    char foreground[] = "-f";
    char single_thread[] = "-s";
    char option[] = "-o";
    char read_only[] = "auto_unmount,default_permissions,ro";
    char writable[] = "auto_unmount,default_permissions";
    char* fuse_arguments[] = {
        program,      foreground, single_thread, option, failing.write_back ? writable : read_only,
        arguments[3], nullptr};
    return fuse_main(6, fuse_arguments, &operations, &failing);
}
