#include "viewer/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Below this the file is read in less time than a thread takes to start.
constexpr std::uint64_t SMALLEST_FILE = std::uint64_t{8} * 1024 * 1024;

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::of(int fd, std::uint64_t size)
{
    if (size < SMALLEST_FILE)
        return nullptr;
    return std::make_unique<ReadAhead>(fd);
}

ReadAhead::ReadAhead(int fd)
    : fd_(fd),
      memory_(std::make_unique_for_overwrite<std::uint8_t[]>(BLOCK_SIZE * BLOCKS)),
      reader_([this] { read_blocks(); })
{
}

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

void ReadAhead::read_blocks()
{
    off_t offset = 0;
    for (std::uint64_t block = 0;; ++block) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || block - released_ < BLOCKS; });
            if (stopping_)
                return;
        }
        std::uint8_t* into = memory_.get() + block % BLOCKS * BLOCK_SIZE;
        std::size_t got = 0;
        while (got < BLOCK_SIZE) {
            ssize_t count = pread(fd_, into + got, BLOCK_SIZE - got, offset + static_cast<off_t>(got));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            got += static_cast<std::size_t>(count);
        }
        std::lock_guard lock(mutex_);
        blocks_[block % BLOCKS] = {offset, got};
        read_ = block + 1;
        // A short block: the file's end, or a read that failed, which the
        // check meets itself when it reads on.
        ended_ = got < BLOCK_SIZE;
        changed_.notify_all();
        if (ended_)
            return;
        offset += static_cast<off_t>(got);
    }
}

std::span<const std::uint8_t> ReadAhead::bytes_at(off_t offset, std::size_t size)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        while (released_ < read_) {
            const Block& block = blocks_[released_ % BLOCKS];
            if (offset < block.offset)
                return {};  // behind what was read
            if (offset < block.offset + static_cast<off_t>(block.size)) {
                auto at = static_cast<std::size_t>(offset - block.offset);
                return {memory_.get() + released_ % BLOCKS * BLOCK_SIZE + at,
                        std::min(size, block.size - at)};
            }
            // Wholly behind the offset: done with, its room free again.
            ++released_;
            changed_.notify_all();
        }
        if (ended_)
            return {};
        changed_.wait(lock);
    }
}
