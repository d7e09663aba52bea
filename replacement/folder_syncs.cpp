/*
 * Folder descriptors pass through one queue, guarded by the mutex, from callers of sync to a
 * single worker thread that the first call starts and the destructor ends and joins.
 */
#include "replacement/folder_syncs.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

FolderSyncs::~FolderSyncs()
{
    if (!started_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    handed_.notify_one();
    (void)pthread_join(syncer_, nullptr);
}

void FolderSyncs::sync(Descriptor folder)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
        // With every signal held, so that each goes to a thread that works (signals.h).
        sigset_t all, previous;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_SETMASK, &all, &previous);
        started_ = pthread_create(&syncer_, nullptr, sync_all, this) == 0;
        (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!started_) {
            lock.unlock();
            (void)fsync(folder.get());
            return;
        }
    }
    // Released, since the worker closes it after the sync.
    folders_.push_back(folder.release());
    lock.unlock();
    handed_.notify_one();
}

void* FolderSyncs::sync_all(void* self)
{
    auto* syncs = static_cast<FolderSyncs*>(self);
    std::unique_lock<std::mutex> lock(syncs->mutex_);
    for (;;) {
        syncs->handed_.wait(lock, [syncs] { return !syncs->folders_.empty() || syncs->ending_; });
        // Ending alone does not stop the worker: folders queued before it are synced first, and
        // the next wait returns at once.
        if (syncs->folders_.empty())
            return nullptr;
        std::vector<int> due = std::move(syncs->folders_);
        // A moved-from vector is not promised to be empty.
        syncs->folders_.clear();
        // Unlocked, so that callers can queue more during the slow syncs.
        lock.unlock();
        for (int folder : due) {
            (void)fsync(folder);
            (void)close(folder);
        }
        lock.lock();
    }
}
