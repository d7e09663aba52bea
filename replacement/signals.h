// The signals that end a run before its temporary file is gone:
// every signal whose default action ends the process, except SIGKILL and
// SIGSTOP, which cannot be caught, and the faults of the program's own code
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), after which it may not
// be trusted to do anything more. SIGABRT is caught: anyone may send it.
#pragma once

#include <signal.h>

// All of them, real-time signals included.
sigset_t cleanup_signal_set();

// Gives every cleanup signal to `handler`, which runs with all of them held,
// except a signal that the caller chose to ignore (nohup, a background job):
// that one stays ignored.
void install_cleanup_handlers(void (*handler)(int));

// Holds the cleanup signals for its lifetime: one that comes meanwhile is
// delivered when it ends.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};
