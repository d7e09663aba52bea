// failing_fs, the FUSE file system that fails as a disk does, mounted for a
// test. FAILING_FS_PROGRAM is its path, empty when libfuse3 was not found.
#pragma once

#include "tests/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

// Why no failing disk can be had here; empty when one can.
inline std::string failing_fs_unavailable()
{
    if (std::string(FAILING_FS_PROGRAM).empty())
        return "libfuse3 was not found when the tests were built: no failing disk to test on";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is not there or not usable: no failing disk to test on";
    return {};
}

// failing_fs mounted on `mountpoint` for as long as this lives; unmounted
// when it goes, whatever the test did.
class FailingMount {
public:
    // `write_back`: the writable folder that loses one write-back (failing_fs
    // --write-back), rather than the file whose reads fail.
    FailingMount(const std::filesystem::path& image, std::size_t fail_at,
                 const std::filesystem::path& mountpoint, std::uintmax_t size,
                 bool write_back = false)
        : mountpoint_(mountpoint), log_(mountpoint.string() + ".log")
    {
        std::filesystem::create_directory(mountpoint);
        pid_ = fork();
        if (pid_ == 0) {
            int messages = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(messages, 1);
            dup2(messages, 2);
            std::string at = std::to_string(fail_at);
            if (write_back)
                execl(FAILING_FS_PROGRAM, FAILING_FS_PROGRAM, "--write-back", image.c_str(),
                      at.c_str(), mountpoint.c_str(), static_cast<char*>(nullptr));
            else
                execl(FAILING_FS_PROGRAM, FAILING_FS_PROGRAM, image.c_str(), at.c_str(),
                      mountpoint.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Mounted once the file shows its size; a failing_fs that ends first could not mount.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat status {};
            if (stat((mountpoint / "pic.png").c_str(), &status) == 0 &&
                static_cast<std::uintmax_t>(status.st_size) == size) {
                ready_ = true;
                return;
            }
            if (pid_ < 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FailingMount()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Should failing_fs have gone without unmounting, the mount must still go.
        umount2(mountpoint_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove(mountpoint_, ignored);
        std::filesystem::remove(log_, ignored);
    }
    FailingMount(const FailingMount&) = delete;
    FailingMount& operator=(const FailingMount&) = delete;

    bool ready() const { return ready_; }
    std::string log() const
    {
        std::error_code error;
        return std::filesystem::exists(log_, error) ? read_file(log_) : "";
    }
    // Why the test cannot go on without it: the system refused the mount,
    // which is not the test's fault. Empty when it is mounted or failed otherwise.
    std::string refusal() const
    {
        const std::string messages = log();
        for (const char* refused : {"not permitted", "ermission denied", "device not found"}) {
            if (messages.find(refused) != std::string::npos)
                return "FUSE cannot be mounted here: " + messages;
        }
        return {};
    }

private:
    std::filesystem::path mountpoint_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};
