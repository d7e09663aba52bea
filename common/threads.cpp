/*
 * Counts the cores open to the process, and runs a group of POSIX threads that the constructor
 * starts and the destructor joins. They all share one `context`, which must stay valid until those
 * joins are done.
 */
#include "common/threads.h"

#include <sched.h>
#include <unistd.h>

std::size_t usable_cores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&cores));
    // The system's mask is larger than this one (over 1024 cores): the cores
    // online, then.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

Threads::Threads(std::size_t count, void* (*work)(void*), void* context, std::size_t stack_size)
{
    pthread_attr_t attributes;
    bool sized = pthread_attr_init(&attributes) == 0;
    if (sized)
        (void)pthread_attr_setstacksize(&attributes, stack_size);
    // Room is made first, so that push_back cannot throw once a thread is running and leave it
    // with no owner to join it.
    threads_.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        pthread_t thread{};
        if (pthread_create(&thread, sized ? &attributes : nullptr, work, context) != 0)
            break;
        threads_.push_back(thread);
    }
    if (sized)
        (void)pthread_attr_destroy(&attributes);
}

Threads::~Threads()
{
    for (pthread_t thread : threads_)
        (void)pthread_join(thread, nullptr);
}
