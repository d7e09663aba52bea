// kavrel on file systems of its own, made and mounted by the test in a mount
// namespace of its own, so that nothing stays mounted whatever ends the test:
// small btrfs, XFS, ext4 and tmpfs images filled up to a chosen free space,
// and a name bind-mounted on a single file; and the inode flags that chattr
// sets; the rewrite in place among other programs on each; FUSE through bindfs.
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string KAVREL = KAVREL_PROGRAM;
const std::string MOUNT = "/usr/bin/mount";
const std::string UMOUNT = "/usr/bin/umount";
const std::string CHATTR = "/usr/bin/chattr";
const std::string LSATTR = "/usr/bin/lsattr";
constexpr off_t MIB = off_t{1024} * 1024;

// Why this process cannot mount file systems of its own; empty once it has a
// mount namespace of its own, whose mounts end with it.
const std::string& private_mounts_unavailable()
{
    static const std::string reason = []() -> std::string {
        if (geteuid() != 0)
            return "mounting file systems needs root";
        if (unshare(CLONE_NEWNS) != 0)
            return "no mount namespace of its own here";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "the mounts cannot be made private here";
        return {};
    }();
    return reason;
}

// A file system of `type` on `mountpoint` for as long as this lives: tmpfs of
// `size` bytes, ramfs, or a loop image of that size made by mkfs.TYPE beside it.
class TestFileSystem {
public:
    TestFileSystem(const fs::path& scratch, const std::string& type, off_t size)
        : mountpoint_(scratch / type)
    {
        if (!private_mounts_unavailable().empty()) {
            reason_ = private_mounts_unavailable();
            return;
        }
        fs::create_directory(mountpoint_);
        // clang-format off
        std::vector<std::string> command = {MOUNT, "-t", "tmpfs", "-o",
                                            "size=" + std::to_string(size), "tmpfs",
                                            mountpoint_.string()};
        // clang-format on
        // ramfs: no size, no inode flags.
        if (type == "ramfs")
            command = {MOUNT, "-t", "ramfs", "ramfs", mountpoint_.string()};
        else if (type != "tmpfs") {
            const fs::path image = scratch / (type + ".img");
            const std::string mkfs = "/usr/sbin/mkfs." + type;
            if (access(mkfs.c_str(), X_OK) != 0) {
                reason_ = mkfs + " is not installed";
                return;
            }
            Descriptor file(open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            if (file.get() < 0 || ftruncate(file.get(), size) != 0) {
                reason_ = "no room for the image";
                return;
            }
            ProcessResult made =
                run_program({mkfs, "-q", type == "ext4" ? "-F" : "-f", image.string()});
            if (made.status != 0) {
                reason_ = mkfs + " failed: " + made.errors;
                return;
            }
            command = {MOUNT, "-o", "loop", image.string(), mountpoint_.string()};
        }
        ProcessResult mounted = run_program(command);
        if (mounted.status != 0) {
            reason_ = type + " cannot be mounted here: " + mounted.errors;
            return;
        }
        mounted_ = true;
    }
    ~TestFileSystem()
    {
        if (mounted_)
            (void)run_program({UMOUNT, mountpoint_.string()});
    }
    TestFileSystem(const TestFileSystem&) = delete;
    TestFileSystem& operator=(const TestFileSystem&) = delete;

    // Why it could not be made; empty when it is mounted.
    const std::string& reason() const { return reason_; }
    const fs::path& path() const { return mountpoint_; }

private:
    fs::path mountpoint_;
    std::string reason_;
    bool mounted_ = false;
};

const std::string TIMEOUT = "/usr/bin/timeout";
const std::string DD = "/bin/dd";
const std::regex TEMP_NAME("kavrel\\.tmp\\.[A-Za-z0-9]{6}");

// The names in `directory` of kavrel's own pattern.
std::vector<std::string> temporary_files(const fs::path& directory)
{
    std::vector<std::string> found;
    for (const std::string& name : directory_entries(directory)) {
        if (std::regex_match(name, TEMP_NAME))
            found.push_back(name);
    }
    return found;
}

// The words that run a command under strace, tampering (`injection`, a value
// of -e inject=) with its calls of `call` on the file at `path` alone.
std::vector<std::string> tampering_with(const fs::path& path, const std::string& call,
                                        const std::string& injection)
{
    if (!strace_works())
        return {};
    return {TIMEOUT,
            "60",
            STRACE,
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-E",
            "ASAN_OPTIONS=detect_leaks=0",
            "-P",
            path.string(),
            "-e",
            "trace=" + call,
            "-e",
            "inject=" + injection};
}

// Fills the file system of `directory` with the file `filler` until nothing
// is left, then frees `left` bytes of it, and commits that to the disk.
void fill_leaving(const fs::path& directory, off_t left)
{
    Descriptor filler(open((directory / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(filler.get(), 0);
    off_t size = 0;
    for (off_t step : {MIB, off_t{4096}}) {
        while (fallocate(filler.get(), 0, size, step) == 0)
            size += step;
    }
    ASSERT_GT(size, left) << "the file system is too small";
    ASSERT_EQ(ftruncate(filler.get(), size - left), 0);
    ASSERT_EQ(syncfs(filler.get()), 0);
}

// The whole file but its first and last blocks, which hold the chunks around
// the zeros, made a hole.
void dig_hole(const fs::path& path)
{
    Descriptor file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    const off_t size = static_cast<off_t>(fs::file_size(path));
    ASSERT_EQ(fallocate(file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096,
                        (size / 4096 - 2) * 4096),
              0);
}

void reflink(const fs::path& from, const fs::path& to)
{
    Descriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    Descriptor target(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(source.get() >= 0 && target.get() >= 0);
    ASSERT_EQ(ioctl(target.get(), FICLONE, source.get()), 0) << "no reflink here";
}

// An image of about 8 MiB whose IDAT data are all zero bytes.
std::string image_of_zeros()
{
    return PNG_SIGNATURE_BYTES + chunk("IHDR", ihdr_data(1, 1, 8, 0)) +
           chunk("IDAT", std::string(static_cast<std::size_t>(8 * MIB), '\0')) + chunk("IEND", "");
}

// An image of about 4 MiB whose scrambled form, 16 bytes longer, needs one
// page more: it ends 6 bytes before a page boundary.
std::string image_just_short_of_a_page()
{
    std::string image = image_of_many_chunks(64, std::size_t{64} * 1024);
    image.resize(image.size() - 12);  // IEND
    const std::size_t end = image.size() + 12 + 12;
    image += chunk("tEXt", std::string((4096 - 6 - end % 4096) % 4096, 'x'));
    return image + chunk("IEND", "");
}

bool times_equal(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// ---------------------------------------------------------------------------

// big.png, holding `image`, and its second name other-name.png, in the
// folder work of `file_system`, shaped by `shape` when there is one, with
// `left` bytes left free once they are made. Returns the folder.
fs::path hard_linked_file_on_full_disk(const TestFileSystem& file_system, const std::string& image,
                                       const std::function<void(const fs::path&)>& shape,
                                       off_t left)
{
    fs::path work = file_system.path() / "work";
    fs::create_directory(work);
    write_file(work / "big.png", image);
    fs::create_hard_link(work / "big.png", work / "other-name.png");
    if (shape)
        shape(work / "big.png");
    fill_leaving(file_system.path(), left);
    return work;
}

// A file with a second name is rewritten in place, where a full disk can stop
// an overwrite that needs new blocks. Wherever it stops, the file must be
// whole: either the rewrite is refused before the first byte is written,
// or the original is put back, and its modification time is as it was.
TEST(KavrelFullDisk, RewriteInPlaceNeverLeavesAMixedFile)
{
    const std::string random_image = image_of_many_chunks(128, std::size_t{64} * 1024);
    const std::string zeros = image_of_zeros();
    const std::string short_of_a_page = image_just_short_of_a_page();
    const off_t size = static_cast<off_t>(random_image.size());
    const struct {
        const char* name;
        const char* type;
        off_t image_size;
        const std::string& image;
        // What else the file is, made after its two names.
        std::function<void(const fs::path& file)> shape;
        off_t left;     // the free space left once the file is made
        bool succeeds;  // there is room enough for the whole run
        // Whether the file system refuses to share extents with another
        // file, as most do, so that the copy of the original needs room.
        bool without_reflinks = false;
    } cases[] = {
        // Copy-on-write: every block overwritten is a new one.
        {"btrfs, room for the result and half the file", "btrfs", 256 * MIB, random_image, nullptr,
         size + size / 2, false},
        {"btrfs, room for the result and the file", "btrfs", 256 * MIB, random_image, nullptr,
         6 * size, true},
        // No room for the copy of the original: the rewrite is refused.
        {"btrfs without reflinks, room for the result and half the file", "btrfs", 256 * MIB,
         random_image, nullptr, size + size / 2, false, true},
        // The copy of the original is written by reads and writes instead.
        {"btrfs without reflinks, room for the result and the file", "btrfs", 256 * MIB,
         random_image, nullptr, 6 * size, true, true},
        // The extents shared with a reflinked copy are copied as they are overwritten.
        {"XFS, extents shared with a reflinked copy", "xfs", 300 * MIB, random_image,
         [](const fs::path& file) { reflink(file, file.parent_path() / "copy.png"); },
         size + size / 2, false},
        {"XFS, extents shared, room enough", "xfs", 300 * MIB, random_image,
         [](const fs::path& file) { reflink(file, file.parent_path() / "copy.png"); }, 6 * size,
         true},
        // Too little room to unshare them at once, enough to copy them as they
        // are overwritten, which a copy of the original guards.
        {"XFS, extents shared, room for three times the file", "xfs", 300 * MIB, random_image,
         [](const fs::path& file) { reflink(file, file.parent_path() / "copy.png"); }, 3 * size,
         true},
        // The holes are filled as they are overwritten.
        {"ext4, a file of holes", "ext4", 32 * MIB, zeros, dig_hole, size + size / 2, false},
        // Only the 16 more bytes of the result need a page more.
        {"tmpfs, room for the result but not for the longer file", "tmpfs", 16 * MIB,
         short_of_a_page, nullptr,
         static_cast<off_t>((short_of_a_page.size() + 16 + 4095) / 4096 * 4096), false},
        // Overwritten where they lie: no copy of the original is needed.
        {"tmpfs, room for the longer result but not for a copy of the file", "tmpfs", 16 * MIB,
         short_of_a_page, nullptr,
         static_cast<off_t>(std::size_t{2} * 4096 + short_of_a_page.size() * 3 / 2), true},
    };
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    std::string skipped;  // the cases that could not be tried, and why
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        TestFileSystem file_system(scratch.path(), c.type, c.image_size);
        if (!file_system.reason().empty()) {
            skipped += std::string(c.name) + ": " + file_system.reason() + "\n";
            continue;
        }
        const fs::path work = hard_linked_file_on_full_disk(file_system, c.image, c.shape, c.left);
        const struct stat before = status_of(work / "big.png");
        std::vector<std::string> entries = directory_entries(work);

        std::vector<std::string> command;
        if (c.without_reflinks) {
            command = under_strace("copy_file_range:error=EXDEV");
            if (command.empty()) {
                skipped += std::string(c.name) + ": " + STRACE + " cannot trace here\n";
                continue;
            }
        }
        command.insert(command.end(), {KAVREL, "big.png"});
        ProcessResult result = run_program(command, in(work));
        // Random image data does not start as PNG image data does.
        const std::string expected =
            c.succeeds ? scrambled_form(c.image, unchecked_marker()) : c.image;
        for (const std::string name : {"big.png", "other-name.png"})
            EXPECT_TRUE(same_bytes(read_file(work / name), expected)) << name;
        if (c.succeeds) {
            EXPECT_EQ(result.status, 0) << result.output;
        } else {
            EXPECT_EQ(result.status, 255);
            EXPECT_TRUE(result.output.ends_with("Chunk: IEND Lenght: 0\nFile Copying Error!\n"))
                << result.output;
            EXPECT_TRUE(times_equal(status_of(work / "big.png").st_mtim, before.st_mtim))
                << "the modification time was not put back";
        }
        EXPECT_EQ(directory_entries(work), entries) << result.output;
    }
    if (!skipped.empty())
        GTEST_SKIP() << "not tried:\n" << skipped;
}

// On btrfs, where the original's copy is put back by sharing its extents,
// strace makes the file system refuse that (EXDEV), so that the copy is
// written back byte by byte, which the full disk stops: both the whole
// result and the whole original are then kept, and the run names both.
TEST(KavrelFullDisk, OriginalThatCannotBePutBackIsKeptAndNamed)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    // The first copy makes the original's copy, in one call; the second begins to put it back.
    const std::vector<std::string> refused = under_strace("copy_file_range:error=EXDEV:when=2+");
    if (refused.empty())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = image_of_many_chunks(128, std::size_t{64} * 1024);
    const auto size = static_cast<off_t>(image.size());
    ScratchDirectory scratch;
    TestFileSystem file_system(scratch.path(), "btrfs", 256 * MIB);
    if (!file_system.reason().empty())
        GTEST_SKIP() << file_system.reason();
    const fs::path work =
        hard_linked_file_on_full_disk(file_system, image, nullptr, size + size / 2);
    std::vector<std::string> command = refused;
    command.insert(command.end(), {KAVREL, "big.png"});
    ProcessResult result = run_program(command, in(work));
    EXPECT_EQ(result.status, 255);
    std::vector<std::string> kept;
    for (const std::string& name : directory_entries(work)) {
        if (name.rfind("kavrel.tmp.", 0) == 0)
            kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 2u) << result.output;
    // Which is which, the messages say.
    const std::string result_path = (work / kept[0]).string();
    const std::string original_path = (work / kept[1]).string();
    const bool in_order =
        result.output.ends_with("File Copying Error!\nResult kept in " + result_path +
                                "\nOriginal kept in " + original_path + "\n");
    const bool swapped =
        result.output.ends_with("File Copying Error!\nResult kept in " + original_path +
                                "\nOriginal kept in " + result_path + "\n");
    ASSERT_TRUE(in_order || swapped) << result.output;
    EXPECT_TRUE(same_bytes(read_file(in_order ? result_path : original_path),
                           scrambled_form(image, unchecked_marker())));
    EXPECT_TRUE(same_bytes(read_file(in_order ? original_path : result_path), image));
}

// ---------------------------------------------------------------------------

// `source` bind-mounted on `target` for as long as this lives.
class BindMount {
public:
    BindMount(const fs::path& source, const fs::path& target) : target_(target)
    {
        mounted_ = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        if (mounted_)
            (void)umount2(target_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path target_;
    bool mounted_ = false;
};

// A file bind-mounted on a name of its own (as a container gets one): no file
// can be renamed over that name, but the file behind it can be rewritten.
TEST(KavrelBindMount, FileMountedOnItsOwnIsRewrittenInPlace)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    const std::string image = write_png({.with_text = true});
    ScratchDirectory scratch;
    write_file(scratch / "source.png", image);
    write_file(scratch / "pic.png", "the name the file is mounted on");
    BindMount bound(scratch / "source.png", scratch / "pic.png");
    ASSERT_TRUE(bound.mounted());
    ProcessResult result = run_program({KAVREL, "pic.png"}, in(scratch.path()));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled_form(image)));
    EXPECT_TRUE(same_bytes(read_file(scratch / "source.png"), scrambled_form(image)));
    EXPECT_EQ(directory_entries(scratch.path()),
              (std::vector<std::string>{"pic.png", "source.png"}));
}

// The file behind a name mounted on its own is written through a description
// of its own, closed once the rewrite is synced. A close that fails then
// (strace fails it, as a network file system may) leaves the file in doubt:
// the run ends with 255, says so, and keeps the result and the original.
TEST(KavrelBindMount, CloseThatFailsAfterTheRewriteKeepsBoth)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.with_text = true});
    ScratchDirectory scratch;
    write_file(scratch / "source.png", image);
    write_file(scratch / "pic.png", "the name the file is mounted on");
    BindMount bound(scratch / "source.png", scratch / "pic.png");
    ASSERT_TRUE(bound.mounted());
    std::vector<std::string> command =
        tampering_with(scratch / "pic.png", "close", "close:error=EIO:when=1");
    command.insert(command.end(), {KAVREL, "pic.png"});
    ProcessResult result = run_program(command, in(scratch.path()));
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled_form(image)));
    const std::vector<std::string> kept = temporary_files(scratch.path());
    ASSERT_EQ(kept.size(), 2u) << result.output;
    EXPECT_NE(result.output.find("File Copying Error!\nResult kept in "), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("\nOriginal kept in "), std::string::npos) << result.output;
}

// ---------------------------------------------------------------------------

// The flags as lsattr shows them, or empty when it cannot.
std::string inode_flags(const fs::path& path)
{
    ProcessResult listed = run_program({LSATTR, "-d", path.string()});
    return listed.status == 0 ? listed.output.substr(0, listed.output.find(' ')) : "";
}

// The inode flags that the owner sets with chattr stay with the file, and
// those of the folder, which a new file in it inherits, are not given to it.
TEST(KavrelInodeFlags, FlagsTheOwnerSetStayAndTheFoldersDoNotCome)
{
    const std::string image = write_png({.with_text = true});
    const struct {
        const char* name;
        const char* file_flags;    // for chattr, on the file
        const char* folder_flags;  // for chattr, on its folder, after the file was made
    } cases[] = {
        {"no dump", "+d", nullptr},
        {"no access times", "+A", nullptr},
        {"synchronous writes", "+S", nullptr},
        {"all three", "+dAS", nullptr},
        {"a folder of synchronous, no dump files", "-dAS", "+dS"},
        {"a file with its own flags in such a folder", "+A", "+dS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        const fs::path work = scratch / "work";
        fs::create_directory(work);
        write_file(work / "pic.png", image);
        if (run_program({CHATTR, c.file_flags, (work / "pic.png").string()}).status != 0)
            GTEST_SKIP() << "chattr cannot set " << c.file_flags << " on the file system of "
                         << scratch.path();
        if (c.folder_flags != nullptr) {
            ASSERT_EQ(run_program({CHATTR, c.folder_flags, work.string()}).status, 0);
        }
        const std::string before = inode_flags(work / "pic.png");
        ASSERT_FALSE(before.empty());
        ProcessResult result = run_program({KAVREL, "pic.png"}, in(work));
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(same_bytes(read_file(work / "pic.png"), scrambled_form(image)));
        EXPECT_EQ(inode_flags(work / "pic.png"), before);
        EXPECT_EQ(directory_entries(work), std::vector<std::string>{"pic.png"});
    }
}

// ---------------------------------------------------------------------------
// The rewrite in place, file system by file system.

// big.png holding `image` and its second name other-name.png, in the folder
// work of `root`. Returns the folder.
fs::path hard_linked_file(const fs::path& root, const std::string& image)
{
    fs::path work = root / "work";
    fs::create_directory(work);
    write_file(work / "big.png", image);
    fs::create_hard_link(work / "big.png", work / "other-name.png");
    return work;
}

const char* const IN_PLACE_FILE_SYSTEMS[] = {"ext4", "xfs", "btrfs", "tmpfs"};

// Until its first byte is rewritten, the file is exactly as it was: the room
// for the longer result is reserved without changing its size, and its
// modification time, which the reservation sets, is given back. strace kills
// the run as it is about to write that byte.
TEST(KavrelInPlace, KilledBeforeItsFirstByteTheFileIsAsItWas)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = image_of_many_chunks(64, std::size_t{64} * 1024);
    std::string skipped;
    for (const char* type : IN_PLACE_FILE_SYSTEMS) {
        SCOPED_TRACE(type);
        ScratchDirectory scratch;
        TestFileSystem file_system(scratch.path(), type, 300 * MIB);
        if (!file_system.reason().empty()) {
            skipped += std::string(type) + ": " + file_system.reason() + "\n";
            continue;
        }
        const fs::path work = hard_linked_file(file_system.path(), image);
        const struct stat before = status_of(work / "big.png");
        std::vector<std::string> command =
            tampering_with(work / "big.png", "pwrite64", "pwrite64:signal=SIGKILL:when=1");
        command.insert(command.end(), {KAVREL, "big.png"});
        ProcessResult result = run_program(command, in(work));
        EXPECT_EQ(result.status, 128 + SIGKILL) << result.output;
        const struct stat after = status_of(work / "big.png");
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_TRUE(times_equal(after.st_mtim, before.st_mtim)) << "the modification time changed";
        EXPECT_TRUE(same_bytes(read_file(work / "big.png"), image));
        // What a killed run leaves carries its own name.
        EXPECT_EQ(directory_entries(work).size(), 2 + temporary_files(work).size());
    }
    if (!skipped.empty())
        GTEST_SKIP() << "not tried:\n" << skipped;
}

// On XFS the extents that a file shares with a reflinked copy are made its
// own before the first byte is rewritten, where the room allows: otherwise
// the overwrite would need new blocks as it goes, which nothing reserved.
// Where the unshare fails all the same (strace fails it with ENOSPC), they
// stay shared, and a copy of the original guards the rewrite instead.
TEST(KavrelInPlace, SharedExtentsAreUnsharedBeforeTheFirstByte)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = image_of_many_chunks(64, std::size_t{64} * 1024);
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the unshare fails for want of room" : "the unshare succeeds");
        ScratchDirectory scratch, traces;
        TestFileSystem file_system(scratch.path(), "xfs", 300 * MIB);
        if (!file_system.reason().empty())
            GTEST_SKIP() << file_system.reason();
        const fs::path work = hard_linked_file(file_system.path(), image);
        reflink(work / "big.png", work / "copy.png");
        const fs::path trace = traces / "trace";
        std::vector<std::string> command = {STRACE, "-qq",
                                            "-o",   trace.string(),
                                            "-E",   "ASAN_OPTIONS=detect_leaks=0",
                                            "-P",   (work / "big.png").string(),
                                            "-e",   "trace=fallocate,pwrite64,copy_file_range"};
        if (fails)
            command.insert(command.end(), {"-e", "inject=fallocate:error=ENOSPC:when=1"});
        command.insert(command.end(), {KAVREL, "big.png"});
        ProcessResult result = run_program(command, in(work));
        EXPECT_EQ(result.status, 0) << result.output;
        const std::string calls = read_file(trace);
        const std::size_t unshared = calls.find("FALLOC_FL_UNSHARE_RANGE");
        ASSERT_NE(unshared, std::string::npos) << calls.substr(0, 2000);
        const std::string unshare = calls.substr(unshared, calls.find('\n', unshared) - unshared);
        EXPECT_EQ(unshare.ends_with(" = 0"), !fails) << unshare;
        const std::size_t first_write = calls.find("pwrite64(");
        EXPECT_LT(unshared, first_write);
        // The copy of the original, made only where the unshare failed.
        EXPECT_EQ(calls.find("copy_file_range(") < first_write, fails) << calls.substr(0, 2000);
        EXPECT_TRUE(
            same_bytes(read_file(work / "big.png"), scrambled_form(image, unchecked_marker())));
        EXPECT_EQ(temporary_files(work), std::vector<std::string>{});
    }
}

// The parent of process `pid`, or 0.
pid_t parent_of(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:"))
            return static_cast<pid_t>(std::stol(line.substr(5)));
    }
    return 0;
}

// Whether `run` (kavrel, or what runs it) holds a write lease on
// inode `number` (/proc/locks). The inode number alone is another file's too
// on the file systems that other tests make at the same time, and the device
// /proc/locks names is not always the one stat gives (btrfs).
bool lease_held_on(ino_t number, const KavrelRun& run)
{
    std::istringstream locks(read_file("/proc/locks"));
    const std::string inode = ":" + std::to_string(number);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string index, kind, state, mode, holder, file;
        fields >> index >> kind >> state >> mode >> holder >> file;
        if (kind != "LEASE" || mode != "WRITE" || !file.ends_with(inode))
            continue;
        // kavrel, under strace, under timeout.
        for (pid_t pid = static_cast<pid_t>(std::stol(holder)); pid > 1; pid = parent_of(pid)) {
            if (pid == run.pid())
                return true;
        }
    }
    return false;
}

// Waits, up to 30 seconds, for `ready`; false when it never came.
bool wait_until(const std::function<bool()>& ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Another program saves the file through its other name while the rewrite in
// place is held by strace after its first 64 KiB. Where the run holds a write
// lease (nobody else had the file open), the other program's open waits
// until the rewrite is done, and its save lands on the whole result: status
// 0. Where it cannot (the test holds the file open itself, as an editor
// would), the save is seen: status 255, the file left as the two made it, and
// the result and the original kept and named.
TEST(KavrelInPlace, AnotherProgramSavingDuringTheRewriteIsHeldOffOrSeen)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = image_of_many_chunks(64, std::size_t{64} * 1024);
    const std::string result = scrambled_form(image, unchecked_marker());
    const std::string saved = write_png({.width = 20, .height = 10, .seed = 4});
    ASSERT_LT(saved.size(), std::size_t{64} * 1024);
    // What the save leaves over the result: its own bytes, then the result's.
    std::string mixed = result;
    mixed.replace(0, saved.size(), saved);
    std::string skipped;
    for (const char* type : IN_PLACE_FILE_SYSTEMS) {
        for (bool held_open : {false, true}) {
            SCOPED_TRACE(std::string(type) + (held_open ? ", the file held open" : ", a lease"));
            ScratchDirectory scratch;
            TestFileSystem file_system(scratch.path(), type, 300 * MIB);
            if (!file_system.reason().empty()) {
                skipped += std::string(type) + ": " + file_system.reason() + "\n";
                break;
            }
            const fs::path work = hard_linked_file(file_system.path(), image);
            write_file(file_system.path() / "saved.png", saved);
            Descriptor reader(held_open ? open((work / "big.png").c_str(), O_RDONLY | O_CLOEXEC)
                                        : -1);
            KavrelRun run(work, "big.png",
                          {.output_to_pipe = true,
                           .prefix = tampering_with(work / "big.png", "pwrite64",
                                                    "pwrite64:delay_enter=2000000:when=2")});
            const ino_t inode = status_of(work / "big.png").st_ino;
            // The first 64 KiB are rewritten; the file is held off by the lease.
            ASSERT_TRUE(wait_until([&] {
                if (!held_open)
                    return lease_held_on(inode, run);
                std::string start(16, '\0');
                return pread(reader.get(), start.data(), start.size(), 64) == 16 &&
                       start == result.substr(64, 16);
            }));
            ASSERT_EQ(run_program({DD, "if=../saved.png", "of=other-name.png", "conv=notrunc",
                                   "status=none"},
                                  in(work))
                          .status,
                      0);
            const std::string output = run.read_to_end();
            const int status = run.wait();
            for (const std::string name : {"big.png", "other-name.png"})
                EXPECT_TRUE(same_bytes(read_file(work / name), mixed)) << name;
            const std::vector<std::string> kept = temporary_files(work);
            if (!held_open) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
                EXPECT_EQ(kept, std::vector<std::string>{});
                continue;
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
            ASSERT_EQ(kept.size(), 2u) << output;
            const std::size_t said = output.find("File Copying Error!\nResult kept in ");
            ASSERT_NE(said, std::string::npos) << output;
            const bool first_is_result =
                output.ends_with("Result kept in " + (work / kept[0]).string() +
                                 "\nOriginal kept in " + (work / kept[1]).string() + "\n");
            const bool second_is_result =
                output.ends_with("Result kept in " + (work / kept[1]).string() +
                                 "\nOriginal kept in " + (work / kept[0]).string() + "\n");
            ASSERT_TRUE(first_is_result || second_is_result) << output.substr(said);
            EXPECT_TRUE(same_bytes(read_file(work / kept[first_is_result ? 0 : 1]), result));
            EXPECT_TRUE(same_bytes(read_file(work / kept[first_is_result ? 1 : 0]), image));
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "not tried:\n" << skipped;
}

// A rewrite in place whose final sync fails has written the file, but the
// disk may not hold it: the run says where the whole result is kept, and it
// is kept there, whether the run ends, the reader of its output goes away
// before its last lines (`kavrel big.png | head -c 1`, so that a SIGPIPE ends
// it), or a SIGTERM that came during the rewrite, held until it failed, ends
// it: then its last lines are out all the same, into a pipe or a file. On
// ext4, where no copy of the original is made, nothing else can be kept.
TEST(KavrelInPlace, RewriteWhoseFinalSyncFailsKeepsTheResult)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const struct {
        const char* name;
        // The first fsync is that of the temporary file, the second that of its
        // folder (its name); the third ends the rewrite.
        const char* injection;
        bool reader_goes;
        bool output_to_file;
        int signal_number;  // that ends the run, or 0
    } cases[] = {
        {"the run ends", "fsync:error=EIO:delay_enter=1000000:when=3", false, false, 0},
        {"the reader of the output goes", "fsync:error=EIO:delay_enter=1000000:when=3", true, false,
         SIGPIPE},
        {"a held SIGTERM, output to a pipe", "fsync:error=EIO:signal=SIGTERM:when=3", false, false,
         SIGTERM},
        {"a held SIGTERM, output to a file", "fsync:error=EIO:signal=SIGTERM:when=3", false, true,
         SIGTERM},
    };
    const std::string image = write_png({.with_text = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        TestFileSystem file_system(scratch.path(), "ext4", 32 * MIB);
        if (!file_system.reason().empty())
            GTEST_SKIP() << file_system.reason();
        const fs::path work = hard_linked_file(file_system.path(), image);
        std::vector<std::string> prefix = {TIMEOUT, "20"};
        const std::vector<std::string> failing = under_strace(c.injection);
        prefix.insert(prefix.end(), failing.begin(), failing.end());
        std::string output;
        if (c.output_to_file) {
            std::vector<std::string> command = prefix;
            command.insert(command.end(), {KAVREL, "big.png"});
            ProcessOptions options = in(work);
            options.output_path = scratch / "output";
            ProcessResult run = run_program(command, options);
            output = read_file(scratch / "output");
            EXPECT_EQ(run.status, 128 + c.signal_number);
        } else {
            KavrelRun run(work, "big.png", {.output_to_pipe = true, .prefix = prefix});
            ASSERT_TRUE(run.wait_for("Chunk: IEND", 1));
            if (c.reader_goes)
                run.close_output();
            output = run.read_to_end();
            const int status = run.wait();
            if (c.signal_number != 0) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
            }
        }
        const std::vector<std::string> kept = temporary_files(work);
        ASSERT_EQ(kept.size(), 1u) << "the result is not kept: " << output;
        EXPECT_TRUE(same_bytes(read_file(work / kept[0]), scrambled_form(image)));
        if (!c.reader_goes) {
            EXPECT_TRUE(output.ends_with("File Copying Error!\nResult kept in " +
                                         (work / kept[0]).string() + "\n"))
                << output;
        }
    }
}

// A file system without inode flags (ramfs: ENOTTY) has none to carry: a file
// with one name there is replaced by rename, as anywhere else.
TEST(KavrelInodeFlags, FileSystemWithoutFlagsTakesTheRename)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    ScratchDirectory scratch;
    TestFileSystem file_system(scratch.path(), "ramfs", 0);
    if (!file_system.reason().empty())
        GTEST_SKIP() << file_system.reason();
    const std::string image = write_png({.with_text = true});
    write_file(file_system.path() / "pic.png", image);
    const ino_t before = status_of(file_system.path() / "pic.png").st_ino;
    ProcessResult result = run_program({KAVREL, "pic.png"}, in(file_system.path()));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(status_of(file_system.path() / "pic.png").st_ino, before) << "rewritten in place";
    EXPECT_TRUE(same_bytes(read_file(file_system.path() / "pic.png"), scrambled_form(image)));
    EXPECT_EQ(directory_entries(file_system.path()), std::vector<std::string>{"pic.png"});
}

// No copy on write (C), which btrfs sets only on an empty file, and on a full
// one ignores without a word: the flag stays, since the new file could not
// take it and the file is rewritten in place.
TEST(KavrelInodeFlags, NoCopyOnWriteStaysOnBtrfs)
{
    if (!private_mounts_unavailable().empty())
        GTEST_SKIP() << private_mounts_unavailable();
    ScratchDirectory scratch;
    TestFileSystem file_system(scratch.path(), "btrfs", 256 * MIB);
    if (!file_system.reason().empty())
        GTEST_SKIP() << file_system.reason();
    const std::string image = write_png({.with_text = true});
    const fs::path file = file_system.path() / "pic.png";
    write_file(file, "");
    ASSERT_EQ(run_program({CHATTR, "+C", file.string()}).status, 0);
    write_file(file, image);
    const std::string before = inode_flags(file);
    ASSERT_NE(before.find('C'), std::string::npos) << before;
    ProcessResult result = run_program({KAVREL, "pic.png"}, in(file_system.path()));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(inode_flags(file), before);
    EXPECT_TRUE(same_bytes(read_file(file), scrambled_form(image)));
    EXPECT_EQ(directory_entries(file_system.path()), std::vector<std::string>{"pic.png"});
}

// ---------------------------------------------------------------------------
// FUSE, through bindfs: a folder mounted on another, in which each name of a
// file with several is an inode of its own to the kernel.

const std::string BINDFS = "/usr/bin/bindfs";

// The folder `source` mounted by bindfs on `target` for as long as this lives.
class BindfsMount {
public:
    BindfsMount(const fs::path& source, const fs::path& target) : target_(target)
    {
        if (!private_mounts_unavailable().empty()) {
            reason_ = private_mounts_unavailable();
            return;
        }
        if (access(BINDFS.c_str(), X_OK) != 0) {
            reason_ = BINDFS + " is not installed (Debian package bindfs)";
            return;
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            reason_ = "/dev/fuse is not there or not usable";
            return;
        }
        fs::create_directory(target);
        ProcessResult mounted = run_program({BINDFS, source.string(), target.string()});
        if (mounted.status != 0) {
            reason_ = "bindfs cannot mount here: " + mounted.errors;
            return;
        }
        mounted_ = true;
    }
    ~BindfsMount()
    {
        if (mounted_)
            (void)run_program({UMOUNT, target_.string()});
    }
    BindfsMount(const BindfsMount&) = delete;
    BindfsMount& operator=(const BindfsMount&) = delete;

    const std::string& reason() const { return reason_; }

private:
    fs::path target_;
    std::string reason_;
    bool mounted_ = false;
};

// Two runs on two names of one file take turns: the first is held by strace
// as it syncs its result, the second starts meanwhile and waits for it.
// Both end with 0, and the file, toggled twice, is as the first left it. A
// run right after the second name was made ends with 0 too.
TEST(KavrelFuse, RunsOnTwoNamesOfOneFileTakeTurns)
{
    const std::vector<std::string> delayed_sync = under_strace("fsync:delay_enter=1500000:when=1");
    if (delayed_sync.empty())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.width = 300, .height = 200, .idat_size = 4096});
    ScratchDirectory scratch;
    fs::create_directory(scratch / "under");
    BindfsMount mount(scratch / "under", scratch / "over");
    if (!mount.reason().empty())
        GTEST_SKIP() << mount.reason();
    const fs::path over = scratch / "over";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "pic" + std::to_string(round) + ".png";
        const std::string other = "other" + std::to_string(round) + ".png";
        write_file(over / name, image);
        // Beside the mount, as another program would; the run, held a while
        // by its sync, must not take the link for a change made during it.
        fs::create_hard_link(scratch / "under" / name, scratch / "under" / other);
        std::vector<std::string> command = delayed_sync;
        command.insert(command.end(), {KAVREL, name});
        ProcessResult alone = run_program(command, in(over));
        EXPECT_EQ(alone.status, 0) << alone.output;
        // Read beside the mount: the kernel may keep the other name's old size a while.
        EXPECT_TRUE(same_bytes(read_file(scratch / "under" / other), scrambled_form(image)));

        KavrelRun first(over, name, {.output_to_pipe = true, .prefix = delayed_sync});
        ASSERT_TRUE(first.wait_for("Chunk: IEND", 1));
        KavrelRun second(over, other, false);
        first.read_to_end();
        for (KavrelRun* run : {&first, &second}) {
            const int status = run->wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_TRUE(same_bytes(read_file(scratch / "under" / name), scrambled_form(image)));
        fs::remove(over / name);
        fs::remove(over / other);
        EXPECT_EQ(directory_entries(scratch / "under"), std::vector<std::string>{});
    }
}

// Another program saves the file through its other name while the rewrite in
// place through the first is held by strace after its first 64 KiB. On FUSE
// no lease reaches the other name: the save is seen, the run ends with 255,
// the file is left as the two made it, and the result and the original are
// kept and named.
TEST(KavrelFuse, AnotherProgramSavingThroughTheOtherNameIsSeen)
{
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = image_of_many_chunks(64, std::size_t{64} * 1024);
    const std::string result = scrambled_form(image, unchecked_marker());
    const std::string saved = write_png({.width = 20, .height = 10, .seed = 4});
    ScratchDirectory scratch;
    const fs::path under = hard_linked_file(scratch.path(), image).parent_path() / "work";
    write_file(scratch / "saved.png", saved);
    BindfsMount mount(under, scratch / "over");
    if (!mount.reason().empty())
        GTEST_SKIP() << mount.reason();
    const fs::path over = scratch / "over";
    // The file as the FUSE file system itself keeps it, read beside the mount.
    Descriptor reader(open((under / "big.png").c_str(), O_RDONLY | O_CLOEXEC));
    KavrelRun run(over, "big.png",
                  {.output_to_pipe = true,
                   .prefix = tampering_with(over / "big.png", "pwrite64",
                                            "pwrite64:delay_enter=2000000:when=2")});
    ASSERT_TRUE(wait_until([&] {
        std::string start(16, '\0');
        return pread(reader.get(), start.data(), start.size(), 64) == 16 &&
               start == result.substr(64, 16);
    }));
    ASSERT_EQ(
        run_program({DD, "if=../saved.png", "of=other-name.png", "conv=notrunc", "status=none"},
                    in(over))
            .status,
        0);
    const std::string output = run.read_to_end();
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    std::string mixed = result;
    mixed.replace(0, saved.size(), saved);
    EXPECT_TRUE(same_bytes(read_file(under / "big.png"), mixed));
    const std::vector<std::string> kept = temporary_files(under);
    ASSERT_EQ(kept.size(), 2u) << output;
    EXPECT_NE(output.find("File Copying Error!\nResult kept in "), std::string::npos) << output;
    EXPECT_NE(output.find("\nOriginal kept in "), std::string::npos) << output;
    int results = 0, originals = 0;
    for (const std::string& name : kept) {
        const std::string bytes = read_file(under / name);
        results += bytes == result ? 1 : 0;
        originals += bytes == image ? 1 : 0;
    }
    EXPECT_EQ(results, 1);
    EXPECT_EQ(originals, 1);
}

}  // namespace
