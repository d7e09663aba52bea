#include "replacement/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

// What a signal's thread removes: the live temporary file that the slot
// names, changed only while its owner holds it.
struct CleanupSlot {
    std::mutex mutex;
    int folder = -1;   // the named file's folder, held open by its owner
    std::string name;  // empty: none
};

namespace {

constexpr int CLEANUP_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGABRT, SIGUSR1,   SIGUSR2, SIGPIPE,
    SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Made once, before the handlers, and never freed: the signal's thread may
// use them until the process ends, after main has returned.
CleanupSlot* slots = nullptr;
std::size_t slot_count = 0;
sem_t signal_came;
// The first cleanup signal that came, or 0.
std::atomic<int> noted_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

// Only what is async-signal-safe.
void note_signal(int signal_number)
{
    int none = 0;
    if (noted_signal.compare_exchange_strong(none, signal_number))
        (void)sem_post(&signal_came);
}

[[noreturn]] void wait_for_the_end()
{
    for (;;)
        pause();
}

void* end_run_on_signal(void*)
{
    while (sem_wait(&signal_came) != 0) {
    }
    // Each slot is kept locked: no file is made or named any more.
    for (std::size_t i = 0; i < slot_count; ++i) {
        slots[i].mutex.lock();
        if (!slots[i].name.empty())
            (void)unlinkat(slots[i].folder, slots[i].name.c_str(), 0);
    }
    const int signal_number = noted_signal.load();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    (void)sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Every cleanup signal's default action ends the process: raise returns
    // only if something else ends it first.
    (void)raise(signal_number);
    // cppcheck-suppress unreachableCode
    wait_for_the_end();
}

}  // namespace

sigset_t cleanup_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : CLEANUP_SIGNALS)
        sigaddset(&set, signal_number);
    // Known only at run time: the C library keeps the lowest ones for itself.
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(&set, signal_number);
    return set;
}

int handle_cleanup_signals(std::size_t count)
{
    if (slots != nullptr || sem_init(&signal_came, 0, 0) != 0)
        return -1;
    slots = new CleanupSlot[count];
    slot_count = count;
    // Its thread takes no signal itself: each goes to a thread that works.
    sigset_t all, previous;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread{};
    const bool started = pthread_create(&thread, nullptr, end_run_on_signal, nullptr) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        slot_count = 0;
        return -1;
    }
    (void)pthread_detach(thread);
    struct sigaction action = {};
    action.sa_handler = note_signal;
    action.sa_mask = cleanup_signal_set();
    // The run goes on until the thread ends it: calls that the handler
    // interrupts go on too.
    action.sa_flags = SA_RESTART;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&action.sa_mask, signal_number) != 1)
            continue;
        struct sigaction previous_action = {};
        if (sigaction(signal_number, nullptr, &previous_action) == 0 &&
            previous_action.sa_handler != SIG_IGN)
            (void)sigaction(signal_number, &action, nullptr);
    }
    return 0;
}

void let_a_signal_end_the_run()
{
    if (noted_signal.load() != 0)
        wait_for_the_end();
}

SlotHold::SlotHold(std::size_t slot) : slot_(slot < slot_count ? &slots[slot] : nullptr)
{
    sigset_t set = cleanup_signal_set();
    (void)pthread_sigmask(SIG_BLOCK, &set, &previous_);
    if (noted_signal.load() != 0)
        wait_for_the_end();
    if (slot_ != nullptr)
        slot_->mutex.lock();
}

SlotHold::~SlotHold()
{
    if (slot_ != nullptr)
        slot_->mutex.unlock();
    (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SlotHold::name(int folder, const std::string& name)
{
    if (slot_ == nullptr)
        return;
    slot_->folder = folder;
    slot_->name = name;
}

void SlotHold::clear()
{
    if (slot_ != nullptr)
        slot_->name.clear();
}
