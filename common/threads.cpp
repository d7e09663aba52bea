#include "common/threads.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

std::size_t usable_cores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&cores), 1));
}

int jobs_from_environment(const char* variable, std::size_t& jobs)
{
    const char* setting = std::getenv(variable);
    if (setting == nullptr) {
        jobs = usable_cores();
        return 0;
    }
    // Digits alone, without a sign, spaces or a leading zero, and no more of
    // them than MOST_JOBS has.
    static_assert(MOST_JOBS < 1000);
    std::string_view text = setting;
    if (text.empty() || text.size() > 3 || text[0] == '0')
        return -1;
    std::size_t count = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9')
            return -1;
        count = count * 10 + static_cast<std::size_t>(digit - '0');
    }
    if (count > MOST_JOBS)
        return -1;
    jobs = count;
    return 0;
}

Threads::Threads(std::size_t count, void* (*work)(void*), void* context, std::size_t stack_size)
{
    pthread_attr_t attributes;
    bool sized = pthread_attr_init(&attributes) == 0;
    if (sized)
        (void)pthread_attr_setstacksize(&attributes, stack_size);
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
