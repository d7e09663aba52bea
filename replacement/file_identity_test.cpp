#include "replacement/file_identity.h"

#include "common/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(ChangedSince, SizeTimesAndInodeCountToTheNanosecondButReadingDoesNot)
{
    struct stat before = {};
    before.st_dev = 8;
    before.st_ino = 1234;
    before.st_size = 5000;
    before.st_mtim = {1'700'000'000, 500};
    before.st_ctim = {1'700'000'000, 900};
    before.st_atim = {1'700'000'000, 100};
    // The lambdas capture nothing, so they convert to plain function pointers. Each changes one
    // field: a modification time of 500 ns becomes 501 ns and must count, while the access time is
    // not compared at all.
    const struct {
        const char* name;
        void (*change)(struct stat&);
        bool changed;
    } cases[] = {
        {"nothing", [](struct stat&) {}, false},
        {"read: the access time", [](struct stat& s) { s.st_atim.tv_sec += 10; }, false},
        {"the size", [](struct stat& s) { s.st_size += 1; }, true},
        {"the modification time, by a nanosecond", [](struct stat& s) { s.st_mtim.tv_nsec += 1; },
         true},
        {"the change time, by a nanosecond", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }, true},
        {"the change time, by a second", [](struct stat& s) { s.st_ctim.tv_sec += 1; }, true},
        {"another inode", [](struct stat& s) { s.st_ino += 1; }, true},
        {"another device", [](struct stat& s) { s.st_dev += 1; }, true},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that changes do not add up and hide a field that is not
        // compared.
        struct stat now = before;
        c.change(now);
        EXPECT_EQ(changed_since(before, now), c.changed) << c.name;
    }
}

// A directory of the test's own, removed with what it holds.
class Directory {
public:
    Directory()
    {
        // mkdtemp replaces the six X's in the string itself, so it needs a writable buffer; path_
        // is set only once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "identity-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~Directory()
    {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, perhaps while the other object still
    // uses it.
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // The caller owns the descriptor, or gets -1 on failure. O_EXCL refuses a name already
    // present, and the umask may clear bits of the mode.
    int create(const std::string& name, mode_t mode) const
    {
        return open((path_ / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }

private:
    fs::path path_;
};

// A POSIX ACL as the kernel keeps it in system.posix_acl_access: a version,
// then a tag, the permissions and an id per entry, little-endian.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    // The value for entries that name no particular user or group; here only the USER entries set
    // an id.
    std::uint32_t id = 0xFFFFFFFF;
};
constexpr std::uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, MASK = 0x10, OTHER = 0x20;
constexpr char ACL_NAME[] = "system.posix_acl_access";

std::string acl_value(std::initializer_list<AclEntry> entries)
{
    std::string value;
    // Least significant byte first: id 2005 is 0x07D5, so in four bytes it becomes D5 07 00 00. An
    // entry takes 8 bytes after the 4 of the version, so five entries make 44.
    auto put = [&](std::uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i)
            value += static_cast<char>((number >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const AclEntry& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return value;
}

bool set_attribute(int fd, const char* name, const std::string& value)
{
    return fsetxattr(fd, name, value.data(), value.size(), 0) == 0;
}

// Every extended attribute of `fd`, by name.
std::map<std::string, std::string> attributes_of(int fd)
{
    std::map<std::string, std::string> found;
    // Linux limits both the list of names and a single value to 65536 bytes, so one call with this
    // size is enough for each.
    std::vector<char> names(65536);
    ssize_t size = flistxattr(fd, names.data(), names.size());
    // A failed listing gives a negative size, so the loop does not run and the map stays empty.
    for (ssize_t at = 0; at < size;) {
        const std::string name(names.data() + at);
        std::string value(65536, '\0');
        ssize_t length = fgetxattr(fd, name.c_str(), value.data(), value.size());
        value.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        found[name] = value;
        at += static_cast<ssize_t>(name.size()) + 1;
    }
    return found;
}

// The temporary file holds an ACL inherited from a directory's default ACL
// and an attribute of its own; it must end with the source's, no more.
TEST(CarryIdentity, TheTargetGetsExactlyTheSourcesOwnerModeAndAttributes)
{
    Directory directory;
    Descriptor source(directory.create("source", 0644));
    Descriptor target(directory.create("target", 0600));
    ASSERT_GE(source.get(), 0);
    ASSERT_GE(target.get(), 0);
    if (!set_attribute(source.get(), "user.comment", "kept"))
        GTEST_SKIP() << "this file system keeps no user attributes";
    ASSERT_TRUE(set_attribute(source.get(), "user.empty", ""));
    // The group bits hold the mask: g::---, but the mask and user 2005 rw-.
    if (!set_attribute(
            source.get(), ACL_NAME,
            acl_value({{USER_OBJ, 6}, {USER, 6, 2005}, {GROUP_OBJ, 0}, {MASK, 6}, {OTHER, 4}})))
        GTEST_SKIP() << "this file system keeps no ACLs";
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(fchown(source.get(), 2002, 3000), 0);
    }
    ASSERT_EQ(fchmod(source.get(), root ? 02664 : 01664), 0);
    ASSERT_TRUE(set_attribute(
        target.get(), ACL_NAME,
        acl_value({{USER_OBJ, 6}, {USER, 6, 2006}, {GROUP_OBJ, 0}, {MASK, 0}, {OTHER, 0}})));
    ASSERT_TRUE(set_attribute(target.get(), "user.stale", "x"));
    struct stat status = {};
    ASSERT_EQ(fstat(source.get(), &status), 0);

    EXPECT_EQ(carry_identity(source.get(), status, target.get()), 0);
    EXPECT_EQ(attributes_of(target.get()), attributes_of(source.get()));
    struct stat result = {};
    ASSERT_EQ(fstat(target.get(), &result), 0);
    EXPECT_EQ(result.st_mode, status.st_mode);
    EXPECT_EQ(result.st_uid, status.st_uid);
    EXPECT_EQ(result.st_gid, status.st_gid);
}

// A user who may not give a file away cannot make the new file another
// user's: the result must then take another road.
TEST(CarryIdentity, AnotherUsersFileCannotBeCarried)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of two users need root";
    Directory directory;
    Descriptor source(directory.create("source", 0664));
    Descriptor target(directory.create("target", 0600));
    ASSERT_GE(source.get(), 0);
    ASSERT_GE(target.get(), 0);
    ASSERT_EQ(fchown(source.get(), 2002, 3000), 0);
    ASSERT_EQ(fchown(target.get(), 2001, 2001), 0);
    struct stat status = {};
    ASSERT_EQ(fstat(source.get(), &status), 0);
    // Only the child gives up root; the parent keeps it for the checks and for removing the
    // directory. The open descriptors stay usable in the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Exit
        // status 2 marks a failed setup, apart from 1 for a wrong result.
        if (setgid(2001) != 0 || setuid(2001) != 0)
            _exit(2);
        // The child owns the target, but giving it to user 2002 needs privilege, so fchown fails
        // and -1 is returned. _exit skips destructors, so the child does not remove the directory
        // that the parent still uses.
        _exit(carry_identity(source.get(), status, target.get()) == -1 ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
    struct stat result = {};
    ASSERT_EQ(fstat(target.get(), &result), 0);
    EXPECT_EQ(result.st_uid, 2001u);
}

}  // namespace
