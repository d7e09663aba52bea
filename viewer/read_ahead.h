// Reading a large file ahead of the check, on two threads of its own, so
// that copying the file out of the page cache and checking what was copied
// take place at the same time: one thread copies more slowly than the check
// takes the bytes in, two faster. The check's own thread asks for the bytes at
// increasing offsets and is handed them where they were read, without a
// further copy; whatever it cannot be handed (past a read error, past the
// file's end, behind what was read) it reads itself, as it would without.
//
// A wait spins for a while before it sleeps, since waking a sleeping thread
// takes longer than reading a block; a thread that hands a block over wakes
// the others only where one sleeps.
#pragma once

#include "common/threads.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

class ReadAhead {
public:
    // A read-ahead of the regular file open as `fd`, of `size` bytes, from
    // its start; none for a small file, which a thread would only slow, or
    // where no thread can be started (a limit on processes). Its
    // blocks start at multiples of their size, so that a stream buffer whose
    // size divides it never reaches back behind the block it is in.
    static std::unique_ptr<ReadAhead> of(int fd, std::uint64_t size);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Up to `size` bytes of the file from `offset`, valid until the next
    // call; empty where they cannot be had from what was read ahead.
    std::span<const std::uint8_t> bytes_at(off_t offset, std::size_t size);

private:
    static constexpr std::size_t BLOCK_SIZE = std::size_t{128} * 1024;
    static constexpr std::size_t BLOCKS = 4;
    static constexpr std::size_t READERS = 2;

    struct Block {
        // Block k of the file is here once `read` is k + 1.
        std::atomic<std::uint64_t> read{0};
        std::size_t size = 0;
    };
    explicit ReadAhead(int fd);
    // Reads the next block no reader has taken, and so on.
    void read_blocks();
    // Waits until `ready()`, spinning first; ready() reads what the other
    // thread changes before it calls wake().
    template <typename Ready>
    void wait_until(Ready ready);
    void wake();

    const int fd_;
    std::unique_ptr<std::uint8_t[]> memory_;
    // Block k of the file is read into blocks_[k % BLOCKS] once released_
    // has passed k - BLOCKS, and taken from there until released_ passes k.
    // A short block (the file's end, or a read that failed) is the last
    // taken; the check reads on by itself from its end.
    Block blocks_[BLOCKS];
    std::atomic<std::uint64_t> released_{0};
    std::atomic<std::uint64_t> next_{0};  // the next block to be taken by a reader
    std::atomic<bool> ended_{false};      // a reader has read a short block
    std::atomic<bool> stopping_{false};   // the check needs no more
    std::atomic<int> sleeping_{0};        // threads asleep in wait_until
    std::mutex mutex_;
    std::condition_variable changed_;
    // Last, so that they are joined before the rest goes.
    std::unique_ptr<Threads> readers_;
};
