// kavrel among busy and hostile neighbours: another program that saves the
// file during a run, a file deleted and made again, its folder moved, a FIFO
// or a terminal put in its place, a
// symbolic link planted in a shared directory, ACLs, extended attributes and
// other users' files, a signal at the worst moment, a disk whose sync fails;
// and the order in which the result is made durable. Where a race decides,
// strace widens it on purpose.
#include "common/file.h"
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string KAVREL = KAVREL_PROGRAM;
// A run that would hang ends with 124 instead of hanging the suite.
const std::string TIMEOUT = "/usr/bin/timeout";
const std::string CP = "/bin/cp";
const std::string SETFACL = "/usr/bin/setfacl";
const std::string GETFACL = "/usr/bin/getfacl";
const std::string SETFATTR = "/usr/bin/setfattr";
const std::string GETFATTR = "/usr/bin/getfattr";

// The users of the shared directory: the owner of the file, another member of
// its group, a user an ACL names and one it does not, and a stranger.
constexpr uid_t OWNER = 2002;
constexpr uid_t MEMBER = 2001;
constexpr uid_t NAMED = 2005;
constexpr uid_t UNNAMED = 2006;
constexpr gid_t GROUP = 3000;

bool running_as_root()
{
    return geteuid() == 0;
}

// The one name, or two names of one file: the roads by rename and in place.
struct Road {
    const char* name;
    std::vector<std::string> names;
};
const Road ROADS[] = {
    {"one name: replaced by rename", {"big.png"}},
    {"two names: rewritten in place", {"big.png", "other-name.png"}},
};

void make_file(const fs::path& directory, const Road& road, const std::string& bytes)
{
    write_file(directory / road.names[0], bytes);
    for (std::size_t i = 1; i < road.names.size(); ++i)
        fs::create_hard_link(directory / road.names[0], directory / road.names[i]);
}

// ---------------------------------------------------------------------------

// Another program saves the file while kavrel, its output not read, waits
// mid-pass: the run must fail and leave that program's version, whether the
// size, the content or only the change time tells.
TEST(KavrelChanges, AnotherProgramSavingTheFileDuringARunWins)
{
    const std::string image = image_of_many_chunks(8 * 1024, 256);
    std::string same_size = image;
    same_size[same_size.size() / 2] = static_cast<char>(same_size[same_size.size() / 2] ^ 0x55);
    const std::string smaller = write_png({.width = 40, .height = 40});
    const struct {
        const char* name;
        std::string saved;  // what the other program leaves
        // Its commands, run in the directory of the file, with the sources beside it.
        std::vector<std::vector<std::string>> commands;
    } cases[] = {
        {"cp saves a smaller image", smaller, {{CP, "../sources/smaller.png", "big.png"}}},
        {"dd rewrites as many bytes, one of them changed",
         same_size,
         {{"/bin/dd", "if=../sources/same-size.png", "of=big.png", "conv=notrunc", "status=none"}}},
        // Its modification time put back to the nanosecond: only the change time tells.
        {"the same bytes again, the modification time put back",
         image,
         {{"/bin/dd", "if=../sources/reference.png", "of=big.png", "conv=notrunc", "status=none"},
          {"/usr/bin/touch", "-m", "-r", "../sources/reference.png", "big.png"}}},
    };
    for (const Road& road : ROADS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ", " + c.name);
            ScratchDirectory scratch;
            const fs::path work = scratch / "work";
            const fs::path sources = scratch / "sources";
            fs::create_directory(work);
            fs::create_directory(sources);
            make_file(work, road, image);
            write_file(sources / "smaller.png", smaller);
            write_file(sources / "same-size.png", same_size);
            ASSERT_EQ(run_program({CP, "-p", (work / "big.png").string(),
                                   (sources / "reference.png").string()})
                          .status,
                      0);

            KavrelRun run(work, "big.png", true);
            ASSERT_TRUE(run.wait_for("Chunk:", 5));
            for (const std::vector<std::string>& command : c.commands)
                ASSERT_EQ(run_program(command, in(work)).status, 0);
            EXPECT_TRUE(run.read_to_end().ends_with("File Copying Error!\n"));
            int status = run.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
            for (const std::string& name : road.names)
                EXPECT_TRUE(same_bytes(read_file(work / name), c.saved)) << name;
            EXPECT_EQ(directory_entries(work).size(), road.names.size());
        }
    }
}

// The file is deleted and made again while the run checks that it may write
// it: the new file may get the old one's inode number, but only while the old
// one is no longer open anywhere.
TEST(KavrelChanges, FileDeletedAndMadeAgainIsLeftAlone)
{
    const std::vector<std::string> delayed =
        under_strace("faccessat,faccessat2:delay_enter=1500000");
    if (delayed.empty())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.with_text = true});
    const std::string other = write_png({.width = 20, .height = 10, .seed = 4});
    ScratchDirectory scratch;
    write_file(scratch / "pic.png", image);
    std::vector<std::string> prefix = {TIMEOUT, "20"};
    prefix.insert(prefix.end(), delayed.begin(), delayed.end());
    KavrelRun run(scratch.path(), "pic.png", {.output_to_pipe = true, .prefix = prefix});
    // The pass is done and its output flushed: the run is on its way to the check.
    ASSERT_TRUE(run.wait_for("Chunk: IEND", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(scratch / "pic.png");
    write_file(scratch / "pic.png", other);
    EXPECT_TRUE(run.read_to_end().ends_with("File Copying Error!\n"));
    int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), other));
    EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
}

// A FIFO put in the place of a hard-linked file while the run syncs its
// result: opening it for the rewrite in place must not wait for a reader.
TEST(KavrelChanges, FifoPutInPlaceOfAHardLinkedFileDoesNotHangTheRun)
{
    const std::vector<std::string> delayed = under_strace("fsync,fdatasync:delay_enter=1500000");
    if (delayed.empty())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.with_text = true});
    ScratchDirectory scratch;
    make_file(scratch.path(), ROADS[1], image);
    std::vector<std::string> prefix = {TIMEOUT, "20"};
    prefix.insert(prefix.end(), delayed.begin(), delayed.end());
    KavrelRun run(scratch.path(), "big.png", {.output_to_pipe = true, .prefix = prefix});
    ASSERT_TRUE(run.wait_for("Chunk: IEND", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
    fs::rename(scratch / "fifo", scratch / "big.png");
    EXPECT_TRUE(run.read_to_end().ends_with("File Copying Error!\n"));
    int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << "124: it hung; " << status;
    EXPECT_EQ(fs::status(scratch / "big.png").type(), fs::file_type::fifo);
    EXPECT_TRUE(same_bytes(read_file(scratch / "other-name.png"), image));
    EXPECT_EQ(directory_entries(scratch.path()),
              (std::vector<std::string>{"big.png", "other-name.png"}));
}

// A terminal put in the place of the file between the check of its type and
// its open, as a user may do with a link to a terminal: opening it must not
// make it the controlling terminal of a run without one (a session leader,
// as a daemon's child is). strace holds the run after its check, and then
// while it closes the terminal, when the test asks the terminal's session.
TEST(KavrelChanges, TerminalPutInPlaceOfTheFileIsNotTakenForTheRunsOwn)
{
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    if (access("/usr/bin/setsid", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/setsid is not installed: no run without a terminal";
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    Descriptor master(terminal);
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    const std::string slave = ptsname(master.get());
    const std::string image = write_png({.with_text = true});
    ScratchDirectory scratch;
    write_file(scratch / "big.png", image);
    KavrelRun run(scratch.path(), "big.png",
                  {.output_to_pipe = true,
                   .prefix = {TIMEOUT, "20", STRACE, "-f", "-qq", "-o", "/dev/null", "-E",
                              "ASAN_OPTIONS=detect_leaks=0", "-P", "big.png", "-P", slave, "-e",
                              "inject=newfstatat,statx:delay_exit=1500000:when=1", "-e",
                              "inject=close:delay_enter=2000000", "/usr/bin/setsid"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::create_symlink(slave, scratch / "link");
    fs::rename(scratch / "link", scratch / "big.png");
    bool taken = false;
    std::string output;
    for (;;) {
        pid_t session = 0;
        taken = taken || ioctl(master.get(), TIOCGSID, &session) == 0;
        pollfd readable = {.fd = run.output(), .events = POLLIN, .revents = 0};
        if (poll(&readable, 1, 10) == 0)
            continue;
        char buffer[4096];
        ssize_t got = read(run.output(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    int status = run.wait();
    EXPECT_FALSE(taken) << "the terminal became the run's controlling terminal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(output, "Reading file big.png\nFile Copying Error!\n");
    EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"big.png"});
}

// A signal that comes as the rewrite in place reserves room for the longer
// result waits until the file is wholly rewritten, then ends the run.
TEST(KavrelChanges, SignalAtTheReservationWaitsForTheWholeRewrite)
{
    const std::vector<std::string> signalled = under_strace("fallocate:signal=SIGTERM");
    if (signalled.empty())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.with_text = true});
    ScratchDirectory scratch;
    make_file(scratch.path(), ROADS[1], image);
    std::vector<std::string> command = signalled;
    command.insert(command.end(), {KAVREL, "big.png"});
    ProcessResult result = run_program(command, in(scratch.path()));
    EXPECT_EQ(result.status, 128 + SIGTERM);
    for (const std::string& name : ROADS[1].names)
        EXPECT_TRUE(same_bytes(read_file(scratch / name), scrambled_form(image))) << name;
    EXPECT_EQ(directory_entries(scratch.path()), ROADS[1].names);
}

// Another program saves the file after the pass, while the result is being
// synced before it takes the file's place: its save must win on both roads.
TEST(KavrelChanges, AnotherProgramSavingTheFileDuringTheSyncWins)
{
    const std::vector<std::string> delayed = under_strace("fsync:delay_enter=1500000:when=1");
    if (delayed.empty())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.with_text = true});
    const std::string saved = write_png({.width = 20, .height = 10, .seed = 4});
    for (const Road& road : ROADS) {
        SCOPED_TRACE(road.name);
        ScratchDirectory scratch;
        const fs::path work = scratch / "work";
        fs::create_directory(work);
        make_file(work, road, image);
        write_file(scratch / "saved.png", saved);
        std::vector<std::string> prefix = {TIMEOUT, "20"};
        prefix.insert(prefix.end(), delayed.begin(), delayed.end());
        KavrelRun run(work, "big.png", {.output_to_pipe = true, .prefix = prefix});
        ASSERT_TRUE(run.wait_for("Chunk: IEND", 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(
            run_program({"/bin/dd", "if=../saved.png", "of=big.png", "conv=notrunc", "status=none"},
                        in(work))
                .status,
            0);
        EXPECT_TRUE(run.read_to_end().ends_with("File Copying Error!\n"));
        int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        const std::string expected = saved + image.substr(saved.size());
        for (const std::string& name : road.names)
            EXPECT_TRUE(same_bytes(read_file(work / name), expected)) << name;
        EXPECT_EQ(directory_entries(work), road.names);
    }
}

// The folder is moved during the run, and another file made under its old
// path with the name of the temporary file: the run goes on in the folder
// where the file now is, and leaves the other file alone, whether it ends
// or a signal ends it.
TEST(KavrelChanges, FolderMovedDuringARun)
{
    const std::string image = image_of_many_chunks(8 * 1024, 256);
    for (int signal_number : {0, SIGTERM}) {
        SCOPED_TRACE(signal_number == 0 ? "the run ends" : "SIGTERM ends the run");
        ScratchDirectory scratch;
        const fs::path old_path = scratch / "folder";
        const fs::path moved = scratch / "moved";
        fs::create_directory(old_path);
        write_file(old_path / "big.png", image);
        KavrelRun run(old_path, "big.png", true);
        ASSERT_TRUE(run.wait_for("Chunk:", 5));
        // The temporary file's name, or where it has none (made without one),
        // a name it could be given.
        std::vector<std::string> entries = directory_entries(old_path);
        ASSERT_LE(entries.size(), 2u);
        const std::string temp_name = entries.size() == 1       ? "kavrel.tmp.AbCdEf"
                                      : entries[0] == "big.png" ? entries[1]
                                                                : entries[0];
        fs::rename(old_path, moved);
        fs::create_directory(old_path);
        write_file(old_path / temp_name, "another program's file");
        if (signal_number != 0)
            run.send(signal_number);
        run.read_to_end();
        int status = run.wait();
        if (signal_number == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(same_bytes(read_file(moved / "big.png"),
                                   scrambled_form(image, unchecked_marker())));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
            EXPECT_TRUE(same_bytes(read_file(moved / "big.png"), image));
        }
        EXPECT_EQ(directory_entries(moved), std::vector<std::string>{"big.png"});
        const bool left_alone = fs::exists(old_path / temp_name);
        EXPECT_TRUE(left_alone) << "another program's file was removed";
        if (left_alone) {
            EXPECT_EQ(read_file(old_path / temp_name), "another program's file");
        }
    }
}

// Every sync fails, as on a disk that lost the data: nothing is replaced.
TEST(KavrelChanges, FailingSyncLeavesTheFileAsItWas)
{
    // strace fails them: the tools are linked statically, past the reach of a preloaded library.
    const std::vector<std::string> failing = under_strace("fsync,fdatasync:error=EIO");
    if (failing.empty())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.with_text = true});
    for (const Road& road : ROADS) {
        SCOPED_TRACE(road.name);
        ScratchDirectory scratch;
        make_file(scratch.path(), road, image);
        std::vector<std::string> command = failing;
        command.insert(command.end(), {KAVREL, "big.png"});
        ProcessResult result = run_program(command, in(scratch.path()));
        EXPECT_EQ(result.status, 255);
        EXPECT_TRUE(result.output.ends_with("Temp File writing Error!\n")) << result.output;
        for (const std::string& name : road.names)
            EXPECT_TRUE(same_bytes(read_file(scratch / name), image)) << name;
        EXPECT_EQ(directory_entries(scratch.path()), road.names);
    }
}

// ---------------------------------------------------------------------------

// Sets fs.protected_symlinks for its lifetime, then puts the old value back.
class ProtectedSymlinks {
public:
    explicit ProtectedSymlinks(const std::string& value)
    {
        std::FILE* file = std::fopen(SETTING, "r+");
        if (file == nullptr)
            return;
        char old[16] = {};
        if (std::fgets(old, sizeof old, file) != nullptr && std::fseek(file, 0, SEEK_SET) == 0 &&
            std::fputs(value.c_str(), file) >= 0) {
            old_ = old;
        }
        set_ = std::fclose(file) == 0 && !old_.empty();
    }
    ~ProtectedSymlinks()
    {
        if (set_)
            write_file(SETTING, old_);
    }
    ProtectedSymlinks(const ProtectedSymlinks&) = delete;
    ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;

    bool set() const { return set_; }

private:
    static constexpr const char* SETTING = "/proc/sys/fs/protected_symlinks";
    std::string old_;
    bool set_ = false;
};

// A link that another user planted in a sticky, world-writable directory
// (/tmp) leads to the victim's own file: the kernel refuses to follow it for
// the victim, and kavrel must not go round that refusal. The victim's own link
// there is followed.
TEST(KavrelLinks, PlantedLinkInAStickyDirectoryIsNotFollowed)
{
    if (!running_as_root())
        GTEST_SKIP() << "setting fs.protected_symlinks and running other users needs root";
    ProtectedSymlinks protection("1");
    if (!protection.set())
        GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    constexpr uid_t VICTIM = MEMBER;
    constexpr uid_t PLANTER = UNNAMED;
    const std::string image = write_png({.with_text = true});
    ScratchDirectory scratch;
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    const fs::path home = scratch / "home";
    const fs::path shared = scratch / "shared";
    fs::create_directory(home);
    fs::create_directory(shared);
    ASSERT_EQ(chown(home.c_str(), VICTIM, VICTIM), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(home / "pic.png", image);
    ASSERT_EQ(chown((home / "pic.png").c_str(), VICTIM, VICTIM), 0);
    for (const auto& [name, owner] : {std::pair{"upload.png", PLANTER}, {"mine.png", VICTIM}}) {
        fs::create_symlink("../home/pic.png", shared / name);
        ASSERT_EQ(lchown((shared / name).c_str(), owner, owner), 0);
    }

    std::vector<std::string> command = as_user(VICTIM, VICTIM);
    command.insert(command.end(), {KAVREL, "shared/upload.png"});
    ProcessResult planted = run_program(command, in(scratch.path()));
    EXPECT_EQ(planted.output, "Reading file shared/upload.png\nFile Error!\n");
    EXPECT_EQ(planted.status, 255);
    EXPECT_TRUE(same_bytes(read_file(home / "pic.png"), image));

    command.back() = "shared/mine.png";
    ProcessResult own = run_program(command, in(scratch.path()));
    EXPECT_EQ(own.status, 0) << own.output;
    EXPECT_TRUE(same_bytes(read_file(home / "pic.png"), scrambled_form(image)));
    EXPECT_EQ(directory_entries(home), std::vector<std::string>{"pic.png"});
    EXPECT_EQ(directory_entries(shared), (std::vector<std::string>{"mine.png", "upload.png"}));
    EXPECT_EQ(fs::read_symlink(shared / "upload.png"), "../home/pic.png");
}

// ---------------------------------------------------------------------------

// What the user sees of a file's access and attributes: its ACL as getfacl
// prints it and every extended attribute as getfattr dumps it.
std::string attributes_of(const fs::path& file)
{
    ProcessResult acl = run_program({GETFACL, "--absolute-names", "--numeric", file.string()});
    ProcessResult dump = run_program(
        {GETFATTR, "--absolute-names", "--dump", "--match=-", "--encoding=hex", file.string()});
    EXPECT_EQ(acl.status, 0) << acl.errors;
    EXPECT_EQ(dump.status, 0) << dump.errors;
    return acl.output + dump.output;
}

void run_checked(const std::vector<std::string>& command)
{
    ProcessResult result = run_program(command);
    ASSERT_EQ(result.status, 0) << testing::PrintToString(command) << ": " << result.errors;
}

// Whether `uid`, in no group but its own, may open `file` for reading.
bool may_read(uid_t uid, const fs::path& file)
{
    std::vector<std::string> command = as_user(uid, uid);
    command.insert(command.end(), {"/bin/cat", file.string()});
    return run_program(command).status == 0;
}

// The shared directory of group GROUP, set-group-ID as such directories are,
// where users other than root run kavrel. Empty after a GTEST_SKIP.
class SharedDirectory {
public:
    SharedDirectory()
    {
        if (!running_as_root()) {
            reason_ = "other users' files need root";
            return;
        }
        for (const std::string& tool : {SETFACL, GETFACL, SETFATTR, GETFATTR}) {
            if (access(tool.c_str(), X_OK) != 0) {
                reason_ = tool + " is missing (Debian packages acl and attr)";
                return;
            }
        }
        fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
        fs::create_directory(path());
        if (chown(path().c_str(), 0, GROUP) != 0 || chmod(path().c_str(), 02775) != 0) {
            reason_ = "cannot make the shared directory";
            return;
        }
        write_file(scratch_ / "probe", "");
        if (run_program({SETFACL, "-m", "u:2005:r", (scratch_ / "probe").string()}).status != 0 ||
            run_program({SETFATTR, "-n", "user.probe", "-v", "1", (scratch_ / "probe").string()})
                    .status != 0)
            reason_ = "this file system keeps no ACLs or user attributes";
    }

    // Why the tests cannot run here; empty when they can.
    const std::string& reason() const { return reason_; }
    fs::path path() const { return scratch_ / "shared"; }

private:
    ScratchDirectory scratch_;
    std::string reason_;
};

// The result must carry exactly the file's ACL and extended attributes: by
// rename where the runner can give them to the new file (root, the owner),
// in place where it cannot (a user whom only the ACL lets write).
TEST(KavrelAttributes, AclAndExtendedAttributesAreKeptExactly)
{
    const struct {
        const char* name;
        std::vector<std::string> runner;  // empty: root
        bool replaced;                    // by rename, so a new inode
    } cases[] = {
        {"root", {}, true},
        {"the owner", as_user(OWNER, OWNER, {GROUP}), true},
        {"a user the ACL lets write", as_user(NAMED, NAMED, {GROUP}), false},
    };
    const std::string image = write_png({.with_text = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedDirectory shared;
        if (!shared.reason().empty())
            GTEST_SKIP() << shared.reason();
        const fs::path file = shared.path() / "pic.png";
        write_file(file, image);
        ASSERT_EQ(chown(file.c_str(), OWNER, GROUP), 0);
        // The group bits hold the ACL's mask: a plain copy of the mode would
        // give the group rw and take user 2005's access away.
        run_checked({SETFACL, "-m", "g::---,u:2005:rw-,m::rw-,o::r--", file.string()});
        run_checked({SETFATTR, "-n", "user.comment", "-v", "kept", file.string()});
        run_checked({SETFATTR, "-n", "user.empty", file.string()});
        const std::string attributes = attributes_of(file);
        const struct stat before = status_of(file);

        std::vector<std::string> command = c.runner;
        command.insert(command.end(), {KAVREL, "pic.png"});
        ProcessResult result = run_program(command, in(shared.path()));
        EXPECT_EQ(result.status, 0) << result.output;
        const struct stat after = status_of(file);
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        EXPECT_EQ(after.st_uid, OWNER);
        EXPECT_EQ(after.st_gid, GROUP);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(attributes_of(file), attributes);
        EXPECT_TRUE(same_bytes(read_file(file), scrambled_form(image)));
        EXPECT_EQ(directory_entries(shared.path()), std::vector<std::string>{"pic.png"});
    }
}

// A directory's default ACL would give user 2005 every new file in it,
// kavrel's temporary file included: neither during the run nor after it may
// 2005 read a file that its own access never let it read.
TEST(KavrelAttributes, DefaultAclOfTheDirectoryNeverReachesTheFile)
{
    const std::string image = image_of_many_chunks(8 * 1024, 64);
    for (bool own_acl : {false, true}) {
        SCOPED_TRACE(own_acl ? "the file has an ACL of its own" : "the file has no ACL");
        SharedDirectory shared;
        if (!shared.reason().empty())
            GTEST_SKIP() << shared.reason();
        run_checked({SETFACL, "-d", "-m", "u:2005:rw-", shared.path().string()});
        const fs::path file = shared.path() / "pic.png";
        write_file(file, image);
        ASSERT_EQ(chown(file.c_str(), OWNER, GROUP), 0);
        run_checked({SETFACL, "-b", file.string()});
        if (own_acl)
            run_checked({SETFACL, "-m", "u:2006:r--", file.string()});
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        const std::string attributes = attributes_of(file);
        ASSERT_FALSE(may_read(NAMED, file));

        KavrelRun run(shared.path(), "pic.png",
                      {.output_to_pipe = true, .prefix = as_user(OWNER, OWNER, {GROUP})});
        ASSERT_TRUE(run.wait_for("Chunk:", 5));
        // A temporary file made without a name cannot be opened by anyone else.
        for (const std::string& name : directory_entries(shared.path())) {
            if (name != "pic.png") {
                EXPECT_FALSE(may_read(NAMED, shared.path() / name)) << name;
            }
        }
        run.read_to_end();
        int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        EXPECT_EQ(attributes_of(file), attributes);
        EXPECT_EQ(status_of(file).st_mode & 07777, 0640u);
        EXPECT_FALSE(may_read(NAMED, file));
        EXPECT_EQ(may_read(UNNAMED, file), own_acl);
        EXPECT_TRUE(same_bytes(read_file(file), scrambled_form(image, unchecked_marker())));
    }
}

// Another member of the group runs kavrel on the owner's group-writable file:
// it must stay the owner's, in the owner's group, and writable by the owner.
TEST(KavrelAttributes, AnotherUsersFileStaysTheirs)
{
    const std::string image = write_png({.with_text = true});
    for (bool set_group_id : {true, false}) {
        SCOPED_TRACE(set_group_id ? "a set-group-ID directory" : "a plain group directory");
        SharedDirectory shared;
        if (!shared.reason().empty())
            GTEST_SKIP() << shared.reason();
        if (!set_group_id) {
            ASSERT_EQ(chmod(shared.path().c_str(), 0775), 0);
        }
        const fs::path file = shared.path() / "pic.png";
        write_file(file, image);
        ASSERT_EQ(chown(file.c_str(), OWNER, GROUP), 0);
        ASSERT_EQ(chmod(file.c_str(), 0664), 0);
        const struct stat before = status_of(file);

        std::vector<std::string> command = as_user(MEMBER, MEMBER, {GROUP});
        command.insert(command.end(), {KAVREL, "pic.png"});
        ProcessResult result = run_program(command, in(shared.path()));
        EXPECT_EQ(result.status, 0) << result.output;
        const struct stat after = status_of(file);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, OWNER);
        EXPECT_EQ(after.st_gid, GROUP);
        EXPECT_EQ(after.st_mode & 07777, 0664u);
        EXPECT_TRUE(same_bytes(read_file(file), scrambled_form(image)));

        // The owner can still write it: their own run restores it.
        command = as_user(OWNER, OWNER, {GROUP});
        command.insert(command.end(), {KAVREL, "pic.png"});
        result = run_program(command, in(shared.path()));
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(same_bytes(read_file(file), image));
        EXPECT_EQ(directory_entries(shared.path()), std::vector<std::string>{"pic.png"});
    }
}

// ---------------------------------------------------------------------------

// An image of 20 MiB: large enough that the run starts the write-back of its
// result during the pass and syncs it in the background beside the pass.
std::string image_with_background_syncs()
{
    return image_of_many_chunks(320, std::size_t{64} * 1024);
}

// The words that run a command under strace -ff, which writes the system calls
// in `calls` of each thread, and the execve that starts it, in order, to a
// file of its own in `traces`, with
// the tamperings `injections` (values of -e inject=) and the settings
// `environment` ("NAME=value") for the command alone.
// Each call is written after the time it began (-ttt), so that the calls of
// all threads can be put in one order.
std::vector<std::string> traced(const fs::path& traces, const std::string& calls,
                                const std::vector<std::string>& injections = {},
                                const std::vector<std::string>& environment = {})
{
    std::vector<std::string> command = {STRACE, "-ff",
                                        "-qq",  "-ttt",
                                        "-o",   (traces / "trace").string(),
                                        "-e",   "trace=execve," + calls};
    for (const std::string& injection : injections)
        command.insert(command.end(), {"-e", "inject=" + injection});
    // No leak check in a sanitized build, which cannot make it under ptrace.
    command.insert(command.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
    for (const std::string& setting : environment)
        command.insert(command.end(), {"-E", setting});
    return command;
}

// The calls of one trace, one a line, each with the time it began.
std::vector<std::pair<std::string, std::string>> timed_calls(const fs::path& trace)
{
    std::vector<std::pair<std::string, std::string>> calls;
    const std::string text = read_file(trace);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        const std::size_t space = line.find(' ');
        calls.emplace_back(line.substr(0, space), line.substr(space + 1));
        at = end + 1;
    }
    return calls;
}

// The traced program's process ID: that of its first thread, whose trace
// ("trace.ID") begins with its execve. Not the lowest ID: on a busy machine
// the IDs wrap around (at 32768 by default), and a later thread may get a
// lower one. 0 while there is no such trace yet.
pid_t traced_process(const fs::path& traces)
{
    for (const std::string& name : directory_entries(traces)) {
        const auto calls = timed_calls(traces / name);
        if (!calls.empty() && calls.front().second.rfind("execve(", 0) == 0)
            return std::stoi(name.substr(name.find('.') + 1));
    }
    return 0;
}

// The system calls of the traced program's first thread, one a line.
std::vector<std::string> first_thread_calls(const fs::path& traces)
{
    const auto timed = timed_calls(traces / ("trace." + std::to_string(traced_process(traces))));
    std::vector<std::string> calls;
    calls.reserve(timed.size());
    for (const auto& [time, call] : timed)
        calls.push_back(call);
    return calls;
}

// The system calls of every thread, in the order they began. strace writes
// the times with the same number of decimals, so text orders them.
std::vector<std::string> every_thread_calls(const fs::path& traces)
{
    std::vector<std::pair<std::string, std::string>> all;
    for (const std::string& name : directory_entries(traces)) {
        const auto calls = timed_calls(traces / name);
        all.insert(all.end(), calls.begin(), calls.end());
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> calls;
    calls.reserve(all.size());
    for (const auto& [time, call] : all)
        calls.push_back(call);
    return calls;
}

// Where the first call from `from` on begins with `start` and holds `part`;
// calls.size() when none does.
std::size_t first_call(const std::vector<std::string>& calls, const std::string& start,
                       const std::string& part = "", std::size_t from = 0)
{
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i].rfind(start, 0) == 0 && calls[i].find(part) != std::string::npos)
            return i;
    }
    return calls.size();
}

// Where the last call begins with `start`; calls.size() when none does.
std::size_t last_call(const std::vector<std::string>& calls, const std::string& start)
{
    for (std::size_t i = calls.size(); i > 0; --i) {
        if (calls[i - 1].rfind(start, 0) == 0)
            return i - 1;
    }
    return calls.size();
}

// The descriptor that the call returned.
std::string returned(const std::string& call)
{
    return call.substr(call.rfind(" = ") + 3);
}

// What makes the result durable happens in its order, whatever the pass did
// in the background: the temporary file, written to its end, is synced by the
// run itself; then it takes the file's place and the directory is synced, or
// the file is rewritten in place and synced.
TEST(KavrelSync, ResultIsSyncedBeforeItTakesThePlaceOfTheFile)
{
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = image_with_background_syncs();
    for (const Road& road : ROADS) {
        SCOPED_TRACE(road.name);
        ScratchDirectory scratch, traces;
        make_file(scratch.path(), road, image);
        std::vector<std::string> command =
            traced(traces.path(), "openat,write,pwrite64,sync_file_range,fsync,fdatasync,linkat,"
                                  "rename,renameat,renameat2,ftruncate");
        command.insert(command.end(), {KAVREL, "big.png"});
        ProcessResult result = run_program(command, in(scratch.path()));
        ASSERT_EQ(result.status, 0) << result.errors;
        for (const std::string& name : road.names)
            EXPECT_TRUE(
                same_bytes(read_file(scratch / name), scrambled_form(image, unchecked_marker())))
                << name;

        const std::vector<std::string> calls = first_thread_calls(traces.path());
        // Named from the start, or made without a name where the result is
        // to be renamed and the file system can.
        std::size_t created = first_call(calls, "openat(", "kavrel.tmp.");
        if (created == calls.size())
            created = first_call(calls, "openat(", "O_TMPFILE");
        ASSERT_LT(created, calls.size());
        const std::string temp = returned(calls[created]);
        const std::size_t last_write = last_call(calls, "write(" + temp + ", ");
        // The write-back began during the pass.
        EXPECT_LT(first_call(calls, "sync_file_range(" + temp + ", "), last_write);
        const std::size_t synced = first_call(calls, "fsync(" + temp + ")", " = 0", last_write);
        ASSERT_LT(synced, calls.size())
            << "the temporary file is never synced after its last write";
        const std::size_t renamed = first_call(calls, "rename", "kavrel.tmp.");
        if (road.names.size() == 1) {
            ASSERT_LT(renamed, calls.size());
            EXPECT_LT(synced, renamed);
            // One made without a name gets one only once it is synced.
            const std::size_t named = first_call(calls, "linkat(", "kavrel.tmp.");
            if (named < calls.size()) {
                EXPECT_LT(synced, named);
            }
            // The folder, held open from the start, and synced after the
            // rename, on a thread of its own so that the next file need not wait.
            const std::size_t opened = first_call(calls, "openat(", "O_DIRECTORY");
            ASSERT_LT(opened, created) << "the folder is not held open";
            const std::vector<std::string> every = every_thread_calls(traces.path());
            const std::size_t renamed_then = first_call(every, "rename", "kavrel.tmp.");
            EXPECT_LT(
                first_call(every, "fsync(" + returned(calls[opened]) + ")", " = 0", renamed_then),
                every.size())
                << "the folder is never synced after the rename";
        } else {
            EXPECT_EQ(renamed, calls.size());
            // A file with other names is opened for writing from the start.
            const std::size_t opened = first_call(calls, "openat(", "big.png\", O_RDWR");
            ASSERT_LT(opened, calls.size());
            const std::string target = returned(calls[opened]);
            const std::size_t first_rewrite = first_call(calls, "pwrite64(" + target + ", ");
            EXPECT_LT(synced, first_rewrite);
            const std::size_t cut = first_call(calls, "ftruncate(" + target + ", ", "",
                                               last_call(calls, "pwrite64(" + target + ", "));
            ASSERT_LT(cut, calls.size());
            EXPECT_LT(first_call(calls, "fsync(" + target + ")", " = 0", cut), calls.size())
                << "the rewritten file is never synced at the end";
        }
    }
}

// Where the rewrite in place needs a copy of the original (here: no lease,
// since the test holds the file open), the copy and the folder that names it
// are synced before the first byte of the file is rewritten; when the
// rewrite fails (strace fails its second write with ENOSPC), the original is
// put back and synced before the copy is removed.
TEST(KavrelSync, CopyOfTheOriginalIsSyncedBeforeTheRewriteAndUntilItIsPutBack)
{
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.width = 300, .height = 300});
    ASSERT_GT(image.size(), std::size_t{128} * 1024);
    ScratchDirectory scratch, traces;
    make_file(scratch.path(), ROADS[1], image);
    Descriptor editor(open((scratch / "big.png").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(editor.get(), 0);
    std::vector<std::string> command =
        traced(traces.path(), "openat,pwrite64,copy_file_range,ftruncate,fsync,unlinkat",
               {"pwrite64:error=ENOSPC:when=2"});
    command.insert(command.end(), {KAVREL, "big.png"});
    ProcessResult result = run_program(command, in(scratch.path()));
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(result.output.ends_with("Chunk: IEND Lenght: 0\nFile Copying Error!\n"))
        << result.output;
    for (const std::string& name : ROADS[1].names)
        EXPECT_TRUE(same_bytes(read_file(scratch / name), image)) << name;
    EXPECT_EQ(directory_entries(scratch.path()), ROADS[1].names);

    const std::vector<std::string> calls = first_thread_calls(traces.path());
    const std::string target = returned(calls[first_call(calls, "openat(", "big.png\", O_RDWR")]);
    const std::size_t folder_opened = first_call(calls, "openat(", "O_DIRECTORY");
    ASSERT_LT(folder_opened, calls.size());
    const std::string folder = returned(calls[folder_opened]);
    // After the temporary file, which a file with other names has from the start.
    const std::size_t temp_made = first_call(calls, "openat(" + folder + ", \"kavrel.tmp.");
    ASSERT_LT(temp_made, calls.size()) << "no temporary file";
    const std::size_t copy_made =
        first_call(calls, "openat(" + folder + ", \"kavrel.tmp.", "", temp_made + 1);
    ASSERT_LT(copy_made, calls.size()) << "no copy of the original";
    const std::string copy = returned(calls[copy_made]);
    const std::string copy_name = calls[copy_made].substr(calls[copy_made].find('"'), 19);
    const std::size_t first_rewrite = first_call(calls, "pwrite64(" + target + ", ");
    ASSERT_LT(first_rewrite, calls.size());
    EXPECT_LT(first_call(calls, "fsync(" + copy + ")", " = 0", copy_made), first_rewrite)
        << "the copy is not synced before the rewrite";
    EXPECT_LT(first_call(calls, "fsync(" + folder + ")", " = 0", copy_made), first_rewrite)
        << "the folder is not synced before the rewrite";
    const std::size_t put_back =
        first_call(calls, "copy_file_range(" + copy + ", ", "", first_rewrite);
    ASSERT_LT(put_back, calls.size()) << "the original is not put back";
    const std::size_t removed =
        first_call(calls, "unlinkat(" + folder + ", " + copy_name, "", put_back);
    ASSERT_LT(removed, calls.size()) << "the copy is not removed";
    EXPECT_LT(first_call(calls, "fsync(" + target + ")", " = 0", put_back), removed)
        << "the original put back is not synced before its copy is removed";
}

// Another program may take the name of the temporary file first: the run
// tries another. strace fails the run's first try with EEXIST, at the place
// in its calls that a run without the failure shows: the creation of the
// file by that name, or, for one made without a name, the link that names it
// before it takes the file's place.
TEST(KavrelSync, TakenTemporaryNameIsTriedAgain)
{
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = write_png({.with_text = true});
    // The call that names the temporary file, and the how-manieth of the
    // calls of its kind each try is.
    struct Tries {
        std::string call;
        std::vector<std::size_t> places;
    };
    auto tries_of = [](const std::vector<std::string>& calls) {
        Tries tries;
        std::size_t openat = 0;
        std::size_t linkat = 0;
        for (const std::string& call : calls) {
            const bool opens = call.rfind("openat(", 0) == 0;
            const bool links = call.rfind("linkat(", 0) == 0;
            openat += opens ? 1 : 0;
            linkat += links ? 1 : 0;
            if ((opens || links) && call.find("kavrel.tmp.") != std::string::npos) {
                tries.call = opens ? "openat" : "linkat";
                tries.places.push_back(opens ? openat : linkat);
            }
        }
        return tries;
    };
    Tries first;
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "the first name taken" : "every name free");
        ScratchDirectory scratch, traces;
        write_file(scratch / "pic.png", image);
        std::vector<std::string> injections;
        if (taken)
            injections.push_back(first.call +
                                 ":error=EEXIST:when=" + std::to_string(first.places[0]));
        std::vector<std::string> command = traced(traces.path(), "openat,linkat", injections);
        command.insert(command.end(), {KAVREL, "pic.png"});
        ProcessResult result = run_program(command, in(scratch.path()));
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled_form(image)));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
        const Tries tries = tries_of(first_thread_calls(traces.path()));
        ASSERT_EQ(tries.places.size(), taken ? 2u : 1u);
        first = tries;
    }
}

// A signal sent while the rewrite in place is halfway, with syncs running
// beside it, still waits until the file is wholly rewritten: those syncs take
// no signal for the run. strace holds the rewrite just after its first 16 MiB,
// where the first background sync of the rewrite has begun, and every sync
// waits two seconds, able to take a signal meanwhile.
TEST(KavrelSync, SignalHalfwayThroughTheRewriteWaitsBesideTheSyncs)
{
    if (!strace_works())
        GTEST_SKIP() << STRACE << " cannot trace here";
    const std::string image = image_with_background_syncs();
    const std::string result = scrambled_form(image, unchecked_marker());
    constexpr std::size_t HALFWAY = std::size_t{16} * 1024 * 1024;
    const std::string before_halfway = result.substr(HALFWAY - 16, 16);
    ASSERT_NE(image.substr(HALFWAY - 16, 16), before_halfway);
    ScratchDirectory scratch, traces;
    make_file(scratch.path(), ROADS[1], image);
    // Open before the run starts, so that its rewrite never waits for this open (a lease).
    Descriptor file(open((scratch / "big.png").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    KavrelRun run(scratch.path(), "big.png",
                  {.prefix = traced(traces.path(), "pwrite64",
                                    {"pwrite64:delay_enter=300000:when=257..262",
                                     "fdatasync:delay_enter=2000000"})});
    ASSERT_TRUE(run.started());
    bool halfway = false;
    for (int wait = 0; wait < 4000 && !halfway; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string bytes(16, '\0');
        halfway = pread(file.get(), bytes.data(), bytes.size(), HALFWAY - 16) == 16 &&
                  bytes == before_halfway;
    }
    ASSERT_TRUE(halfway) << "the rewrite never reached its 16th MiB";
    ASSERT_EQ(kill(traced_process(traces.path()), SIGINT), 0);
    int status = run.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    for (const std::string& name : ROADS[1].names)
        EXPECT_TRUE(same_bytes(read_file(scratch / name), result)) << name;
    EXPECT_EQ(directory_entries(scratch.path()), ROADS[1].names);
}

}  // namespace
