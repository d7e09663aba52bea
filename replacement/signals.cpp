/*
 * Builds one signal set and uses it both to install the handler and to block delivery, so a signal
 * that can run the handler can also be postponed by a SignalsHeld.
 */
#include "replacement/signals.h"

namespace {

constexpr int CLEANUP_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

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

void install_cleanup_handlers(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    // Doubles as the loop's filter below; as the mask, it keeps a second cleanup signal from
    // interrupting the handler.
    action.sa_mask = cleanup_signal_set();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&action.sa_mask, signal_number) != 1)
            continue;
        struct sigaction previous = {};
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

SignalsHeld::SignalsHeld()
{
    sigset_t set = cleanup_signal_set();
    sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld()
{
    // Restores the saved mask instead of unblocking the set, so an inner hold, as when
    // replace_named_file calls replace_in_place after EBUSY, leaves the outer one in force.
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
