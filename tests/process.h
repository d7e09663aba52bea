// Helpers for tests that run the built programs as real processes, on real
// files in a scratch directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct ProcessOptions {
    std::string input{};                     // written to standard input, then closed
    std::filesystem::path working_directory{};  // empty: the test's own
    std::vector<std::string> set_environment{};  // "NAME=value", over the test's environment
    std::vector<std::string> unset_environment{};
    std::filesystem::path output_path{};    // non-empty: standard output goes to this file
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

// The null-terminated vector of execve and posix_spawn, pointing into
// `strings`, which must outlive it.
std::vector<char*> pointers_to(std::vector<std::string>& strings);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
std::vector<std::string> directory_entries(const std::filesystem::path& directory);
