// The file named on the command line: opened as the user named it, locked
// against other runs for the whole run, and known by the folder that holds
// it and its name there, beside which the temporary file goes. That folder is
// held open: the file is found, replaced and its temporary file made and
// removed relative to it, wherever it is moved meanwhile, and never in
// another that takes its old path.
#pragma once

#include "common/file.h"
#include "replacement/outcome.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

struct NamedFile {
    // What the names of the files made beside it begin with (temp_name.h).
    std::string_view temp_prefix;
    std::string folder_as_given;     // the path by which `folder` was opened
    std::string name;                // its name in `folder`
    Descriptor folder;               // the folder that holds it, open for reading
    struct stat status = {};         // as it was when this run got the lock
    Descriptor name_lock;            // on FUSE, the lock that reaches the file's other names
    std::unique_ptr<char[]> buffer;  // the stream's, so declared before it
    File stream;                     // open for reading, and locked, until the run ends
    // The stream's descriptor is open for writing too: the file has other
    // names, so it is rewritten in place, through this one description, which
    // alone can then hold a write lease on it.
    bool writable = false;
    int descriptor() const { return fileno(stream.get()); }
    // The real path of its folder as it is now, with the trailing slash (so
    // "/" for the root folder): what the paths of the files made beside it
    // begin with, in the lines that name them.
    std::string folder_path() const;
};

// Opens `path` for reading (a file with other names for reading and writing,
// where the user may write it) as given, so that the kernel follows a symbolic
// link and refuses one it protects (fs.protected_symlinks), without ever
// blocking, and without making a terminal put in its place meanwhile the run's
// controlling terminal. Then takes an exclusive lock on it, waiting for as long
// as another run holds one; a name given meanwhile to another file (the other
// run's result) is opened again. On FUSE, where each name of a file with
// several is an inode of its own to the kernel and a lock reaches no other
// name, runs on names of one mount that share `temp_prefix` take turns all
// the same. `found`, when given, is what stat(path) found just before (so that
// it is not asked twice). Returns NOT_OPENED, NOT_REGULAR or NOT_LOCATED when
// it cannot.
ReplacementFailure open_named_file(const char* path, std::string_view temp_prefix,
                                   const struct stat* found, NamedFile& named);

// Whether the named file is still in its folder under its name and as it
// was when the lock was taken: another program may have written it
// meanwhile, or put another file in its place.
bool named_file_unchanged(const NamedFile& named);
