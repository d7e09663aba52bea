// Helpers for tests that run the built programs as real processes, on real
// files in a scratch directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ProcessOptions {
    std::string input{};                         // written to standard input, then closed
    std::filesystem::path working_directory{};   // empty: the test's own
    std::vector<std::string> set_environment{};  // "NAME=value", over the test's environment
    std::vector<std::string> unset_environment{};
    std::filesystem::path output_path{};  // non-empty: standard output goes to this file
    // Called with the child's process id once it is started, before its input
    // is written and its output read; it must not wait for the child.
    std::function<void(pid_t)> started{};
    // Each byte of `input` written only once the program has read the one
    // before, so that every read it makes returns a single byte.
    bool input_byte_by_byte = false;
};

struct ProcessResult {
    int status = -1;  // the exit status 0-255, or 128 + the signal that ended it
    std::string output;
    std::string errors;
};

ProcessResult run_program(const std::vector<std::string>& arguments,
                          const ProcessOptions& options = {});

// A program that runs while the test writes its standard input piece by
// piece and reads its standard output as it comes; standard error is
// discarded. Killed if still running when the owner goes.
class InteractiveRun {
public:
    explicit InteractiveRun(const std::vector<std::string>& arguments);
    ~InteractiveRun();
    InteractiveRun(const InteractiveRun&) = delete;
    InteractiveRun& operator=(const InteractiveRun&) = delete;

    void write_input(const std::string& bytes);
    void close_input();
    // Reads until the output so far is `expected` (true), holds more or other
    // bytes, or `seconds` pass (false). Returns at once when it is already so.
    bool wait_for_output(const std::string& expected, int seconds = 10);
    const std::string& output() const { return output_; }
    // Reads the rest of the output; returns the exit status as run_program does.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_fd_ = -1;
    std::string output_;
};

// The null-terminated vector of execve and posix_spawn, pointing into
// `strings`, which must outlive it.
std::vector<char*> pointers_to(std::vector<std::string>& strings);

// A program started with its standard output on the write end of a pipe
// whose read end the test holds, and its input a file; killed if the test
// ends first. With `non_blocking`, the pipe is as another program that shares
// it and set O_NONBLOCK leaves it.
class PipedRun {
public:
    PipedRun(const std::vector<std::string>& arguments, const std::filesystem::path& input,
             bool non_blocking)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        output_ = fds[0];
        // O_NONBLOCK belongs to the pipe's open file description, which the
        // child shares: as a program that set it on a shared pipe leaves it.
        if (non_blocking)
            fcntl(fds[1], F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> strings = arguments;
        std::vector<char*> argv = pointers_to(strings);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
    }
    ~PipedRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0)
            close(output_);
    }
    PipedRun(const PipedRun&) = delete;
    PipedRun& operator=(const PipedRun&) = delete;

    bool started() const { return pid_ > 0 && output_ >= 0; }

    // Waits until the pipe is full and the program sleeps, waiting to write (in
    // write(2), or in poll(2) where the pipe is non-blocking), or until it
    // has ended. The pipe is full when its pages are, which may hold less
    // than its capacity when writes did not fill them. False when neither happens within ten
    // seconds.
    bool wait_until_stalled() const
    {
        int capacity = fcntl(output_, F_GETPIPE_SZ);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int unread = 0;
            ioctl(output_, FIONREAD, &unread);
            char state = process_state();
            if (state == 'Z' || state == '?' || (unread > capacity / 2 && state == 'S'))
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // Reads one pipe's worth at most; false at the end of the output.
    bool read_some()
    {
        char buffer[65536];
        ssize_t got = read(output_, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        output.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // Stops the program, waits until it is stopped, and lets it go on. False when
    // it had ended instead.
    bool stop_and_continue()
    {
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WUNTRACED) != pid_)
            return false;
        if (!WIFSTOPPED(status)) {
            ended_ = status;
            pid_ = -1;
            return false;
        }
        kill(pid_, SIGCONT);
        return true;
    }

    // The exit status, 128 + the signal that ended it, or -1 when unknown.
    int wait()
    {
        if (!ended_ && pid_ > 0) {
            int status = 0;
            if (waitpid(std::exchange(pid_, -1), &status, 0) > 0)
                ended_ = status;
        }
        if (!ended_)
            return -1;
        return WIFEXITED(*ended_) ? WEXITSTATUS(*ended_) : 128 + WTERMSIG(*ended_);
    }

    std::string output;

private:
    char process_state() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::size_t name_end = line.rfind(')');
        return name_end == std::string::npos || name_end + 2 >= line.size() ? '?'
                                                                            : line[name_end + 2];
    }

    pid_t pid_ = -1;            // -1 once it has been waited for
    std::optional<int> ended_;  // the wait status, once it has ended
    int output_ = -1;
};

// A fresh directory, removed with all it holds when the owner goes.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
std::vector<std::string> directory_entries(const std::filesystem::path& directory);
