#include "viewer/read_ahead.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Below this the file is read in less time than a thread takes to start.
constexpr std::uint64_t SMALLEST_FILE = std::uint64_t{8} * 1024 * 1024;

// How long a wait spins: several blocks' time, and well under what waking
// a sleeping thread takes on a virtual machine's idle core.
constexpr auto LONGEST_SPIN = std::chrono::microseconds(50);

// A reader's frames are a few calls deep.
constexpr std::size_t READER_STACK_SIZE = std::size_t{64} * 1024;

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::of(int fd, std::uint64_t size)
{
    if (size < SMALLEST_FILE)
        return nullptr;
    std::unique_ptr<ReadAhead> ahead(new ReadAhead(fd));
    auto read = [](void* context) -> void* {
        static_cast<ReadAhead*>(context)->read_blocks();
        return nullptr;
    };
    ahead->readers_ = std::make_unique<Threads>(READERS, read, ahead.get(), READER_STACK_SIZE);
    if (ahead->readers_->started() == 0)
        return nullptr;
    return ahead;
}

ReadAhead::ReadAhead(int fd)
    : fd_(fd), memory_(std::make_unique_for_overwrite<std::uint8_t[]>(BLOCK_SIZE * BLOCKS))
{
}

ReadAhead::~ReadAhead()
{
    stopping_.store(true);
    wake();
    readers_.reset();
}

template <typename Ready>
void ReadAhead::wait_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + LONGEST_SPIN;
    for (unsigned spins = 1;; ++spins) {
        if (ready())
            return;
        relax();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() > until)
            break;
    }
    std::unique_lock lock(mutex_);
    // Counted before ready() is asked again: a wake() after this sees it.
    sleeping_.fetch_add(1);
    changed_.wait(lock, ready);
    sleeping_.fetch_sub(1);
}

void ReadAhead::wake()
{
    if (sleeping_.load() == 0)
        return;
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void ReadAhead::read_blocks()
{
    while (!ended_.load()) {
        const std::uint64_t block = next_.fetch_add(1);
        wait_until([&] { return stopping_.load() || block - released_.load() < BLOCKS; });
        if (stopping_.load())
            return;
        const auto offset = static_cast<off_t>(block * BLOCK_SIZE);
        std::uint8_t* into = memory_.get() + block % BLOCKS * BLOCK_SIZE;
        std::size_t got = 0;
        while (got < BLOCK_SIZE) {
            ssize_t count =
                pread(fd_, into + got, BLOCK_SIZE - got, offset + static_cast<off_t>(got));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            got += static_cast<std::size_t>(count);
        }
        Block& kept = blocks_[block % BLOCKS];
        kept.size = got;
        if (got < BLOCK_SIZE)
            ended_.store(true);
        kept.read.store(block + 1);
        wake();
    }
}

std::span<const std::uint8_t> ReadAhead::bytes_at(off_t offset, std::size_t size)
{
    // Only this thread moves released_.
    std::uint64_t released = released_.load(std::memory_order_relaxed);
    for (;;) {
        Block& block = blocks_[released % BLOCKS];
        wait_until([&] { return block.read.load() == released + 1; });
        const auto start = static_cast<off_t>(released * BLOCK_SIZE);
        if (offset < start)
            return {};  // behind what was read
        if (offset < start + static_cast<off_t>(block.size)) {
            auto at = static_cast<std::size_t>(offset - start);
            return {memory_.get() + released % BLOCKS * BLOCK_SIZE + at,
                    std::min(size, block.size - at)};
        }
        // Past a short block, the file is the check's to read.
        if (block.size < BLOCK_SIZE)
            return {};
        // Wholly behind the offset: done with, its room free again.
        released_.store(++released);
        wake();
    }
}
