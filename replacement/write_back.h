// The start of the disk's work on a file while it is still being written, so
// that the fsync that makes it durable finds little left to do. Every few MiB
// the data written goes to the device; every few tens of MiB a sync on a
// thread of its own, one at a time, has a device with a write cache make that
// much durable while the pass goes on (a thread rather than Linux AIO, whose
// context takes tens of milliseconds to tear down). Only a head start: the
// caller's final fsync alone makes the file durable, and it still reports
// every failure of the write-back started here.
#pragma once

#include "common/file.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <optional>

// Enough that each start costs little, little enough that the last one leaves
// the final sync a short wait.
inline constexpr off_t WRITE_BACK_STEP = off_t{4} * 1024 * 1024;
// Each sync costs a flush of the device's cache, however little it holds.
inline constexpr off_t BACKGROUND_SYNC_STEP = off_t{16} * 1024 * 1024;

// Follows a file written from its start, one byte after the other, through
// `fd`. A file smaller than BACKGROUND_SYNC_STEP never gets a background sync.
class WriteBack {
public:
    explicit WriteBack(int fd) : fd_(fd) {}
    // Waits for the background sync in flight, if any.
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // `count` more bytes were written after those before.
    void written(std::size_t count);

private:
    void sync_in_background();
    static void* sync_once(void* self);

    int fd_;
    off_t written_ = 0;
    off_t sent_ = 0;    // the bytes before this have gone to the device
    off_t synced_ = 0;  // the last background sync began after these bytes
    // A second open file description of the file, read-only, for the
    // background syncs: a failure that one of them sees is then still
    // reported to the final fsync through `fd`.
    std::optional<Descriptor> sync_descriptor_;
    bool unavailable_ = false;  // no second description or no thread: no more tries
    pthread_t syncer_{};
    bool syncer_started_ = false;  // and not yet joined
    std::atomic<bool> syncing_ = false;
};
