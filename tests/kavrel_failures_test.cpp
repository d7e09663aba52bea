// The ways a run of kavrel can fail, and the signals that can end it: each
// leaves the file as it was and nothing beside it.
#include "tests/kavrel_fixture.h"
#include "tests/kavrel_runs.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // makes "pic.png" in the directory
    std::string after_reading;                     // the output after "Reading file pic.png"
};

TEST(KavrelFailures, EachFailureLeavesTheFileAsItWas)
{
    const std::string image = write_png({.with_text = true});
    const FailureCase cases[] = {
        {"missing file", [](const fs::path&) {}, "File Error!\n"},
        {"a directory", [](const fs::path& d) { fs::create_directory(d / "pic.png"); },
         "File Error!\n"},
        {"a text file", [](const fs::path& d) { write_file(d / "pic.png", "just some text\n"); },
         "Not a png file!\n"},
        {"an empty file", [](const fs::path& d) { write_file(d / "pic.png", ""); },
         "Not a png file!\n"},
        {"shorter than the signature",
         [](const fs::path& d) { write_file(d / "pic.png", PNG_SIGNATURE_BYTES.substr(0, 7)); },
         "Not a png file!\n"},
        {"a wrong signature",
         [&](const fs::path& d) { write_file(d / "pic.png", "GIF89a" + image); },
         "Not a png file!\n"},
    };
    for (const FailureCase& c : cases) {
        ScratchDirectory scratch;
        c.prepare(scratch.path());
        const std::vector<std::string> entries = directory_entries(scratch.path());
        const bool regular = fs::is_regular_file(scratch / "pic.png");
        const std::string before = regular ? read_file(scratch / "pic.png") : "";
        ProcessResult result = run_kavrel({"pic.png"}, scratch.path());
        EXPECT_EQ(result.status, 255) << c.name;
        EXPECT_EQ(result.output, "Reading file pic.png\n" + c.after_reading) << c.name;
        EXPECT_EQ(directory_entries(scratch.path()), entries) << c.name;
        if (regular) {
            EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), before)) << c.name;
        }
    }
}

// A file that is not a regular file could never be put back.
TEST(KavrelFailures, FifoAndSocketAreRefusedAtOnce)
{
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "socket");
        ScratchDirectory scratch;
        const fs::path special = scratch / "pic.png";
        int sock = -1;
        if (fifo) {
            ASSERT_EQ(mkfifo(special.c_str(), 0644), 0);
        } else {
            sock = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            ASSERT_LT(special.string().size(), sizeof address.sun_path);
            std::strcpy(address.sun_path, special.c_str());
            ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        // No writer ever comes: a blocking open would hang until the timeout.
        ProcessOptions options;
        options.working_directory = scratch.path();
        ProcessResult result = run_program({"/usr/bin/timeout", "10", KAVREL, "pic.png"}, options);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.output, "Reading file pic.png\nFile Copying Error!\n");
        EXPECT_EQ(fs::status(special).type(), fifo ? fs::file_type::fifo : fs::file_type::socket);
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
        if (sock >= 0)
            close(sock);
    }
}

TEST(KavrelFailures, WithoutWritePermissionNothingIsReplaced)
{
    std::vector<std::string> command = unprivileged_kavrel();
    if (command.empty())
        GTEST_SKIP() << "running as root without " << SETPRIV
                     << ": cannot run kavrel as an unprivileged user";
    command.push_back("pic.png");
    const std::string image = write_png({.with_text = true});
    const struct {
        const char* name;
        mode_t file_mode;
        mode_t directory_mode;
        std::string after_reading;
    } cases[] = {
        {"a read-only file", 0444, 0700, progress_of(image) + "File Copying Error!\n"},
        {"a read-only directory", 0644, 0500, "Temp File creation Error!\n"},
    };
    for (const auto& c : cases) {
        ScratchDirectory scratch;
        // The user's own directory and file, as in their home.
        const fs::path directory = scratch / "home";
        const fs::path file = directory / "pic.png";
        fs::create_directory(directory);
        write_file(file, image);
        if (running_as_root()) {
            ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(chmod(directory.c_str(), c.directory_mode), 0);
        ProcessOptions options;
        options.working_directory = directory;
        options.unset_environment = {"KAVREL_KEY"};
        ProcessResult result = run_program(command, options);
        EXPECT_EQ(result.status, 255) << c.name << result.errors;
        EXPECT_EQ(result.output, "Reading file pic.png\n" + c.after_reading) << c.name;
        EXPECT_TRUE(same_bytes(read_file(file), image)) << c.name;
        EXPECT_EQ(directory_entries(directory), std::vector<std::string>{"pic.png"}) << c.name;
        chmod(directory.c_str(), 0700);  // so that the scratch directory can go
    }
}

TEST(KavrelFailures, FullDiskLeavesTheFileAsItWas)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
    ScratchDirectory scratch;
    SmallDisk disk(scratch / "disk", std::size_t{200} * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Random pixels hardly compress: about 120 KB, which fits once but not twice.
    const std::string image = write_png({.width = 200, .height = 200, .color_type = 2});
    ASSERT_GT(image.size(), 110'000u);
    write_file(disk.path() / "pic.png", image);
    ProcessResult result = run_kavrel({"pic.png"}, disk.path());
    EXPECT_EQ(result.status, 255);
    const std::string message = "Temp File writing Error!\n";
    ASSERT_GE(result.output.size(), message.size());
    EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message);
    EXPECT_TRUE(same_bytes(read_file(disk.path() / "pic.png"), image));
    EXPECT_EQ(directory_entries(disk.path()), std::vector<std::string>{"pic.png"});
}

TEST(KavrelFailures, FullDiskLeavesAHardLinkedFileAsItWas)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
    // The result is one page longer than the file: after the temporary file
    // exactly one page is left short, so the rewrite in place cannot grow it.
    constexpr std::size_t PAGE = 4096;
    ScratchDirectory scratch;
    SmallDisk disk(scratch / "disk", 21 * PAGE);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string data = random_bytes(10 * PAGE - 8 - 57, 3);
    const std::string image = PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", data) + IEND;
    ASSERT_EQ(image.size(), 10 * PAGE - 8);
    write_file(disk.path() / "a.png", image);
    fs::create_hard_link(disk.path() / "a.png", disk.path() / "b.png");
    ProcessResult result = run_kavrel({"a.png"}, disk.path());
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.output, "Reading file a.png\n" + progress_of(image) + "File Copying Error!\n");
    EXPECT_TRUE(same_bytes(read_file(disk.path() / "b.png"), image));
    EXPECT_EQ(directory_entries(disk.path()), (std::vector<std::string>{"a.png", "b.png"}));
}

TEST(KavrelFailures, FullDiskMidPassAndNoInodeLeft)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
    // Larger than the temporary file's stream buffer, so that the disk fills
    // while the pass is still writing, not at the last flush.
    const std::string large = write_png({.width = 700, .height = 600, .color_type = 2});
    ASSERT_GT(large.size(), 1'200'000u);
    const std::string small = write_png({});
    const struct {
        const char* name;
        std::string image;
        std::size_t disk_bytes;
        std::string options;
        std::string message;
    } cases[] = {
        {"the disk fills mid-pass", large, large.size() + 400'000, "",
         "Temp File writing Error!\n"},
        // The root directory and pic.png take both inodes.
        {"no inode for the temporary file", small, 300'000, ",nr_inodes=2",
         "Temp File creation Error!\n"},
    };
    for (const auto& c : cases) {
        ScratchDirectory scratch;
        SmallDisk disk(scratch / "disk", c.disk_bytes, c.options);
        if (!disk.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here";
        write_file(disk.path() / "pic.png", c.image);
        ProcessResult result = run_kavrel({"pic.png"}, disk.path());
        EXPECT_EQ(result.status, 255) << c.name;
        ASSERT_GE(result.output.size(), c.message.size()) << c.name;
        EXPECT_EQ(result.output.substr(result.output.size() - c.message.size()), c.message)
            << c.name;
        EXPECT_TRUE(same_bytes(read_file(disk.path() / "pic.png"), c.image)) << c.name;
        EXPECT_EQ(directory_entries(disk.path()), std::vector<std::string>{"pic.png"}) << c.name;
    }
}

// The failure status means that the file is as it was, also when all that
// failed is the progress output; and a closed standard descriptor must not let
// that output into the result.
TEST(KavrelFailures, LostOutputLeavesTheFileAsItWas)
{
    const std::string image = write_png({.with_text = true});
    const struct {
        const char* redirections;  // for sh, which then runs kavrel in its place
        int status;
    } cases[] = {
        {">/dev/full", 255},        {">&-", 255}, {"<&- >&-", 255}, {"<&- >&- 2>&-", 255},
        {"<&- 2>&- >/dev/null", 0},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        write_file(scratch / "pic.png", image);
        ProcessOptions options;
        options.working_directory = scratch.path();
        options.unset_environment = {"KAVREL_KEY"};
        const std::string script = std::string("exec \"$0\" pic.png ") + c.redirections;
        ProcessResult result = run_program({"/bin/sh", "-c", script, KAVREL}, options);
        EXPECT_EQ(result.status, c.status) << c.redirections;
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"),
                               c.status == 0 ? scrambled_form(image) : image))
            << c.redirections;
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"})
            << c.redirections;
    }
}

// ---------------------------------------------------------------------------

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP,
// which cannot be caught, and the faults of the program's own code.
std::vector<int> ending_signals()
{
    std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2,
                                SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        signals.push_back(signal_number);
    return signals;
}

TEST(KavrelSignals, SignalRemovesTheTemporaryFileAndEndsTheRun)
{
    // Far more progress lines than a pipe holds.
    const std::string image = image_of_many_chunks(16 * 1024, 64);
    ScratchDirectory scratch;
    fs::create_directory(scratch / "images");
    write_file(scratch / "images" / "big.png", image);

    // SIGPIPE comes from the reader of the output going away, as with `| head`.
    for (int signal_number : ending_signals()) {
        SCOPED_TRACE(strsignal(signal_number));
        KavrelRun run(scratch.path(), "images/big.png", true);
        ASSERT_TRUE(run.wait_for("Chunk:", 5));
        // Mid-pass: the temporary file exists, beside the file and private;
        // without a name where the file system can, else under kavrel's.
        const std::vector<fs::path> temporary =
            files_held_open(run.pid(), scratch / "images", "big.png");
        ASSERT_EQ(temporary.size(), 1u);
        EXPECT_EQ(fs::status(temporary[0]).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
        std::vector<std::string> entries = directory_entries(scratch / "images");
        EXPECT_EQ(entries[0], "big.png");
        if (entries.size() > 1) {
            EXPECT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[1].rfind("kavrel.tmp", 0), 0u) << entries[1];
        }
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"images"});

        if (signal_number == SIGPIPE)
            run.close_output();
        else
            run.send(signal_number);
        int status = run.wait();
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(directory_entries(scratch / "images"), std::vector<std::string>{"big.png"});
        EXPECT_TRUE(same_bytes(read_file(scratch / "images" / "big.png"), image));
        if (HasFailure())
            break;  // one signal that fails tells enough
    }
}

// nohup leaves SIGHUP ignored, a shell's background job SIGINT and SIGQUIT:
// the run then goes on to its end.
TEST(KavrelSignals, SignalIgnoredAtStartStaysIgnored)
{
    const std::string image = image_of_many_chunks(8 * 1024, 256);
    const std::string scrambled = scrambled_form(image, unchecked_marker());
    ScratchDirectory scratch;
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal_number));
        write_file(scratch / "pic.png", image);
        KavrelRun run(scratch.path(), "pic.png",
                      {.output_to_pipe = true, .ignored_signals = {signal_number}});
        ASSERT_TRUE(run.wait_for("Chunk:", 5));
        run.send(signal_number);
        EXPECT_EQ(run.read_to_end(), "Reading file pic.png\n" + progress_of(image));
        int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
    }
}

// A file size limit (ulimit -f) ends the run by SIGXFSZ as the temporary file
// outgrows it, and the signal removes it.
TEST(KavrelSignals, FileSizeLimitLeavesTheFileAsItWas)
{
    const std::string image = image_of_many_chunks(1024, 512);
    ASSERT_GT(image.size(), 400'000u);
    ScratchDirectory scratch;
    write_file(scratch / "pic.png", image);
    ProcessOptions options;
    options.working_directory = scratch.path();
    options.unset_environment = {"KAVREL_KEY"};
    // Blocks of 512 bytes: 64 KiB, less than the result.
    ProcessResult result =
        run_program({"/bin/sh", "-c", "ulimit -f 128 && exec \"$0\" pic.png", KAVREL}, options);
    EXPECT_EQ(result.status, 128 + SIGXFSZ);
    EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
    EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
}

}  // namespace
