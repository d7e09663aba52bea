// A synced copy of the named file beside it, made before a rewrite in place
// where the rewrite may fail midway or another program may write the file
// meanwhile, so that the original can be put back, or at worst kept and
// named; removed once it is no longer needed.
#pragma once

#include "common/file.h"
#include "replacement/copy.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

// The modification and access times that `status` describes, which the
// reservation or the rewrite set to now. The change time cannot be given
// back, nor, by a user who is not the file's owner, these.
void put_times_back(int target, const struct stat& status);

class OriginalCopy {
public:
    // In `folder`, whose path (with its trailing slash) is `folder_path`,
    // named `prefix` and a unique suffix (temp_name.h).
    OriginalCopy(int folder, std::string folder_path, std::string_view prefix)
        : folder_(folder), path_(std::move(folder_path)), prefix_(prefix)
    {
    }
    // Removes the copy unless it is kept.
    ~OriginalCopy();
    OriginalCopy(const OriginalCopy&) = delete;
    OriginalCopy& operator=(const OriginalCopy&) = delete;

    // From `original`, of `size` bytes; the folder synced too, so that a
    // crash during the rewrite still finds the copy. Returns 0 or -1.
    int make(int original, off_t size, Block& block);
    // Writes the original back over `target`, truncated to the original size
    // first, so that a file system that reflinks shares the copy's extents
    // and needs no room, and gives back its times; synced before the copy
    // may go. Returns 0 or -1.
    int put_back(int target, const struct stat& status, Block& block) const;
    // Its path from now on, for the message that names it.
    const std::string& keep()
    {
        kept_ = true;
        return path_;
    }

private:
    int folder_;
    std::string path_;  // the folder's path, then the copy's
    std::string_view prefix_;
    std::string name_;
    Descriptor descriptor_;
    bool kept_ = false;
};
