#include "common/batch.h"

#include "common/file.h"
#include "common/options.h"
#include "common/output.h"
#include "common/threads.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Among several names, one line on standard error for a name whose run
// failed, so that it is found among the others' lines or when standard
// output goes elsewhere: the tool, the name and the failure its run printed
// last or, where it printed none, what became of standard output.
void name_failure(const char* tool, const char* path, const FileRun& run)
{
    if (tool == nullptr || (run.status != -1 && run.status != OUTPUT_FAILED))
        return;
    const char* failure = run.failure;
    if (run.status == OUTPUT_FAILED || (failure == nullptr && std::ferror(stdout) != 0))
        failure = "Standard output cannot be written\n";
    else if (failure == nullptr)
        failure = "Failed\n";
    std::fprintf(stderr, "%s: %s: %s", tool, path, failure);
}

// The file stat(path) finds, where it is a regular one.
bool stat_regular(const char* path, struct stat& found)
{
    return stat(path, &found) == 0 && S_ISREG(found.st_mode);
}

int one_after_another(std::span<const std::string_view> paths, const char* tool, const FileJob& job)
{
    if (paths.size() < 2)
        tool = nullptr;
    return handle_every_file(paths, [tool, &job](const char* path) {
        struct stat found = {};
        const FileRun run = job({path, stat_regular(path, found) ? &found : nullptr, stdout, 0});
        name_failure(tool, path, run);
        return run.status;
    });
}

// The most lines held for the names whose turn has not come: past it, a
// worker takes no further name but one for each worker past the turn, so
// that a slow file (a disk that is slow to sync it, a long check) holds up
// neither the others nor more memory than this.
constexpr std::size_t MOST_HELD_BYTES = std::size_t{16} << 20;
// The most lines one name holds before its turn: past it, its run waits for
// its turn (a listing of many chunks).
constexpr std::size_t MOST_HELD_FOR_ONE = std::size_t{256} << 10;
// A worker's stream hands its lines over as its buffer fills, and whenever
// the run flushes it.
constexpr std::size_t STREAM_BUFFER_SIZE = std::size_t{64} << 10;
// A run's frames: lumvex's check, and buffers of 64 KiB.
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{1} << 20;

// Several files at once: each worker takes the next name and runs it whole,
// its lines held; this thread prints each name's lines in turn, as they come
// for the name whose turn it is, and whole for the others once it is theirs.
class Pool {
public:
    Pool(std::span<const std::string_view> paths, const char* tool, SameFile same_file,
         const FileJob& job)
        : paths_(paths), names_(paths.size()), tool_(tool), same_file_(same_file), job_(job)
    {
    }

    // Starts `workers` threads and prints every name's lines in turn; false,
    // with nothing done, when not one thread could be started.
    bool run_workers(std::size_t workers, int& status);

private:
    // One name's place in the run.
    struct Name {
        enum class State { WAITING, TAKEN, FOR_MAIN, DONE };
        State state = State::WAITING;
        std::string lines;  // printed by its run, not yet on standard output
        FileRun run;
        // It was found: which file it is (the same for every link to it), and
        // which name in which folder, links followed (the same whatever file
        // a run before it renamed there).
        bool identified = false;
        dev_t device = 0;
        ino_t inode = 0;
        dev_t folder_device = 0;
        ino_t folder_inode = 0;
        std::string entry;
    };
    // A worker's own stream, and the name it runs.
    struct Worker {
        Pool* pool = nullptr;
        std::size_t index = 0;
        std::vector<char> buffer;
        File report;
    };

    static void* work(void* self);
    void take_names(Worker& worker, std::size_t number);
    bool identify(std::size_t index, struct stat& found);
    bool earlier_run_on_same_file(std::size_t index) const;
    static ssize_t hold_lines(void* cookie, const char* bytes, std::size_t count);
    int print_in_turn();
    // Waits on `movable_`, counted, so that it is woken only when a worker waits.
    void wait_to_move(std::unique_lock<std::mutex>& lock);
    void stop();

    bool may_take_next() const
    {
        return next_ < turn_ + workers_.size() || held_bytes_ < MOST_HELD_BYTES;
    }

    std::span<const std::string_view> paths_;
    std::vector<Name> names_;
    const char* tool_;
    SameFile same_file_;
    const FileJob& job_;
    // Made before the threads start, and never moved: their streams point to them.
    std::vector<Worker> workers_;

    std::mutex mutex_;
    std::condition_variable printable_;  // the name whose turn it is has lines, or is done
    // A worker may go on: the turn moved, a run ended, the run stopped.
    std::condition_variable movable_;
    std::size_t waiting_to_move_ = 0;
    std::size_t next_ = 0;        // the next name to hand out
    std::size_t turn_ = 0;        // the name whose lines go out now
    std::size_t held_bytes_ = 0;  // the lines held, of every name
    bool stopped_ = false;        // no name is handed out, no line taken
    std::size_t started_ = 0;     // the workers numbered so far

    // The folders of the names, by the path that names them.
    std::map<std::string, struct stat> folders_;
};

bool Pool::identify(std::size_t index, struct stat& found)
{
    Name& name = names_[index];
    const std::string_view given = paths_[index];
    struct stat link = {};
    if (lstat(given.data(), &link) != 0)
        return false;
    std::string real;
    std::string_view entry_path = given;
    if (S_ISLNK(link.st_mode)) {
        char resolved[PATH_MAX];
        if (stat(given.data(), &found) != 0 || realpath(given.data(), resolved) == nullptr)
            return false;
        real = resolved;
        entry_path = real;
    } else {
        found = link;
    }
    const std::size_t slash = entry_path.rfind('/');
    std::string folder = ".";
    if (slash != std::string_view::npos)
        folder = slash == 0 ? "/" : std::string(entry_path.substr(0, slash));
    auto known = folders_.find(folder);
    if (known == folders_.end()) {
        struct stat status = {};
        if (stat(folder.c_str(), &status) != 0)
            return false;
        known = folders_.emplace(folder, status).first;
    }
    name.device = found.st_dev;
    name.inode = found.st_ino;
    name.folder_device = known->second.st_dev;
    name.folder_inode = known->second.st_ino;
    name.entry = entry_path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    return true;
}

bool Pool::earlier_run_on_same_file(std::size_t index) const
{
    const Name& name = names_[index];
    for (std::size_t earlier = turn_; earlier < index; ++earlier) {
        const Name& other = names_[earlier];
        if (!other.identified || other.state == Name::State::DONE)
            continue;
        if ((other.device == name.device && other.inode == name.inode) ||
            (other.folder_device == name.folder_device && other.folder_inode == name.folder_inode &&
             other.entry == name.entry))
            return true;
    }
    return false;
}

ssize_t Pool::hold_lines(void* cookie, const char* bytes, std::size_t count)
{
    const auto& worker = *static_cast<const Worker*>(cookie);
    Pool& pool = *worker.pool;
    const std::size_t index = worker.index;
    std::unique_lock<std::mutex> lock(pool.mutex_);
    Name& name = pool.names_[index];
    while (!pool.stopped_ && index != pool.turn_ && name.lines.size() >= MOST_HELD_FOR_ONE)
        pool.wait_to_move(lock);
    // Nothing more goes out: the run is told so, as by a failed write.
    if (pool.stopped_)
        return 0;
    name.lines.append(bytes, count);
    pool.held_bytes_ += count;
    if (index == pool.turn_)
        pool.printable_.notify_one();
    return static_cast<ssize_t>(count);
}

void Pool::wait_to_move(std::unique_lock<std::mutex>& lock)
{
    ++waiting_to_move_;
    movable_.wait(lock);
    --waiting_to_move_;
}

void* Pool::work(void* self)
{
    auto* pool = static_cast<Pool*>(self);
    std::size_t number = 0;
    {
        std::lock_guard<std::mutex> lock(pool->mutex_);
        number = ++pool->started_;
    }
    pool->take_names(pool->workers_[number - 1], number);
    return nullptr;
}

void Pool::take_names(Worker& worker, std::size_t number)
{
    std::FILE* report = worker.report.get();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!stopped_ && next_ < names_.size() && !may_take_next())
            wait_to_move(lock);
        if (stopped_ || next_ >= names_.size())
            return;
        const std::size_t index = next_++;
        Name& name = names_[index];
        struct stat found = {};
        if (same_file_ == SameFile::IN_TURN) {
            // Looked at while names are handed out, so that two names of one
            // file are known as such in the order they were given.
            name.identified = identify(index, found);
        } else {
            // Only the stat, and outside the lock: held by one worker at a
            // time, it made the workers wait for each other on small files.
            lock.unlock();
            const bool found_it = stat(paths_[index].data(), &found) == 0;
            lock.lock();
            name.identified = found_it;
        }
        if (!name.identified || !S_ISREG(found.st_mode)) {
            name.state = Name::State::FOR_MAIN;
            if (index == turn_)
                printable_.notify_one();
            continue;
        }
        name.state = Name::State::TAKEN;
        bool waited = false;
        while (same_file_ == SameFile::IN_TURN && !stopped_ && earlier_run_on_same_file(index)) {
            waited = true;
            wait_to_move(lock);
        }
        if (stopped_)
            return;
        lock.unlock();

        worker.index = index;
        std::clearerr(report);
        // What stat found may be out of date after a wait: the run looks again.
        const FileRun run = job_({paths_[index].data(), waited ? nullptr : &found, report, number});
        (void)std::fflush(report);  // its last lines go to the name's place

        lock.lock();
        name.run = run;
        name.state = Name::State::DONE;
        if (index == turn_)
            printable_.notify_one();
        // A later name of the same file may go on.
        if (waiting_to_move_ > 0)
            movable_.notify_all();
    }
}

int Pool::print_in_turn()
{
    int status = 0;
    for (std::size_t index = 0; index < names_.size(); ++index) {
        Name& name = names_[index];
        std::unique_lock<std::mutex> lock(mutex_);
        turn_ = index;
        // A worker may take a name further on, or hand over the lines it
        // held back for this one.
        if (waiting_to_move_ > 0)
            movable_.notify_all();
        for (;;) {
            printable_.wait(lock, [&name] {
                return !name.lines.empty() || name.state == Name::State::DONE ||
                       name.state == Name::State::FOR_MAIN;
            });
            std::string lines;
            lines.swap(name.lines);
            held_bytes_ -= lines.size();
            const bool ended = name.state != Name::State::TAKEN;
            lock.unlock();
            std::fwrite(lines.data(), 1, lines.size(), stdout);
            if (std::ferror(stdout) != 0)
                stop();
            lock.lock();
            if (ended)
                break;
        }
        const bool for_main = name.state == Name::State::FOR_MAIN;
        FileRun run = name.run;
        lock.unlock();
        if (for_main)
            run = job_({paths_[index].data(), nullptr, stdout, 0});
        name_failure(tool_, paths_[index].data(), run);
        // Each file's lines go out before the next file is opened, which may
        // wait (a FIFO) or fail: what was said stays said, and a failed
        // output is seen at once.
        if (run.status == OUTPUT_FAILED || finish_standard_output() != 0) {
            stop();
            return -1;
        }
        status = combine_status(status, run.status);
    }
    return status;
}

void Pool::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    movable_.notify_all();
}

bool Pool::run_workers(std::size_t workers, int& status)
{
    workers_.reserve(workers);
    while (workers_.size() < workers) {
        Worker& worker = workers_.emplace_back();
        worker.pool = this;
        worker.buffer.resize(STREAM_BUFFER_SIZE);
        worker.report.reset(
            fopencookie(&worker, "w",
                        {.read = nullptr, .write = hold_lines, .seek = nullptr, .close = nullptr}));
        if (!worker.report || std::setvbuf(worker.report.get(), worker.buffer.data(), _IOFBF,
                                           worker.buffer.size()) != 0) {
            workers_.pop_back();
            break;
        }
    }
    if (workers_.empty())
        return false;
    Threads threads(workers_.size(), work, this, WORKER_STACK_SIZE);
    if (threads.started() == 0)
        return false;
    status = print_in_turn();
    stop();
    return true;
}

}  // namespace

int jobs_from_environment(const char* tool, const char* variable, std::size_t& jobs)
{
    const char* setting = std::getenv(variable);
    if (setting == nullptr) {
        jobs = std::min(usable_cores(), MOST_JOBS);
        return 0;
    }
    // Digits alone, and no more of them than MOST_JOBS has.
    static_assert(MOST_JOBS < 1000);
    const std::string_view text = setting;
    std::size_t count = 0;
    bool plain = !text.empty() && text.size() <= 3 && text.front() != '0';
    for (std::size_t at = 0; plain && at < text.size(); ++at) {
        plain = text[at] >= '0' && text[at] <= '9';
        count = count * 10 + static_cast<std::size_t>(text[at] - '0');
    }
    if (!plain || count > MOST_JOBS) {
        std::fprintf(stderr, "%s: %s is not a number from 1 to %zu\n", tool, variable, MOST_JOBS);
        return -1;
    }
    jobs = count;
    return 0;
}

int handle_files(std::span<const std::string_view> paths, std::size_t jobs, const char* tool,
                 SameFile same_file, const FileJob& job)
{
    if (jobs > 1 && paths.size() > 1) {
        Pool pool(paths, tool, same_file, job);
        int status = 0;
        if (pool.run_workers(std::min(jobs, paths.size()), status))
            return status;
        // Not one thread could be started: one after another, then.
    }
    return one_after_another(paths, tool, job);
}
