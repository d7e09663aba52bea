// Where kavrel works: the folder of the file, wherever it is named from,
// through links, with its owner, mode and other names kept.
#include "tests/kavrel_fixture.h"
#include "tests/kavrel_runs.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------

TEST(KavrelPlaces, ExistingKavrelTmpIsNeverTouched)
{
    const std::string image = write_png({});
    // Both rounds put something under the fixed name kavrel.tmp beforehand. A run that opened that
    // name for writing would truncate the user's file in the first round, and would follow the
    // link and overwrite the victim in the second.
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "kavrel.tmp is a symbolic link" : "kavrel.tmp is a file");
        ScratchDirectory scratch;
        fs::create_directory(scratch / "elsewhere");
        write_file(scratch / "elsewhere" / "victim", "someone's data");
        if (as_link)
            fs::create_symlink("elsewhere/victim", scratch / "kavrel.tmp");
        else
            write_file(scratch / "kavrel.tmp", "the user's own file");
        write_file(scratch / "pic.png", image);
        ProcessResult result = run_kavrel({"pic.png"}, scratch.path());
        EXPECT_EQ(result.status, 0);
        // The marker sits at offset 33 because the 8-byte signature and the 25-byte IHDR chunk (4
        // length, 4 type, 13 data, 4 CRC) come first. It is 16 bytes long: 4 length, 4 type, 4
        // data, 4 CRC.
        EXPECT_EQ(read_file(scratch / "pic.png").substr(33, 16), MARKER);
        // The exact list catches both a kavrel.tmp that was removed and a temporary file under
        // another name left behind.
        EXPECT_EQ(directory_entries(scratch.path()),
                  (std::vector<std::string>{"elsewhere", "kavrel.tmp", "pic.png"}));
        EXPECT_TRUE(same_bytes(read_file(scratch / "elsewhere" / "victim"), "someone's data"));
        if (as_link) {
            // read_symlink gives the text of the link without following it, so this shows the link
            // itself is unchanged, while the check above covers the file it leads to.
            EXPECT_EQ(fs::read_symlink(scratch / "kavrel.tmp"), "elsewhere/victim");
        } else {
            EXPECT_TRUE(same_bytes(read_file(scratch / "kavrel.tmp"), "the user's own file"));
        }
    }
}

// Whatever the road, the run works in the folder of the file and leaves
// nothing there or in the working folder: its temporary file renamed or
// removed, the copy of the original (made where another program holds the
// file open and no lease can be had) removed, all by the folder held open.
TEST(KavrelPlaces, FileInAnotherDirectoryIsReplacedThere)
{
    const std::string image = write_png({.with_text = true});
    const struct {
        const char* name;
        std::string bytes;
        bool hard_linked;
        bool held_open;  // by the test, as an editor would
        int status;
    } cases[] = {
        {"replaced by rename", image, false, false, 0},
        {"not a PNG file: the temporary file removed", "notes", false, false, 255},
        {"rewritten in place", image, true, false, 0},
        {"rewritten in place beside a copy of the original", image, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        fs::create_directory(scratch / "work");
        fs::create_directory(scratch / "images");
        write_file(scratch / "images" / "pic.png", c.bytes);
        std::vector<std::string> names = {"pic.png"};
        // A rename would move only one name to the new file and leave the other on the old data,
        // so a second name forces the road that rewrites in place.
        if (c.hard_linked) {
            fs::create_hard_link(scratch / "images" / "pic.png", scratch / "images" / "same.png");
            names.push_back("same.png");
        }
        // Opened before the run and held until the end of the round, so the file is in use for as
        // long as kavrel works. O_CLOEXEC keeps the descriptor out of the child, which must meet
        // it as another process's. In the other cases -1 stands for no descriptor.
        Descriptor reader(c.held_open
                              ? open((scratch / "images" / "pic.png").c_str(), O_RDONLY | O_CLOEXEC)
                              : -1);
        // The working folder is a sibling of the image's folder, so the two listings below tell in
        // which of them a forgotten temporary file landed.
        ProcessResult result = run_kavrel({"../images/pic.png"}, scratch / "work");
        EXPECT_EQ(result.status, c.status) << result.output;
        // The name is printed as it was given, not resolved, and this holds for the refused file
        // too. The whole output is compared only where the run succeeds.
        EXPECT_TRUE(result.output.starts_with("Reading file ../images/pic.png\n")) << result.output;
        if (c.status == 0) {
            EXPECT_EQ(result.output, "Reading file ../images/pic.png\n" + progress_of(image));
            EXPECT_EQ(read_file(scratch / "images" / "pic.png").substr(33, 16), MARKER);
        }
        EXPECT_TRUE(directory_entries(scratch / "work").empty());
        EXPECT_EQ(directory_entries(scratch / "images"), names);
    }
}

// A file in the root folder ("/" inside a chroot): its folder is "/", and the
// temporary file "/kavrel.tmp.*", on both roads.
TEST(KavrelPlaces, FileInTheRootFolder)
{
    if (!running_as_root())
        GTEST_SKIP() << "chroot needs root";
    const std::string image = write_png({.with_text = true});
    for (bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "two names: rewritten in place"
                                 : "one name: replaced by rename");
        ScratchDirectory scratch;
        // Inside the chroot nothing outside the scratch folder can be reached, so the program has
        // to be copied in. It stays there and therefore appears in the expected names.
        fs::copy_file(KAVREL, scratch / "kavrel");
        write_file(scratch / "pic.png", image);
        if (hard_linked)
            fs::create_hard_link(scratch / "pic.png", scratch / "same.png");
        // A trial run that touches no file. A program that needs shared libraries cannot start
        // here, since the chroot holds none, and that must count as a skip and not as a failure of
        // the case.
        if (run_program({"/usr/sbin/chroot", scratch.path().string(), "/kavrel", "-v"}).status != 0)
            GTEST_SKIP() << "kavrel does not run alone in a chroot: not linked statically here";
        ProcessResult result =
            run_program({"/usr/sbin/chroot", scratch.path().string(), "/kavrel", "/pic.png"});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(read_file(scratch / "pic.png").substr(33, 16), MARKER);
        std::vector<std::string> names = {"kavrel", "pic.png"};
        if (hard_linked)
            names.push_back("same.png");
        EXPECT_EQ(directory_entries(scratch.path()), names);
    }
}

// Renaming the temporary file onto the name as given would turn link.png into a regular file and
// leave the real image unscrambled. The checks therefore look at the link, its text, the target's
// bytes and both folders.
TEST(KavrelPlaces, SymbolicLinkStaysAndItsTargetIsReplaced)
{
    ScratchDirectory scratch;
    fs::create_directory(scratch / "images");
    const std::string image = write_png({});
    write_file(scratch / "images" / "pic.png", image);
    fs::create_symlink("images/pic.png", scratch / "link.png");
    ProcessResult first = run_kavrel({"link.png"}, scratch.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(fs::is_symlink(scratch / "link.png"));
    EXPECT_EQ(fs::read_symlink(scratch / "link.png"), "images/pic.png");
    EXPECT_EQ(read_file(scratch / "images" / "pic.png").substr(33, 16), MARKER);
    EXPECT_EQ(directory_entries(scratch.path()), (std::vector<std::string>{"images", "link.png"}));
    EXPECT_EQ(directory_entries(scratch / "images"), std::vector<std::string>{"pic.png"});
    // The second run goes through the link again and must restore the target, which works only if
    // the link still leads to the scrambled file.
    EXPECT_EQ(run_kavrel({"link.png"}, scratch.path()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "images" / "pic.png"), image));
}

// Each run is given one name and the result is read through the other: scrambled by a.png,
// restored by b.png. Data written to a new file under one name would fail at the first comparison.
TEST(KavrelPlaces, HardLinkedFileIsRewrittenForEveryName)
{
    ScratchDirectory scratch;
    const std::string image = write_png({.color_type = 6, .idat_size = 200});
    write_file(scratch / "a.png", image);
    fs::create_hard_link(scratch / "a.png", scratch / "b.png");
    ProcessResult first = run_kavrel({"a.png"}, scratch.path());
    EXPECT_EQ(first.status, 0);
    const std::string scrambled = read_file(scratch / "b.png");
    EXPECT_EQ(scrambled.substr(33, 16), MARKER);
    EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), scrambled));
    // Equal bytes alone could come from two separate files; a count of 2 shows that both names
    // still belong to one.
    EXPECT_EQ(fs::hard_link_count(scratch / "a.png"), 2u);
    EXPECT_EQ(directory_entries(scratch.path()), (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_EQ(run_kavrel({"b.png"}, scratch.path()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), image));
}

// The set-user-ID, set-group-ID and sticky bits too: as root on another user's
// file, and as the owner, who belongs to the file's group.
TEST(KavrelPlaces, PermissionsAndOwnerAreKept)
{
    // The owner's own group number is 2001 and the file's group is 3000, so a newly created file
    // does not simply happen to have the right group.
    constexpr uid_t OWNER = 2001;
    constexpr gid_t GROUP = 3000;
    // The empty runner puts nothing in front of the command, so kavrel runs as whoever runs the
    // test.
    std::vector<std::vector<std::string>> runners = {{}};
    if (running_as_root())
        runners.push_back(as_user(OWNER, OWNER, {GROUP}));
    for (const std::vector<std::string>& runner : runners) {
        for (mode_t mode : {0640, 04755, 02755, 01644, 06750}) {
            // The trace shows the mode in decimal: 0640 appears as 416 and 04755 as 2541.
            SCOPED_TRACE((runner.empty() ? "as the test's user, mode " : "as the owner, mode ") +
                         std::to_string(mode));
            ScratchDirectory scratch;
            const fs::path file = scratch / "pic.png";
            write_file(file, write_png({}));
            if (running_as_root()) {
                // The folder must belong to the owner too, or the unprivileged run could not
                // create and rename a temporary file in it.
                ASSERT_EQ(chown(scratch.path().c_str(), OWNER, GROUP), 0);
                ASSERT_EQ(chown(file.c_str(), OWNER, GROUP), 0);
            }
            // The mode is set after the owner, because chown may clear the set-user-ID and
            // set-group-ID bits.
            ASSERT_EQ(chmod(file.c_str(), mode), 0);
            struct stat before = {};
            ASSERT_EQ(stat(file.c_str(), &before), 0);
            std::vector<std::string> command = runner;
            command.insert(command.end(), {KAVREL, "pic.png"});
            ProcessOptions options;
            options.working_directory = scratch.path();
            options.unset_environment = {"KAVREL_KEY"};
            EXPECT_EQ(run_program(command, options).status, 0);
            struct stat after = {};
            ASSERT_EQ(stat(file.c_str(), &after), 0);
            // Without this check the ones below could pass trivially, as a file rewritten in place
            // keeps its owner and mode by itself. The numbers cannot coincide, since the old file
            // still exists when its replacement is created.
            EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten
            // The mask drops the file type and keeps the nine permission bits with the
            // set-user-ID, set-group-ID and sticky bits.
            EXPECT_EQ(after.st_mode & 07777, mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(read_file(file).substr(33, 16), MARKER);
        }
    }
}

}  // namespace
