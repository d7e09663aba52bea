// replacement/: the safe replacement of a named file by a new version of it,
// for any tool that rewrites a user's file. Its promise: the named file is
// always whole, either exactly as it was or wholly the new version, whatever
// ends the run (a crash, a kill, a full or failing disk); it keeps its
// identity (owner, group, mode, ACL, extended attributes, inode flags,
// links); a change made by another program during the run is seen and wins;
// and only the files that this run created are ever removed, in the folder
// that holds the named file wherever it is moved. The one exception: a file
// that must be rewritten in place (other names, a bind mount, an identity a
// new file cannot take) can be left part rewritten by a SIGKILL, a crash or a
// disk that fails the rewrite and the undo, or, where no lease holds other
// programs off, by another program that writes it during the rewrite; the
// whole new version, and where one was made a copy of the old, are then kept
// beside it and their paths returned (in_place.h).
//
// This header is the only way in: it creates, renames and removes files, and
// decides how the result takes the named file's place. It prints nothing:
// every step returns what failed (outcome.h), for the tool to say.
#pragma once

#include "common/file.h"
#include "replacement/folder_syncs.h"
#include "replacement/named_file.h"
#include "replacement/outcome.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

// The parts of a temporary file: its stream, its descriptor, its name. Whoever
// owns them removes the file when they go, and so does every signal that ends
// the run (signals.h), unless it has taken the named file's place or has been
// kept as the only whole copy of the result. The named file's folder must
// outlive them.
struct TempFileParts;
struct TempFilePartsRemover {
    void operator()(TempFileParts* parts) const;
};
using TempFileOwner = std::unique_ptr<TempFileParts, TempFilePartsRemover>;

class FinishedTempFile;

// The temporary file of this run while it is written: created exclusively,
// for its owner only, beside the named file, in the folder held open
// (NamedFile), which must outlive it.
class TempFile {
public:
    // Where the new version is written; null until create_temp_file has made it.
    std::FILE* stream() const;

private:
    friend ReplacementFailure create_temp_file(const NamedFile& named, std::size_t slot,
                                               TempFile& temp);
    friend std::optional<FinishedTempFile> finish_temp_file(TempFile&& temp);

    TempFileOwner parts_;
};

// The temporary file once everything written to it has gone out: the only
// form that may be patched and may take the named file's place, so that no
// byte still in the stream's buffer can be lost or land after a patch.
class FinishedTempFile {
public:
    // Writes `bytes` over those at `offset` (a field known only once the
    // whole file is written). Returns 0, or -1 when the write failed.
    int write_at(std::span<const std::uint8_t> bytes, off_t offset) const;

private:
    friend std::optional<FinishedTempFile> finish_temp_file(TempFile&& temp);
    friend ReplacementOutcome replace_named_file(NamedFile& named, FinishedTempFile finished,
                                                 FolderSyncs& folder_syncs);

    explicit FinishedTempFile(TempFileOwner parts) : parts_(std::move(parts)) {}

    TempFileOwner parts_;
};

// Where the result will take the named file's place by rename (a file with
// one name), on a file system that can, the file is made without a name,
// and gets one only to take the named file's place: however the run ends,
// nothing of it is left. Otherwise, and whenever it is to be kept, its name
// begins with the named file's temp_prefix. `slot` is the signal slot of the
// thread that runs this file (signals.h). TEMP_NOT_CREATED when it cannot be
// made.
ReplacementFailure create_temp_file(const NamedFile& named, std::size_t slot, TempFile& temp);

// Flushes everything written to the temporary file, which `temp` then holds
// no more. Empty when any write failed (TEMP_NOT_WRITTEN): the file is removed.
std::optional<FinishedTempFile> finish_temp_file(TempFile&& temp);

// Syncs the finished temporary file (a failure is TEMP_NOT_WRITTEN) and puts
// it in place of the named file. By rename when the named file has no other
// name and the temporary file can be given exactly its owner, group, mode,
// extended attributes (ACLs included) and the inode flags a user may set
// (chattr's d, A, S and their kind); otherwise, or when the name cannot be
// renamed over (a file bind-mounted on its own), by rewriting the named file
// in place, so that every name and every attribute stays. NOT_WRITABLE when
// the user may not write the named file, CHANGED when another program changed
// it during the run (the file is then left as that program made it). A
// rewrite that fails once it has begun puts the original back; when even
// that fails, or another program wrote the file during the rewrite, or the
// file cannot be closed after it, the outcome names the kept temporary file
// and, where one was made, a synced copy of the original, and holds the
// signals until the caller has said so. After a rename the folder, which
// `named` then holds no more, is synced through `folder_syncs`.
ReplacementOutcome replace_named_file(NamedFile& named, FinishedTempFile finished,
                                      FolderSyncs& folder_syncs);
