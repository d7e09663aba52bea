// The file that a report reads: opened as cat opens it, looked at once, and
// read through a C stream of its own whose position is kept here, so that a
// file costs the system calls it needs and no more (open, one fstat, the
// reads, close). A regular file is read at that position (pread), so that
// ftello and fseeko cost nothing, and what the read-ahead holds (large files
// under the check: read_ahead.h) is taken from it; a pipe or a device is read
// as it comes, and cannot seek.
#pragma once

#include "common/file.h"
#include "viewer/read_ahead.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>

class InputFile {
public:
    // Opens `path` for reading; a FIFO waits for its writer. nullptr where it
    // cannot be opened or is a directory. Where `named` is given, a stat of
    // `path` found it a regular file of that status, and the file opened is
    // taken to be that one: should another take its name between the two,
    // its reads fail or end where that status says, as for a file that
    // changes while it is read.
    static std::unique_ptr<InputFile> open(const char* path, const struct stat* named = nullptr);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::FILE* stream() const { return stream_.get(); }
    // A regular file, which can be read again from its start and whose size
    // is known; a pipe or a device is neither.
    bool regular() const { return regular_; }
    // The size the status gave a regular file.
    std::uint64_t size() const { return size_; }

    // Starts reading the file ahead from its start, where it is a large
    // regular file (read_ahead.h), in place of any read-ahead before.
    void read_ahead();
    // The read-ahead running, or nullptr.
    ReadAhead* ahead() const { return ahead_.get(); }

private:
    InputFile(int fd, const struct stat& status);
    static ssize_t read(void* cookie, char* into, std::size_t size);
    static int seek(void* cookie, off64_t* offset, int whence);

    Descriptor fd_;
    bool regular_ = false;
    std::uint64_t size_ = 0;
    off_t position_ = 0;  // of the next read, for a regular file
    std::unique_ptr<ReadAhead> ahead_;
    File stream_;
};
