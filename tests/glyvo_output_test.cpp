// glyvo where its process and its standard output are not the usual ones: a
// small stack, an output pipe that another program made non-blocking, a
// writer stopped in the middle of a write, an output that is closed, and
// input and output on one device or terminal.
#include "accent/convert.h"
#include "tests/accent_oracle.h"
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string GLYVO = GLYVO_PROGRAM;

// Every mode, with and without -u: each has its own loop and its own buffers.
const std::vector<std::string> EVERY_MODE = {"",   "-t",  "-d",  "-w",  "-i",
                                             "-u", "-tu", "-du", "-wu", "-iu"};

// Italian text over several blocks of every loop: for the modes that read
// bytes, Latin-1 and code page 850 letters; for -u, UTF-8, all of whose
// letters code page 850 has.
std::string italian_text(const std::string& flag, std::size_t size)
{
    bool utf8 = flag.find('u') != std::string::npos;
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += i % 3 == 1 ? "la casa della strada "
                : utf8     ? "caff\xC3\xA8 & pi\xC3\xB9 citt\xC3\xA0 "
                           : "citt\xE0 & perch\x82 ";
    return text;
}

std::optional<Mode> byte_mode(const std::string& flag)
{
    if (flag.empty())
        return Mode::ASCII;
    if (flag.find('u') != std::string::npos)
        return std::nullopt;
    switch (flag[1]) {
    case 't': return Mode::HTML;
    case 'd': return Mode::DOS;
    case 'w': return Mode::WIN;
    default: return Mode::INFORM;
    }
}

// glyvo with `flag` (if any) and `file` (if any).
std::vector<std::string> glyvo_with(const std::string& flag, const std::string& file = "")
{
    std::vector<std::string> command{GLYVO};
    for (const std::string& word : {flag, file}) {
        if (!word.empty())
            command.push_back(word);
    }
    return command;
}

// What glyvo writes for `file` with `flag`, from the oracle where it has
// one; for -u, from glyvo itself writing into a regular file, where a write
// never comes back short and never waits.
std::string expected_output(const std::string& flag, const fs::path& file, const fs::path& scratch)
{
    if (std::optional<Mode> mode = byte_mode(flag))
        return expected_for(*mode, read_file(file));
    const fs::path into = scratch / "expected.out";
    ProcessResult result = run_program(glyvo_with(flag, file.string()), {.output_path = into});
    EXPECT_EQ(result.status, 0) << flag;
    return read_file(into);
}

// The buffers of a block and of what it becomes are far larger than a small
// stack: every mode runs within 256 KiB of it.
TEST(GlyvoProcess, EveryModeRunsOnASmallStack)
{
    ScratchDirectory scratch;
    const fs::path text = scratch / "text.txt";
    for (const std::string& flag : EVERY_MODE) {
        SCOPED_TRACE(flag);
        write_file(text, italian_text(flag, std::size_t{1} << 20));
        const std::string expected = expected_output(flag, text, scratch.path());
        std::vector<std::string> command = {"/bin/sh", "-c", "ulimit -s 256 && exec \"$@\"", "sh"};
        for (const std::string& word : glyvo_with(flag, text.string()))
            command.push_back(word);
        ProcessResult result = run_program(command);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.errors, "");
        EXPECT_TRUE(same_bytes(result.output, expected));
    }
}

// Sizes of input that glyvo converts on one core, and on several.
const std::size_t ONE_MIB = std::size_t{1} << 20;
const std::size_t ON_CORES = ON_CORES_FROM + ONE_MIB;

// Another program sharing the output pipe has made it non-blocking: each
// time the pipe is full glyvo waits until it can write again, and goes on.
TEST(GlyvoProcess, NonBlockingOutputWithASlowReader)
{
    ScratchDirectory scratch;
    const fs::path text = scratch / "text.txt";
    for (const std::string& flag : std::vector<std::string>{"", "-d", "-u", "-du"}) {
        for (std::size_t size : {ONE_MIB, ON_CORES}) {
            SCOPED_TRACE(flag + ", " + std::to_string(size) + " bytes");
            write_file(text, italian_text(flag, size));
            const std::string expected = expected_output(flag, text, scratch.path());
            PipedRun glyvo(glyvo_with(flag), text, true);
            ASSERT_TRUE(glyvo.started());
            int stalls = 0;
            do {
                ASSERT_TRUE(glyvo.wait_until_stalled())
                    << "after " << glyvo.output.size() << " bytes";
                ++stalls;
            } while (glyvo.read_some());
            EXPECT_EQ(glyvo.wait(), 0);
            EXPECT_TRUE(same_bytes(glyvo.output, expected));
            EXPECT_GT(stalls, 10);
        }
    }
}

// A write into a full pipe that a stop signal interrupts comes back short,
// with part of the block written: glyvo goes on from where it stopped, so
// that the output is the same byte for byte.
TEST(GlyvoProcess, WritesCutShortByAStopGoOnWhereTheyStopped)
{
    ScratchDirectory scratch;
    const fs::path text = scratch / "text.txt";
    for (std::size_t size : {4 * ONE_MIB, ON_CORES}) {
        // Bytes that never repeat within a block, so that a block written
        // again from its start shows.
        write_file(text, random_bytes(size, 20));
        for (const std::string& flag : std::vector<std::string>{"-d", "-t", "-u"}) {
            SCOPED_TRACE(flag + ", " + std::to_string(size) + " bytes");
            const std::string expected = expected_output(flag, text, scratch.path());
            PipedRun glyvo(glyvo_with(flag), text, false);
            ASSERT_TRUE(glyvo.started());
            int stops = 0;
            do {
                ASSERT_TRUE(glyvo.wait_until_stalled())
                    << "after " << glyvo.output.size() << " bytes";
                if (glyvo.stop_and_continue())
                    ++stops;
            } while (glyvo.read_some());
            EXPECT_EQ(glyvo.wait(), 0);
            EXPECT_TRUE(same_bytes(glyvo.output, expected));
            EXPECT_GT(stops, 10);
        }
    }
}

// With standard output closed a file that glyvo opens takes descriptor 1:
// it is not the output, and glyvo must not say so. The closed output is the
// failure, whatever the input.
TEST(GlyvoProcess, ClosedOutputFailsWithoutAFalseMessage)
{
    ScratchDirectory scratch;
    const std::string text = "citt\xE0\n";
    for (const char* redirection : {"f.txt >&-", "< f.txt >&-", "-t f.txt >&-", "-u < f.txt >&-"}) {
        for (const std::string& content : {text, std::string()}) {
            SCOPED_TRACE(std::string(redirection) + (content.empty() ? ", empty file" : ""));
            write_file(scratch / "f.txt", content);
            ProcessResult result =
                run_program({"/bin/sh", "-c", "exec " + GLYVO + " " + redirection},
                            {.working_directory = scratch.path()});
            EXPECT_EQ(result.status, 255);
            EXPECT_EQ(result.errors, "");
            EXPECT_EQ(read_file(scratch / "f.txt"), content);
        }
    }
}

// Input and output on one file that is not a regular file cannot feed each
// other: /dev/null, named or as standard input, is converted as any input.
TEST(GlyvoProcess, InputAndOutputOnOneDevice)
{
    for (const char* redirection : {"< /dev/null > /dev/null", "/dev/null > /dev/null",
                                    "-u < /dev/null 1<> /dev/null", "-t /dev/null >> /dev/null"}) {
        SCOPED_TRACE(redirection);
        ProcessResult result = run_program({"/bin/sh", "-c", "exec " + GLYVO + " " + redirection});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.errors, "");
    }
}

// glyvo on a terminal, as a user types at it: standard input and output are
// the same terminal, each line is converted as it comes, and ^D ends it.
TEST(GlyvoProcess, ConvertsWhatIsTypedOnItsTerminal)
{
    for (const std::string& flag : std::vector<std::string>{"", "-t", "-u"}) {
        SCOPED_TRACE(flag);
        int master = -1, terminal = -1;
        ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        // No echo and no output processing: the test reads back only what
        // glyvo wrote, as it wrote it.
        termios settings{};
        tcgetattr(terminal, &settings);
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(terminal, TCSANOW, &settings);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, terminal, 0);
        posix_spawn_file_actions_adddup2(&actions, terminal, 1);
        posix_spawn_file_actions_addclose(&actions, master);
        std::vector<std::string> strings = glyvo_with(flag);
        std::vector<char*> argv = pointers_to(strings);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(terminal);
        ASSERT_EQ(spawned, 0);

        const std::string typed = flag == "-u" ? "citt\xC3\xA0\n" : "citt\xE0 & co\n";
        const std::string wanted = flag == "-t"   ? "citt&agrave; &amp; co\n"
                                   : flag == "-u" ? "citta'\n"
                                                  : "citta' & co\n";
        std::string line = typed + '\x04';  // ^D at the start of a line: the end of input
        EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string output;
        while (output.size() < wanted.size()) {
            pollfd readable{master, POLLIN, 0};
            if (poll(&readable, 1, 10000) <= 0)
                break;
            char buffer[256];
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(output, wanted);
        int status = 0;
        bool ended = false;
        for (int tries = 0; tries < 1000 && !ended; ++tries) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "glyvo did not end at ^D";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(master);
    }
}

}  // namespace
