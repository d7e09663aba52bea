#include "viewer/report_pool.h"

#include "common/options.h"
#include "common/output.h"
#include "common/threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// How many names a run may have taken, per worker, beyond the one being
// printed: enough that a slow file holds none of the others up for long.
// Workers that wait for room are woken once half of it is free, all at
// once: waking a thread costs more than reporting a small file.
constexpr std::size_t NAMES_AHEAD_PER_WORKER = 4;
// A worker hands its report's text over in pieces of this size, and the
// whole of it at its end.
constexpr std::size_t PIECE_SIZE = std::size_t{64} * 1024;
// The most text a report holds before its turn; past it, its worker waits.
constexpr std::size_t LARGEST_WAITING_TEXT = std::size_t{256} * 1024;
// A report's frames: the check, and buffers of chunk data of 64 KiB.
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{1} << 20;

// The report of one name, from the worker that takes it to the main thread.
struct Slot {
    enum class State { FREE, TAKEN, FOR_MAIN, DONE };
    State state = State::FREE;
    std::string text;  // handed over and not yet printed
    int status = 0;
    const char* failure = nullptr;
    bool at_turn = false;  // being printed: its text is taken as it comes
};

struct Pool {
    std::span<const std::string_view> paths;
    ReportOne report;
    std::mutex mutex;
    std::condition_variable slot_changed;  // for the main thread
    std::condition_variable room;          // for workers waiting to take a name
    std::size_t waiting_for_room = 0;
    std::condition_variable text_taken;    // for a worker waiting to hand text over
    std::size_t waiting_to_hand_over = 0;
    std::vector<Slot> slots;               // name k's in slots[k % slots.size()]
    std::size_t next = 0;                  // the next name to take
    std::size_t turn = 0;                  // the name being printed
    bool stopping = false;
};

// Where a worker's report goes: its own piece, handed over to its slot.
class HeldReport final : public ReportSink {
public:
    HeldReport(Pool& pool, Slot& slot) : pool_(pool), slot_(slot) {}

    void write(std::string_view text) override
    {
        piece_.append(text);
        if (piece_.size() >= PIECE_SIZE)
            hand_over();
    }

    void finish(int status, const char* failure)
    {
        std::lock_guard lock(pool_.mutex);
        take_piece();
        slot_.status = status;
        slot_.failure = failure;
        slot_.state = Slot::State::DONE;
        pool_.slot_changed.notify_one();
    }

private:
    void hand_over()
    {
        std::unique_lock lock(pool_.mutex);
        ++pool_.waiting_to_hand_over;
        pool_.text_taken.wait(lock, [&] {
            return pool_.stopping || slot_.at_turn || slot_.text.size() < LARGEST_WAITING_TEXT;
        });
        --pool_.waiting_to_hand_over;
        take_piece();
        pool_.slot_changed.notify_one();
    }

    // Moves the piece into the slot, without a copy where the slot is empty.
    void take_piece()
    {
        if (pool_.stopping)
            slot_.text.clear();
        else if (slot_.text.empty())
            slot_.text.swap(piece_);
        else
            slot_.text.append(piece_);
        piece_.clear();
    }

    Pool& pool_;
    Slot& slot_;
    std::string piece_;
};

void* work(void* context)
{
    Pool& pool = *static_cast<Pool*>(context);
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(pool.mutex);
            if (pool.next >= pool.turn + pool.slots.size()) {
                ++pool.waiting_for_room;
                pool.room.wait(lock, [&] {
                    return pool.stopping || pool.next < pool.turn + pool.slots.size();
                });
                --pool.waiting_for_room;
            }
            if (pool.stopping || pool.next >= pool.paths.size())
                return nullptr;
            index = pool.next++;
            pool.slots[index % pool.slots.size()].state = Slot::State::TAKEN;
        }
        Slot& slot = pool.slots[index % pool.slots.size()];
        // Each path views a whole argv entry, so its data is a terminated string.
        const char* path = pool.paths[index].data();
        struct stat status {};
        if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
            std::lock_guard lock(pool.mutex);
            slot.state = Slot::State::FOR_MAIN;
            pool.slot_changed.notify_one();
            continue;
        }
        HeldReport held(pool, slot);
        note_failure(nullptr);
        int result = pool.report(path, held, &status);
        held.finish(result, noted_failure());
    }
}

// Prints name `index`'s report as it comes (or, for a name left to this
// thread, runs it now, in its turn), notes its failure as this thread's own,
// calls `after` and returns the report's status.
int print_report(Pool& pool, std::size_t index, AfterReport after)
{
    Slot& slot = pool.slots[index % pool.slots.size()];
    const char* path = pool.paths[index].data();
    std::unique_lock lock(pool.mutex);
    slot.at_turn = true;
    // A worker waiting with text to hand over may be this report's.
    auto wake_waiting = [&] {
        if (pool.waiting_to_hand_over > 0)
            pool.text_taken.notify_all();
    };
    wake_waiting();
    for (;;) {
        pool.slot_changed.wait(lock, [&] {
            return !slot.text.empty() || slot.state == Slot::State::DONE ||
                   slot.state == Slot::State::FOR_MAIN;
        });
        const bool ended = slot.state != Slot::State::TAKEN;
        std::string text;
        text.swap(slot.text);
        if (!text.empty()) {
            wake_waiting();
            lock.unlock();
            standard_output_sink().write(text);
            lock.lock();
        }
        if (ended)
            break;
    }
    const bool for_main = slot.state == Slot::State::FOR_MAIN;
    int status = slot.status;
    const char* failure = slot.failure;
    lock.unlock();
    note_failure(failure);
    if (for_main)
        status = pool.report(path, standard_output_sink(), nullptr);
    after(path, status);
    return status;
}

}  // namespace

int report_at_once(std::span<const std::string_view> paths, std::size_t jobs, ReportOne report,
                   AfterReport after)
{
    Pool pool;
    pool.paths = paths;
    pool.report = report;
    jobs = std::min(jobs, paths.size());
    pool.slots.resize(jobs * NAMES_AHEAD_PER_WORKER);
    Threads workers(jobs, work, &pool, WORKER_STACK_SIZE);
    // Where no worker could start (a limit on processes), one file after another.
    if (workers.started() == 0) {
        return handle_every_file(paths, [&](const char* path) {
            note_failure(nullptr);
            int file_status = report(path, standard_output_sink(), nullptr);
            after(path, file_status);
            return file_status;
        });
    }
    int status = 0;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        int file_status = print_report(pool, index, after);
        // Each file's text goes out before the next one's, and a failed
        // output is seen at once: what was said stays said.
        if (file_status == OUTPUT_FAILED || finish_standard_output() != 0) {
            std::lock_guard lock(pool.mutex);
            pool.stopping = true;
            pool.room.notify_all();
            pool.text_taken.notify_all();
            return -1;
        }
        status = combine_status(status, file_status);
        std::lock_guard lock(pool.mutex);
        pool.slots[index % pool.slots.size()] = Slot{};
        pool.turn = index + 1;
        if (pool.waiting_for_room > 0 &&
            pool.turn + pool.slots.size() - pool.next >= pool.slots.size() / 2)
            pool.room.notify_all();
    }
    return status;
}
