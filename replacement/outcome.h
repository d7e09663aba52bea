// What a replacement tells its caller. Nothing here prints: each tool says
// it in its own words, and prints it where and when it wants.
#pragma once

#include "replacement/signals.h"

#include <memory>
#include <string>

// What failed. The named file is as it was unless the outcome keeps a result.
enum class ReplacementFailure {
    NONE,
    NOT_OPENED,    // the named file cannot be opened or read, or is a folder
    NOT_REGULAR,   // it is no regular file (a FIFO, a device): never replaced
    NOT_LOCATED,   // its real path, or the folder that holds it, cannot be found
    NOT_WRITABLE,  // the user may not write it
    CHANGED,       // another program changed it during the run: its version stays
    NOT_REPLACED,  // the rename or the rewrite in place failed
    TEMP_NOT_CREATED,
    TEMP_NOT_WRITTEN,  // a write or the sync of the temporary file failed
    TEMP_NOT_READ,     // the temporary file could not be read back for a rewrite
};

struct ReplacementOutcome {
    ReplacementFailure failure = ReplacementFailure::NONE;
    // The path of the temporary file, kept because the named file may be
    // part rewritten, or was changed by another program during a rewrite:
    // the whole result is there. Empty when nothing was kept.
    std::string result_kept;
    // The path of a kept, synced copy of the original, or empty.
    std::string original_kept;
    // Held while something kept is named nowhere yet: a signal that comes
    // meanwhile ends the run only once the caller has said where they are
    // and lets the outcome go.
    std::unique_ptr<SlotHold> slot_held;

    bool failed() const { return failure != ReplacementFailure::NONE; }
};

// The outcome of a failure that kept nothing: the named file is as it was.
inline ReplacementOutcome nothing_kept(ReplacementFailure failure)
{
    ReplacementOutcome outcome;
    outcome.failure = failure;
    return outcome;
}
