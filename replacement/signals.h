// The signals that end a run before its temporary files are gone: every
// signal whose default action ends the process, except SIGKILL and SIGSTOP,
// which cannot be caught, and the faults of the program's own code (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), after which it may not be trusted
// to do anything more. SIGABRT is caught: anyone may send it.
//
// Their handler only notes that one came, so that it may interrupt any
// thread at any point (inside malloc, holding a lock) and leave nothing
// waiting for it. A thread of their own then waits for every file that is at
// a moment that must not be cut (its slot held), removes every live
// temporary file the slots name, and ends the run as the signal would. A run
// that works on several files at once gives each thread a slot of its own.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

// All of them, real-time signals included.
sigset_t cleanup_signal_set();

// Once for the run, before any temporary file is made: starts the thread,
// with `count` slots (0 to count - 1), and gives it every cleanup signal but
// one that the caller chose to ignore (nohup, a background job), which stays
// ignored. Returns -1, and changes nothing, when the thread cannot be started.
int handle_cleanup_signals(std::size_t count);

// Where the run would end by itself: when a cleanup signal has come, waits
// for its thread to end the run as the signal would, rather than end it with
// a status of its own; returns at once otherwise.
void let_a_signal_end_the_run();

// Holds one slot, and the cleanup signals of this thread, for its lifetime:
// a signal that comes meanwhile ends the run only after it, so that no file is
// left between its creation and its naming in the slot, between a rename and
// the slot's clearing, or halfway through a rewrite in place. Once a signal
// has come, a hold is never given: the thread waits for the run's end. Without
// handle_cleanup_signals (or for a slot beyond those) it holds the signals only.
class SlotHold {
public:
    explicit SlotHold(std::size_t slot);
    ~SlotHold();
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

    // From now on the slot names `name` in `folder`, a file this run made:
    // a signal removes it.
    void name(int folder, const std::string& name);
    // From now on the slot names no file: it has taken the named file's place,
    // or is kept, or is gone.
    void clear();

private:
    struct CleanupSlot* slot_;
    sigset_t previous_;
};
