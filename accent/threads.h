// The threads that a conversion spreads over several cores: how many cores
// the process may use, and threads that have all ended before the
// conversion returns.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>

// The cores this process may run on (its affinity mask, as taskset or a
// container's cpuset leaves it), at least 1.
std::size_t usable_cores();

// Threads that each run `work(context)`, all joined when the owner goes;
// what `work` returns is not looked at.
class Threads {
public:
    // The most that one owner starts.
    static constexpr std::size_t MOST = 16;

    // Starts `count` of them (at most MOST), or as many as the system lets
    // start (a limit on processes): see started().
    Threads(std::size_t count, void* (*work)(void*), void* context);
    ~Threads();
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    std::size_t started() const { return started_; }

private:
    std::array<pthread_t, MOST> threads_{};
    std::size_t started_ = 0;
};
