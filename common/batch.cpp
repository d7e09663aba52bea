#include "common/batch.h"

#include "common/options.h"
#include "common/output.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

int one_after_another(std::span<const std::string_view> paths, const char* tool,
                      const FileJob& job)
{
    int status = 0;
    const bool several = paths.size() > 1;
    for (std::string_view path : paths) {
        // Each path views a whole argv entry, so its data is a terminated string.
        struct stat found = {};
        const bool looked = stat(path.data(), &found) == 0;
        const FileRun run = job({path.data(), looked ? &found : nullptr, stdout, 0});
        if (several)
            name_failure(tool, path.data(), run.status, run.failure);
        // Each file's lines go out before the next file is opened, which may
        // wait (a FIFO) or fail: what was said stays said, and a failed
        // output is seen at once.
        if (run.status == OUTPUT_FAILED || finish_standard_output() != 0)
            return -1;
        status = combine_status(status, run.status);
    }
    return status;
}

// Several files at once: each worker takes the next name and runs it whole,
// its lines held; this thread prints each name's lines in turn, as they come
// for the name whose turn it is, and whole for the others once it is theirs.
class Pool {
public:
    Pool(std::span<const std::string_view> paths, std::size_t at_once, const FileJob& job)
        : paths_(paths), names_(paths.size()), at_once_(at_once), job_(job)
    {
    }

    // Starts the workers, as many as can be, up to one per name: false when
    // not one could be started.
    bool start();
    // Prints every name's lines in turn, then lets the workers go; returns
    // the combined status.
    int run_to_end(const char* tool);

private:
    // One name's place in the run.
    struct Name {
        std::string lines;  // printed by its run, not yet on standard output
        bool done = false;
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
    // The stream a run prints on: the lines go to its name's place.
    struct Held {
        Pool* pool;
        std::size_t index;
    };

    static void* work(void* self);
    void take_names(std::size_t worker);
    bool identify(std::size_t index, struct stat& found);
    bool earlier_run_on_same_file(std::size_t index) const;
    static ssize_t hold_lines(void* cookie, const char* bytes, std::size_t count);
    int print_in_turn(const char* tool);

    std::span<const std::string_view> paths_;
    std::vector<Name> names_;
    std::size_t at_once_;
    const FileJob& job_;
    // Whether a worker may take the next name: always within one name for
    // each worker past the name whose turn it is, and further while the lines
    // held for later names stay few, so that a slow file (a disk that is slow
    // to sync it) holds up neither the others nor more memory than this.
    static constexpr std::size_t MOST_HELD_BYTES = std::size_t{16} << 20;
    bool may_take_next() const
    {
        return next_ < turn_ + at_once_ || held_bytes_ < MOST_HELD_BYTES;
    }

    std::mutex mutex_;
    std::condition_variable printable_;  // the name whose turn it is has lines, or is done
    std::condition_variable movable_;    // a worker may go on: the turn moved, a run ended
    std::size_t next_ = 0;               // the next name to hand out
    std::size_t turn_ = 0;               // the name whose lines go out now
    std::size_t held_bytes_ = 0;         // the lines held, of every name
    bool stopped_ = false;               // no name is handed out any more
    std::atomic<bool> output_failed_ = false;

    // The folders of the names, by the path that names them.
    std::map<std::string, struct stat> folders_;
    std::vector<pthread_t> workers_;
    std::size_t next_worker_ = 0;  // the number the next worker started takes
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
        if (!other.identified || other.done)
            continue;
        if ((other.device == name.device && other.inode == name.inode) ||
            (other.folder_device == name.folder_device &&
             other.folder_inode == name.folder_inode && other.entry == name.entry))
            return true;
    }
    return false;
}

ssize_t Pool::hold_lines(void* cookie, const char* bytes, std::size_t count)
{
    const auto* held = static_cast<const Held*>(cookie);
    Pool& pool = *held->pool;
    // Nothing more goes out: the run is told so, as by a failed write.
    if (pool.output_failed_.load())
        return 0;
    {
        std::lock_guard<std::mutex> lock(pool.mutex_);
        pool.names_[held->index].lines.append(bytes, count);
        pool.held_bytes_ += count;
    }
    pool.printable_.notify_one();
    return static_cast<ssize_t>(count);
}

void* Pool::work(void* self)
{
    auto* pool = static_cast<Pool*>(self);
    std::size_t worker = 0;
    {
        std::lock_guard<std::mutex> lock(pool->mutex_);
        worker = pool->next_worker_++;
    }
    pool->take_names(worker);
    return nullptr;
}

void Pool::take_names(std::size_t worker)
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        movable_.wait(lock,
                      [this] { return stopped_ || next_ >= names_.size() || may_take_next(); });
        if (stopped_ || next_ >= names_.size())
            return;
        const std::size_t index = next_++;
        Name& name = names_[index];
        // Looked at while names are handed out, so that two names of one file
        // are known as such in the order they were given.
        struct stat found = {};
        name.identified = identify(index, found);
        bool waited = false;
        while (name.identified && earlier_run_on_same_file(index)) {
            waited = true;
            movable_.wait(lock);
            if (stopped_)
                return;
        }
        lock.unlock();

        Held held{this, index};
        FileRun run{-1, nullptr};
        std::FILE* report = fopencookie(
            &held, "w", {.read = nullptr, .write = hold_lines, .seek = nullptr, .close = nullptr});
        if (report != nullptr) {
            // What stat found may be out of date after a wait: the run looks again.
            run = job_({paths_[index].data(), name.identified && !waited ? &found : nullptr,
                        report, worker});
            std::fclose(report);  // its last lines go to the name's place
        }
        lock.lock();
        name.run = run;
        name.done = true;
        lock.unlock();
        printable_.notify_one();
        movable_.notify_all();
    }
}

int Pool::print_in_turn(const char* tool)
{
    int status = 0;
    for (std::size_t index = 0; index < names_.size(); ++index) {
        Name& name = names_[index];
        std::unique_lock<std::mutex> lock(mutex_);
        turn_ = index;
        movable_.notify_all();
        for (;;) {
            printable_.wait(lock, [&name] { return !name.lines.empty() || name.done; });
            const std::string lines = std::move(name.lines);
            name.lines.clear();
            held_bytes_ -= lines.size();
            const bool done = name.done;
            lock.unlock();
            movable_.notify_all();
            std::fwrite(lines.data(), 1, lines.size(), stdout);
            if (std::ferror(stdout) != 0)
                output_failed_.store(true);
            lock.lock();
            if (done)
                break;
        }
        const FileRun run = name.run;
        lock.unlock();
        name_failure(tool, paths_[index].data(), run.status, run.failure);
        if (run.status == OUTPUT_FAILED || finish_standard_output() != 0) {
            output_failed_.store(true);
            return -1;
        }
        status = combine_status(status, run.status);
    }
    return status;
}

bool Pool::start()
{
    const std::size_t wanted = std::min(at_once_, names_.size());
    for (std::size_t i = 0; i < wanted; ++i) {
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, work, this) != 0)
            break;
        workers_.push_back(thread);
    }
    return !workers_.empty();
}

int Pool::run_to_end(const char* tool)
{
    const int status = print_in_turn(tool);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    movable_.notify_all();
    for (pthread_t thread : workers_)
        (void)pthread_join(thread, nullptr);
    return status;
}

}  // namespace

std::size_t processors_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

int parse_files_at_once(std::string_view text, std::size_t& count)
{
    if (text.empty() || text.size() > 4 || text.front() == '0')
        return -1;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value > MOST_FILES_AT_ONCE)
        return -1;
    count = value;
    return 0;
}

int handle_files(std::span<const std::string_view> paths, std::size_t at_once, const char* tool,
                 const FileJob& job)
{
    if (at_once > 1 && paths.size() > 1) {
        Pool pool(paths, at_once, job);
        if (pool.start())
            return pool.run_to_end(tool);
        // Not one thread could be started: one after another, then.
    }
    return one_after_another(paths, tool, job);
}
