#include "accent/threads.h"

#include <sched.h>

#include <algorithm>

namespace {

// A worker's frames, the walk's list of positions among them, take a few
// tens of KiB: a stack of its own size rather than one of RLIMIT_STACK,
// which may be 8 MiB or unlimited.
constexpr std::size_t THREAD_STACK_SIZE = std::size_t{256} * 1024;

}  // namespace

std::size_t usable_cores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&cores), 1));
}

Threads::Threads(std::size_t count, void* (*work)(void*), void* context)
{
    pthread_attr_t attributes;
    bool sized = pthread_attr_init(&attributes) == 0;
    if (sized)
        (void)pthread_attr_setstacksize(&attributes, THREAD_STACK_SIZE);
    for (count = std::min(count, MOST); started_ < count; ++started_) {
        if (pthread_create(&threads_[started_], sized ? &attributes : nullptr, work, context) != 0)
            break;
    }
    if (sized)
        (void)pthread_attr_destroy(&attributes);
}

Threads::~Threads()
{
    for (std::size_t k = 0; k < started_; ++k)
        (void)pthread_join(threads_[k], nullptr);
}
