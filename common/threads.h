// The threads that a tool spreads its work over: how many cores the process
// may use, and threads that have all ended before the work returns.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <vector>

// The cores this process may run on (its affinity mask, as taskset or a
// container's cpuset leaves it, as nproc counts them), at least 1.
std::size_t usable_cores();

// Threads that each run `work(context)`, all joined when the owner goes;
// what `work` returns is not looked at.
class Threads {
public:
    // Starts `count` of them, each with a stack of `stack_size` bytes, or as
    // many as the system lets start (a limit on processes): see started().
    Threads(std::size_t count, void* (*work)(void*), void* context, std::size_t stack_size);
    ~Threads();
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    std::size_t started() const { return threads_.size(); }

private:
    std::vector<pthread_t> threads_;
};
