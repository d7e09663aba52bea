#include "replacement/room.h"

#include "common/file.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace {

// How the fake file system answers: its type and free space, and the error
// (0 for none) of each of the two reservations.
struct Answers {
    long type = EXT4_SUPER_MAGIC;
    unsigned long free_bytes = 1UL << 30;
    bool statfs_fails = false;
    int unshare_error = 0;
    int allocate_error = 0;
};

// The case that runs, and what it was asked: no test runs two at once.
Answers answers;
std::vector<int> modes_asked;

int fake_statfs(int, struct statfs* file_system)
{
    if (answers.statfs_fails) {
        errno = ENOSYS;
        return -1;
    }
    *file_system = {};
    file_system->f_type = answers.type;
    file_system->f_bsize = 4096;
    file_system->f_bavail = answers.free_bytes / 4096;
    return 0;
}

int fake_allocate(int, int mode, off_t, off_t)
{
    modes_asked.push_back(mode);
    const int error =
        (mode & FALLOC_FL_UNSHARE_RANGE) != 0 ? answers.unshare_error : answers.allocate_error;
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

constexpr RoomCalls FAKE{fake_statfs, fake_allocate};
constexpr int UNSHARE = FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE;
constexpr int ALLOCATE = FALLOC_FL_KEEP_SIZE;

// Every outcome, by what the file system is and says: file systems, full
// disks and refusals that no test machine can be made to show at will.
TEST(ReserveRoom, EachOutcomeByWhatTheFileSystemSays)
{
    const struct {
        const char* what;
        Answers answers;
        off_t original_size;
        off_t size;
        Room room;
        std::vector<int> asked;
        // clang-format off
    } cases[] = {
        {"ext4: both reserved", {}, 100, 200, Room::SURE, {UNSHARE, ALLOCATE}},
        {"tmpfs", {.type = TMPFS_MAGIC}, 100, 50, Room::SURE, {UNSHARE, ALLOCATE}},
        {"btrfs: copy on write, an overwrite may need room", {.type = BTRFS_SUPER_MAGIC}, 100,
         200, Room::UNSURE, {UNSHARE, ALLOCATE}},
        {"FUSE: cannot be known", {.type = FUSE_SUPER_MAGIC}, 100, 200, Room::UNSURE,
         {UNSHARE, ALLOCATE}},
        {"no statfs", {.statfs_fails = true}, 100, 200, Room::UNSURE, {}},
        {"XFS with twice the file free", {.type = XFS_SUPER_MAGIC, .free_bytes = 1UL << 20},
         1 << 19, 1 << 19, Room::SURE, {UNSHARE, ALLOCATE}},
        {"XFS with less: the extents left shared",
         {.type = XFS_SUPER_MAGIC, .free_bytes = 1UL << 20}, (1 << 19) + 4096, 1 << 19,
         Room::UNSURE, {}},
        {"unsharing meets a full disk: left shared", {.unshare_error = ENOSPC}, 100, 200,
         Room::UNSURE, {UNSHARE}},
        {"no extents to unshare (EINVAL)", {.unshare_error = EINVAL}, 100, 200, Room::SURE,
         {UNSHARE, ALLOCATE}},
        {"unsharing unsupported", {.unshare_error = EOPNOTSUPP}, 100, 200, Room::SURE,
         {UNSHARE, ALLOCATE}},
        {"unsharing fails", {.unshare_error = EIO}, 100, 200, Room::NONE, {UNSHARE}},
        {"a full disk for the result", {.allocate_error = ENOSPC}, 100, 200, Room::NONE,
         {UNSHARE, ALLOCATE}},
        {"no reservation at all (ENOSYS)", {.allocate_error = ENOSYS}, 100, 200, Room::UNSURE,
         {UNSHARE, ALLOCATE}},
        {"an empty original: nothing to unshare", {}, 0, 200, Room::SURE, {ALLOCATE}},
        {"an empty result: nothing to allocate", {}, 100, 0, Room::SURE, {UNSHARE}},
    };
    // clang-format on
    for (const auto& c : cases) {
        answers = c.answers;
        modes_asked.clear();
        EXPECT_EQ(reserve_room(-1, c.original_size, c.size, FAKE), c.room) << c.what;
        EXPECT_EQ(modes_asked, c.asked) << c.what;
    }
}

// On the file system the tests run on, through the real calls: the room is
// the file's, its size and contents as they were.
TEST(ReserveRoom, TheFileKeepsItsSizeAndContents)
{
    ScratchDirectory scratch;
    write_file(scratch / "file", "twelve bytes");
    Descriptor file(open((scratch / "file").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    struct statfs file_system = {};
    ASSERT_EQ(fstatfs(file.get(), &file_system), 0);
    const Room room = reserve_room(file.get(), 12, 1 << 20);
    EXPECT_NE(room, Room::NONE);
    if (overwrites_in_place(file_system)) {
        EXPECT_EQ(room, Room::SURE);
    }
    struct stat status = {};
    ASSERT_EQ(fstat(file.get(), &status), 0);
    EXPECT_EQ(status.st_size, 12);
    if (room == Room::SURE) {
        EXPECT_GE(status.st_blocks * 512, 1 << 20);
    }
    EXPECT_EQ(read_file(scratch / "file"), "twelve bytes");
}

}  // namespace
