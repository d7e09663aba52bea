/*
 * Starts other programs with fork and exec, exchanges bytes with them over pipes, and handles the
 * scratch files that tests need around them. A one-shot run feeds the input and gathers output and
 * errors in one poll loop until both streams end, then reaps the child. An interactive run keeps
 * the child alive between calls, so that a caller can alternate writing input with waiting for
 * output. Both report the end of the child as one number: its exit code, or 128 plus the signal
 * that killed it.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Copies the parent's environment without the names in either list, then appends the set entries.
// With A=1 and B=2 inherited, A unset and B=3 set, the child gets B=3 alone. A name in both lists
// ends up set.
std::vector<std::string> environment_for(const ProcessOptions& options)
{
    std::vector<std::string> environment;
    auto overridden = [&](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('='));
        for (const std::string& unset : options.unset_environment) {
            if (unset == name)
                return true;
        }
        // The inherited entry has to go, since a lookup that takes the first match would find it
        // before the appended one.
        for (const std::string& set : options.set_environment) {
            if (set.substr(0, set.find('=')) == name)
                return true;
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry))
            environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), options.set_environment.begin(),
                       options.set_environment.end());
    return environment;
}

}  // namespace

// The pointers lead into `strings`, which must outlive them and stay unchanged. The null at the
// end is how exec finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Throws when a pipe, the fork or poll fails; a program that cannot be executed shows up as status
// 127 instead. With an output path set, standard output goes to that file and `result.output`
// stays empty.
ProcessResult run_program(const std::vector<std::string>& arguments, const ProcessOptions& options)
{
    // A child that exits before reading all its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int to_child[2], from_child[2], errors_from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0 || pipe(errors_from_child) != 0)
        throw std::runtime_error("pipe failed");

    // Prepared before the fork, so that the child has no need to build them between fork and exec.
    std::vector<std::string> argument_strings = arguments;
    std::vector<std::string> environment = environment_for(options);
    std::vector<char*> argv = pointers_to(argument_strings);
    std::vector<char*> envp = pointers_to(environment);

    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        dup2(to_child[0], 0);
        if (!options.output_path.empty()) {
            // Opened before the chdir below, so a relative output path is resolved against the
            // parent's working directory.
            int out = open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0)
                _exit(126);
            dup2(out, 1);
            close(out);
        } else {
            dup2(from_child[1], 1);
        }
        dup2(errors_from_child[1], 2);
        // The child must not keep the write end of its own input, or it would never see end of
        // file there.
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], errors_from_child[0],
                       errors_from_child[1]})
            close(fd);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(126);
        // An ignored signal stays ignored across exec, so the default is restored for the program.
        signal(SIGPIPE, SIG_DFL);
        // No PATH search takes place: the first argument is the path itself, and a relative one is
        // resolved after the chdir.
        execve(argv[0], argv.data(), envp.data());
        // Reached only when exec fails. `_exit` skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    // While the parent held these write ends, its reads would never report end of file and the
    // loop below would not finish.
    close(to_child[0]);
    close(from_child[1]);
    close(errors_from_child[1]);
    if (options.started)
        options.started(child);

    ProcessResult result;
    std::size_t written = 0;
    int input_fd = to_child[1];
    if (options.input.empty()) {
        close(input_fd);
        input_fd = -1;
    }
    int output_fd = from_child[0];
    int errors_fd = errors_from_child[0];
    // The child may fill its output pipe before it has read all its input, so
    // feed and drain together.
    while (output_fd >= 0 || errors_fd >= 0) {
        // Byte by byte, the next byte waits until the pipe is empty again;
        // the wait is polled, since no event tells when the reader has read.
        int unread = 0;
        bool hold_input = options.input_byte_by_byte && input_fd >= 0 &&
                          ioctl(input_fd, FIONREAD, &unread) == 0 && unread > 0;
        // poll passes over negative descriptors, so -1 serves both for input on hold and for
        // streams already closed.
        pollfd fds[3] = {{hold_input ? -1 : input_fd, POLLOUT, 0},
                         {output_fd, POLLIN, 0},
                         {errors_fd, POLLIN, 0}};
        // On hold, wake after 1 ms to check the pipe again; otherwise sleep until something
        // happens.
        if (poll(fds, 3, hold_input ? 1 : -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        if (input_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            std::size_t piece = options.input_byte_by_byte ? 1 : 65536;
            ssize_t n = write(input_fd, options.input.data() + written,
                              std::min(options.input.size() - written, piece));
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // A failed write, such as EPIPE from a child that has quit, ends the input but not the
            // run, so output is still collected.
            if (n < 0 || written == options.input.size()) {
                close(input_fd);
                input_fd = -1;
            }
        }
        // `fd` and `into` are references, so storing -1 through them is what ends the outer loop.
        struct Drain {
            int& fd;
            std::string& into;
            short revents;
        };
        for (Drain drain : {Drain{output_fd, result.output, fds[1].revents},
                            Drain{errors_fd, result.errors, fds[2].revents}}) {
            // A hang-up can arrive without data; the read then returns 0 and the descriptor is
            // closed.
            if (drain.fd < 0 || (drain.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(drain.fd, buffer, sizeof buffer);
            if (n > 0) {
                drain.into.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(drain.fd);
                // cppcheck-suppress unreadVariable ; fd refers to the caller's descriptor
                drain.fd = -1;
            }
        }
    }
    // The child may close its outputs while still reading input; without end of file here it might
    // never exit.
    if (input_fd >= 0)
        close(input_fd);

    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

// The child inherits the environment unchanged, and its standard error is discarded.
InteractiveRun::InteractiveRun(const std::vector<std::string>& arguments)
{
    signal(SIGPIPE, SIG_IGN);
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argument_strings = arguments;
    std::vector<char*> argv = pointers_to(argument_strings);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], null})
            close(fd);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_fd_ = from_child[0];
}

// Kills and reaps a child that `wait` has not already collected.
InteractiveRun::~InteractiveRun()
{
    close_input();
    if (output_fd_ >= 0)
        close(output_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Repeats until every byte is written, since one write may take only a part. Throws if the child
// no longer reads.
void InteractiveRun::write_input(const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(input_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write to the program");
        written += static_cast<std::size_t>(n);
    }
}

// Can be called repeatedly: -1 marks the input as closed already.
void InteractiveRun::close_input()
{
    if (input_ >= 0)
        close(input_);
    input_ = -1;
}

// `expected` is the whole output since the start, not just the new part. Having read "a", a wait
// for "ab" goes on; having read "x", it fails at once. The time limit applies to each wait for
// more bytes, not to the total.
bool InteractiveRun::wait_for_output(const std::string& expected, int seconds)
{
    while (output_.size() < expected.size() && expected.starts_with(output_)) {
        pollfd fd = {output_fd_, POLLIN, 0};
        int ready = poll(&fd, 1, seconds * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[65536];
        ssize_t n = read(output_fd_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_ == expected;
}

int InteractiveRun::wait()
{
    // End of input first, then drain, then reap: a child blocked on a full output pipe could not
    // exit.
    close_input();
    char buffer[65536];
    for (ssize_t n; (n = read(output_fd_, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // Keeps the destructor from signalling a process id that the system may have given to another
    // process.
    pid_ = -1;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

ScratchDirectory::ScratchDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "suite-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    // An empty file sets the fail bit on `bytes`, yet `str` still returns the empty string that is
    // wanted.
    bytes << file.rdbuf();
    return bytes.str();
}

std::vector<std::string> directory_entries(const std::filesystem::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}
