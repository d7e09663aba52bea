#include "replacement/write_back.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

WriteBack::~WriteBack()
{
    if (syncer_started_)
        (void)pthread_join(syncer_, nullptr);
}

bool WriteBack::failed()
{
    if (syncer_started_) {
        (void)pthread_join(syncer_, nullptr);
        syncer_started_ = false;
    }
    return failed_.load(std::memory_order_acquire);
}

void WriteBack::written(std::size_t count)
{
    written_ += static_cast<off_t>(count);
    if (written_ - sent_ < WRITE_BACK_STEP)
        return;
    // Without a wait, whose error check would take a failure away from the
    // final fsync. A file system that cannot do this only misses the head start.
    (void)sync_file_range(fd_, sent_, written_ - sent_, SYNC_FILE_RANGE_WRITE);
    sent_ = written_;
    if (!unavailable_ && written_ - synced_ >= BACKGROUND_SYNC_STEP)
        sync_in_background();
}

void WriteBack::sync_in_background()
{
    if (syncing_.load(std::memory_order_acquire))
        return;  // the one before is still at work: tried again after the next step
    if (syncer_started_) {
        (void)pthread_join(syncer_, nullptr);  // it has ended: no wait
        syncer_started_ = false;
    }
    // The thread starts with every signal held, so that none interrupts the
    // sync: each goes to a thread that works (signals.h).
    sigset_t all, previous;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &previous);
    syncing_.store(true, std::memory_order_relaxed);
    syncer_started_ = pthread_create(&syncer_, nullptr, sync_once, this) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!syncer_started_) {
        syncing_.store(false, std::memory_order_relaxed);
        unavailable_ = true;
        return;
    }
    synced_ = written_;
}

void* WriteBack::sync_once(void* self)
{
    auto* write_back = static_cast<WriteBack*>(self);
    if (fdatasync(write_back->fd_) != 0)
        write_back->failed_.store(true, std::memory_order_release);
    write_back->syncing_.store(false, std::memory_order_release);
    return nullptr;
}
