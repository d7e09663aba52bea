// The start of the disk's work on a file while it is still being written, so
// that the fsync that makes it durable finds little left to do. Every few MiB
// the data written goes to the device; every few tens of MiB a sync on a
// thread of its own, one at a time, has a device with a write cache make that
// much durable while the pass goes on (a thread rather than Linux AIO, whose
// context takes tens of milliseconds to tear down). Only a head start: the
// caller's final fsync alone makes the file durable. A background sync that
// fails takes its failure from that fsync (both sync the same open file
// description, which reports an error once), so the caller asks failed() too.
// No second description of the file is opened: one would break a write lease
// on it (in_place.h).
#pragma once

#include "common/file.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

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
    // Whether a background sync failed; waits for the one in flight.
    bool failed();

private:
    void sync_in_background();
    static void* sync_once(void* self);

    int fd_;
    off_t written_ = 0;
    off_t sent_ = 0;            // the bytes before this have gone to the device
    off_t synced_ = 0;          // the last background sync began after these bytes
    bool unavailable_ = false;  // no thread: no more tries
    std::atomic<bool> failed_ = false;
    pthread_t syncer_{};
    bool syncer_started_ = false;  // and not yet joined
    std::atomic<bool> syncing_ = false;
};
