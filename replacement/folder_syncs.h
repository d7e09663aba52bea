// The syncs that make a run's renames durable: the folder whose entry a
// rename changed is synced on a thread of its own, so that the next file's
// work does not wait for it, and every one of them is done before the run
// ends. One sync covers every rename in its folder before it, so that many
// files replaced at once cost a few waits for the disk, not one each. A
// crash meanwhile leaves the file whole, as it was or wholly new, as a crash
// before any sync of its folder does.
#pragma once

#include "common/file.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

class FolderSyncs {
public:
    FolderSyncs() = default;
    // Waits until every folder handed over is synced.
    ~FolderSyncs();
    FolderSyncs(const FolderSyncs&) = delete;
    FolderSyncs& operator=(const FolderSyncs&) = delete;

    // Takes `folder`, syncs it soon and closes it; syncs it at once where no
    // thread can be started. A file system that cannot sync a folder has
    // nothing left to undo: the rename has happened, so the result is not
    // looked at.
    void sync(Descriptor folder);

private:
    static void* sync_all(void* self);

    std::mutex mutex_;
    std::condition_variable handed_;
    std::vector<int> folders_;  // handed over, not yet synced
    bool ending_ = false;
    bool started_ = false;
    pthread_t syncer_{};
};
