// kavrel on file systems of its own, made and mounted by the test in a mount
// namespace of its own, so that nothing stays mounted whatever ends the test:
// small btrfs, XFS, ext4 and tmpfs images filled up to a chosen free space,
// and a name bind-mounted on a single file; and the inode flags that chattr
// sets.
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
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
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
        std::vector<std::string> command = {MOUNT, "-t", "tmpfs", "-o",
                                            "size=" + std::to_string(size), "tmpfs",
                                            mountpoint_.string()};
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
           chunk("IDAT", std::string(static_cast<std::size_t>(8 * MIB), '\0')) +
           chunk("IEND", "");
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
        {"btrfs, room for the result and half the file", "btrfs", 256 * MIB, random_image,
         nullptr, size + size / 2, false},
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
         [](const fs::path& file) { reflink(file, file.parent_path() / "copy.png"); },
         6 * size, true},
        // Too little room to unshare them at once, enough to copy them as they
        // are overwritten, which a copy of the original guards.
        {"XFS, extents shared, room for three times the file", "xfs", 300 * MIB, random_image,
         [](const fs::path& file) { reflink(file, file.parent_path() / "copy.png"); },
         3 * size, true},
        // The holes are filled as they are overwritten.
        {"ext4, a file of holes", "ext4", 32 * MIB, zeros, dig_hole, size + size / 2, false},
        // Only the 16 more bytes of the result need a page more.
        {"tmpfs, room for the result but not for the longer file", "tmpfs", 16 * MIB,
         short_of_a_page, nullptr,
         static_cast<off_t>((short_of_a_page.size() + 16 + 4095) / 4096 * 4096), false},
        // Overwritten where they lie: no copy of the original is needed.
        {"tmpfs, room for the longer result but not for a copy of the file", "tmpfs", 16 * MIB,
         short_of_a_page, nullptr,
         static_cast<off_t>(2 * 4096 + short_of_a_page.size() * 3 / 2), true},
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
    const bool in_order = result.output.ends_with("File Copying Error!\nResult kept in " +
                                                  result_path + "\nOriginal kept in " +
                                                  original_path + "\n");
    const bool swapped = result.output.ends_with("File Copying Error!\nResult kept in " +
                                                 original_path + "\nOriginal kept in " +
                                                 result_path + "\n");
    ASSERT_TRUE(in_order || swapped) << result.output;
    EXPECT_TRUE(
        same_bytes(read_file(in_order ? result_path : original_path),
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

}  // namespace
