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
// beside it and named (in_place.h).
//
// This header is the only way in: it creates, renames and removes files, and
// decides how the result takes the named file's place.
#pragma once

#include "common/file.h"
#include "replacement/named_file.h"
#include "replacement/temp_name.h"

#include <cstdio>
#include <memory>
#include <string>

// Gives every closed standard descriptor (0, 1, 2) to /dev/null, opened for
// reading only: otherwise the named or the temporary file would take that
// number, and the progress lines would be written into the result. Writes to a
// standard stream that was closed still fail. Returns -1 when /dev/null cannot
// be opened.
int hold_standard_descriptors();

// The temporary file of this run: created exclusively, for its owner only,
// beside the named file, in the folder held open (NamedFile). Whoever owns
// it removes the file when it goes, and so does every signal that ends the
// run (signals.h), unless it has taken the named file's place or has been
// kept as the only whole copy of the result.
class TempFile {
public:
    TempFile();
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::FILE* stream() const { return stream_.get(); }
    // The file the stream writes to; -1 before it is made and after it is closed.
    int descriptor() const;
    const std::string& path() const { return path_; }
    // Whether a sync of its write-back, begun in the background during the
    // pass, failed: the run's own sync of the file then does not report it.
    bool write_back_failed() const;
    // From now on neither the owner nor a signal removes anything by this name:
    // it names the replaced file, or a result that must be kept.
    void release_name();

private:
    friend int create_temp_file(const NamedFile& named, TempFile& temp);
    friend int replace_named_file(NamedFile& named, TempFile& temp);

    void remove();

    struct Output;  // what the stream writes through
    // Both the stream's, so declared before it.
    std::unique_ptr<Output> output_;
    std::unique_ptr<char[]> buffer_;
    File stream_;
    Descriptor folder_;  // the named file's folder, which holds it
    std::string name_;   // its name there
    std::string path_;   // and the path by which messages name it
    bool ours_ = false;  // name_ names the file this run created
};

// Prints "Temp File creation Error!\n" and returns -1 when it cannot be made.
int create_temp_file(const NamedFile& named, TempFile& temp);

// Flushes everything written to the temporary file. Prints "Temp File writing
// Error!\n" and returns -1 when any write failed.
int finish_temp_file(TempFile& temp);

// Syncs the finished temporary file (a failure is "Temp File writing
// Error!\n") and puts it in place of the named file. By rename when the named
// file has no other name and the temporary file can be given exactly its
// owner, group, mode, extended attributes (ACLs included) and the inode flags
// a user may set (chattr's d, A, S and their kind); otherwise, or when the
// name cannot be renamed over (a file bind-mounted on its own), by rewriting
// the named file in place, so that every name and every attribute stays.
// Prints "File Copying Error!\n" when the user may not write the named file
// or another program changed it during the run (the file is then left as that
// program made it), and returns -1 on any failure. A rewrite that fails once
// it has begun puts the original back; when even that fails, or another
// program wrote the file during the rewrite, or the file cannot be closed
// after it, it keeps the temporary file and prints "Result kept in %s\n" with
// its name, and "Original kept in %s\n" with the name of a synced copy of
// the original where it made one, before a signal held meanwhile ends the run.
int replace_named_file(NamedFile& named, TempFile& temp);
