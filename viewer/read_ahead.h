// Reading a large file ahead of the check, on a thread of its own, so that
// copying the file out of the page cache and checking what was copied take
// place at the same time. The check's own thread asks for the bytes at
// increasing offsets and is handed them where they were read, without a
// further copy; whatever it cannot be handed (past a read error, past the
// file's end, behind what was read) it reads itself, as it would without.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

class ReadAhead {
public:
    // A read-ahead of the regular file open as `fd`, of `size` bytes, from
    // its start; none for a small file, which a thread would only slow. Its
    // blocks start at multiples of their size, so that a stream buffer whose
    // size divides it never reaches back behind the block it is in.
    static std::unique_ptr<ReadAhead> of(int fd, std::uint64_t size);
    explicit ReadAhead(int fd);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Up to `size` bytes of the file from `offset`, valid until the next
    // call; empty where they cannot be had from what was read ahead.
    std::span<const std::uint8_t> bytes_at(off_t offset, std::size_t size);

private:
    static constexpr std::size_t BLOCK_SIZE = std::size_t{128} * 1024;
    static constexpr std::size_t BLOCKS = 4;

    struct Block {
        off_t offset = 0;
        std::size_t size = 0;
    };
    void read_blocks();

    const int fd_;
    std::unique_ptr<std::uint8_t[]> memory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Block k of the file is kept in blocks_[k % BLOCKS]; the
    // blocks from released_ up to read_ are there to be taken.
    Block blocks_[BLOCKS];
    std::uint64_t read_ = 0;
    std::uint64_t released_ = 0;
    bool ended_ = false;     // the reading thread has read its last block
    bool stopping_ = false;  // the check needs no more
    std::thread reader_;
};
