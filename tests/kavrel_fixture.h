// What kavrel makes of a stream, worked out here from the fixtures and zlib's
// CRC, never from its own code: the built-in key, the marker chunk in each of
// its forms and the scrambled form of a whole image.
#pragma once

#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// How the tests run kavrel on a file in `directory`: from there, with the
// built-in key whatever the test's environment holds.
inline ProcessOptions in(const std::filesystem::path& directory)
{
    ProcessOptions options;
    options.working_directory = directory;
    options.unset_environment = {"KAVREL_KEY"};
    return options;
}

// The file's status, which must be there.
inline struct stat status_of(const std::filesystem::path& path)
{
    struct stat status = {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

using Key = std::array<std::uint8_t, 4>;
// The built-in key, as the README gives it.
inline constexpr Key DEFAULT_KEY = {0xA7, 0x3C, 0x5E, 0xD1};

inline std::string with_key(std::string data, const Key& key)
{
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[i % 4]);
    return data;
}

// The marker as every version writes it first, and as it stays for a still
// image whose image data starts as PNG image data does.
inline const std::string MARKER = be32(4) + "KvRL" + "mac?" + be32(chunk_crc("KvRL", "mac?"));

// The marker of the forms that carry the key's check value: a letter that
// names the form, then the top 24 bits of the CRC-32 of the key's four bytes.
inline std::string marker_of_form(char letter, const Key& key = DEFAULT_KEY)
{
    const std::string key_bytes(key.begin(), key.end());
    const std::uint32_t value = chunk_crc("", key_bytes) >> 8;
    std::string data(1, letter);
    data += be32(value).substr(1);
    return be32(4) + "KvRL" + data + be32(chunk_crc("KvRL", data));
}
// Frames (fdAT data after its sequence number) scrambled too, image data that
// started well.
inline std::string frames_marker(const Key& key = DEFAULT_KEY)
{
    return marker_of_form('F', key);
}
// Image data that did not start as PNG image data does (damaged, or never zlib).
inline std::string unchecked_marker(const Key& key = DEFAULT_KEY)
{
    return marker_of_form('U', key);
}
// Both: an animation whose image data did not start well.
inline std::string unchecked_frames_marker(const Key& key = DEFAULT_KEY)
{
    return marker_of_form('B', key);
}

inline std::string scrambled_idat(const std::string& data, const Key& key = DEFAULT_KEY)
{
    return chunk("IDAT", with_key(data, key));
}

// An fdAT chunk as a run that hides frames leaves it: the sequence number as
// it was, the frame data after it combined with the key, a fresh CRC.
inline std::string scrambled_fdat(const std::string& data, const Key& key = DEFAULT_KEY)
{
    const std::size_t sequence = std::min<std::size_t>(data.size(), 4);
    return chunk("fdAT", data.substr(0, sequence) + with_key(data.substr(sequence), key));
}

// What one run makes of a complete image of two chunks or more: `marker`
// after the first chunk, every IDAT chunk combined with the key under a fresh
// CRC, and with a marker of a form that hides frames every fdAT chunk after
// the first chunk too; every other chunk as it was, nothing after IEND.
// With MARKER, the form of every earlier version.
inline std::string scrambled_form(const std::string& png, const std::string& marker = MARKER,
                                  const Key& key = DEFAULT_KEY)
{
    const bool frames = marker[8] == 'F' || marker[8] == 'B';
    std::string result = png.substr(0, PNG_SIGNATURE_BYTES.size());
    const std::vector<ParsedChunk> chunks = parse_chunks(png);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const ParsedChunk& parsed = chunks[i];
        if (i == 1)
            result += marker;
        if (parsed.type == "IDAT")
            result += scrambled_idat(parsed.data, key);
        else if (parsed.type == "fdAT" && frames && i > 0)
            result += scrambled_fdat(parsed.data, key);
        else
            result += chunk_with(parsed.length, parsed.type, parsed.data, parsed.stored_crc);
        if (parsed.type == "IEND")
            break;
    }
    return result;
}

// File contents can be megabytes: a mismatch is told by its first offset.
inline testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at offset " << at;
}

// An image of `count` IDAT chunks of `size` random bytes: its progress lines
// fill an output pipe many times over, so that a run whose output is not read
// waits mid-pass.
inline std::string image_of_many_chunks(int count, std::size_t size, unsigned seed = 5)
{
    std::string image = PNG_SIGNATURE_BYTES + chunk("IHDR", ihdr_data(1, 1, 8, 0));
    const std::string data = random_bytes(size, seed);
    for (int i = 0; i < count; ++i)
        image += chunk("IDAT", data);
    return image + chunk("IEND", "");
}

inline const std::string SETPRIV = "/usr/bin/setpriv";

// The words that run a command as user `uid` of primary group `gid`, with the
// supplementary groups `groups` and no others (the test itself runs as root).
inline std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {})
{
    std::string user = "--reuid=";
    user += std::to_string(uid);
    std::string group = "--regid=";
    group += std::to_string(gid);
    std::string others = groups.empty() ? "--clear-groups" : "--groups=";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i > 0)
            others += ',';
        others += std::to_string(groups[i]);
    }
    return {SETPRIV, user, group, others};
}

inline const std::string STRACE = "/usr/bin/strace";

// Whether strace is installed and may trace here.
inline bool strace_works()
{
    static const bool works =
        access(STRACE.c_str(), X_OK) == 0 &&
        run_program({STRACE, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
    return works;
}

// The words that run a command under strace with one tampering (the value of
// its -e inject=), so that a race is widened on purpose; strace's own trace is
// discarded, and so is the leak check of a sanitized build, which cannot work
// under ptrace. Empty when strace is missing or may not trace here.
inline std::vector<std::string> under_strace(const std::string& injection)
{
    if (!strace_works())
        return {};
    // clang-format off
    return {STRACE, "-f",  "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
            "-e",   "inject=" + injection};
    // clang-format on
}

// The regular files that process `pid` holds open in `folder`, but for the
// one named `except`: a run's temporary files, named or made without a name
// (the kernel then names the link "FOLDER/#INODE (deleted)"). Each as its
// link in /proc, through which it can be looked at.
inline std::vector<std::filesystem::path>
files_held_open(pid_t pid, const std::filesystem::path& folder, const std::string& except)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> held;
    const fs::path real = fs::canonical(folder);
    std::error_code error;
    const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(descriptors, error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        struct stat status = {};
        if (error || stat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (target.parent_path() == real && target.filename() != except)
            held.push_back(entry.path());
    }
    return held;
}

struct KavrelRunOptions {
    // Otherwise /dev/null.
    bool output_to_pipe = false;
    // A command that runs kavrel, such as strace or setpriv with its arguments.
    std::vector<std::string> prefix{};
    // Ignored when it starts, as nohup leaves SIGHUP; every other signal acts
    // as in a shell.
    std::vector<int> ignored_signals{};
    // "NAME=value", added to the test's environment.
    std::vector<std::string> environment{};
    // Given to kavrel before the file's name.
    std::vector<std::string> flags{};
    // Given to kavrel after the file's name: a batch.
    std::vector<std::string> more_names{};
};

// kavrel on one file, started without waiting for it. Its output goes to
// /dev/null, or to a pipe that the test reads only as far as it wants: once
// that pipe is full, the program waits mid-pass.
class KavrelRun {
public:
    KavrelRun(const std::filesystem::path& directory, const std::string& file, bool output_to_pipe)
        : KavrelRun(directory, file, KavrelRunOptions{.output_to_pipe = output_to_pipe})
    {
    }
    KavrelRun(const std::filesystem::path& directory, const std::string& file,
              const KavrelRunOptions& options)
    {
        std::vector<std::string> command = options.prefix;
        command.push_back(KAVREL_PROGRAM);
        command.insert(command.end(), options.flags.begin(), options.flags.end());
        command.push_back(file);
        command.insert(command.end(), options.more_names.begin(), options.more_names.end());
        std::vector<char*> argv = pointers_to(command);
        // Made before the fork: the child of a test with threads only execs.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).rfind("KAVREL_KEY=", 0) != 0)
                environment.emplace_back(*entry);
        }
        environment.insert(environment.end(), options.environment.begin(),
                           options.environment.end());
        std::vector<char*> envp = pointers_to(environment);
        int out[2] = {-1, -1};
        if (options.output_to_pipe && pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int target = options.output_to_pipe ? out[1] : open("/dev/null", O_WRONLY);
            dup2(target, 1);
            close(target);
            if (options.output_to_pipe)
                close(out[0]);
            if (chdir(directory.c_str()) != 0)
                _exit(126);
            // Whatever the test was started with, the signals act as in a shell.
            for (int signal_number = 1; signal_number < NSIG; ++signal_number)
                signal(signal_number, SIG_DFL);
            for (int signal_number : options.ignored_signals)
                signal(signal_number, SIG_IGN);
            // Those that dump core must not leave a core file in the test's directory.
            const struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (options.output_to_pipe) {
            close(out[1]);
            output_ = out[0];
        }
    }
    ~KavrelRun()
    {
        if (output_ >= 0)
            close(output_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    KavrelRun(const KavrelRun&) = delete;
    KavrelRun& operator=(const KavrelRun&) = delete;

    bool started() const { return pid_ > 0; }
    // The process started: kavrel, or what runs it (strace).
    pid_t pid() const { return pid_; }
    int output() const { return output_; }

    // Reads the output until it holds `text` for the `count`-th time.
    bool wait_for(const std::string& text, int count)
    {
        for (;;) {
            int found = 0;
            for (std::size_t at = seen_.find(text); at != std::string::npos;
                 at = seen_.find(text, at + 1))
                ++found;
            if (found >= count)
                return true;
            if (!read_more())
                return false;
        }
    }
    // Reads the output to its end, so that a run that waited goes on to its
    // end, and returns the whole of it.
    const std::string& read_to_end()
    {
        while (read_more()) {
        }
        return seen_;
    }
    // Closes the test's end of the output pipe: the program's next write then
    // meets a reader that has gone, as with `| head`.
    void close_output()
    {
        if (output_ >= 0)
            close(output_);
        output_ = -1;
    }
    // Never to -1, which as root would signal every process of the machine.
    void send(int signal_number) const
    {
        if (pid_ > 0)
            kill(pid_, signal_number);
    }
    // The wait status of the ended program.
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    bool read_more()
    {
        char buffer[65536];
        ssize_t got = output_ >= 0 ? read(output_, buffer, sizeof buffer) : 0;
        if (got <= 0)
            return false;
        seen_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string seen_;
};
