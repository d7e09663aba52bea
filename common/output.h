// Standard output is where every tool reports its results, so a failed write
// there (a full disk, a closed pipe) must reach the exit status.
#pragma once

#include <cstdio>

// What a tool's step returns when a write to standard output failed: nothing
// more can be said, so no further file is handled, and the run ends as after
// -1 (255).
inline constexpr int OUTPUT_FAILED = -2;

// Gives every closed standard descriptor (0, 1, 2) to /dev/null, opened for
// reading only: otherwise the next file a tool opens would take that number,
// and what it prints would be written into that file. Writes to a standard
// stream that was closed still fail. Called first thing; returns -1 when
// /dev/null cannot be opened.
int hold_standard_descriptors();

// Gives standard output and standard error streams that write through
// write_all, so that a full non-blocking pipe or terminal (another program
// that shares it set O_NONBLOCK) is waited on: the C library's own streams
// drop what they hold at EAGAIN. Clearing O_NONBLOCK instead would change the
// open file description for every program that shares it. Buffered as the C
// library buffers them: standard output by lines on a terminal, by its block
// size otherwise; standard error not at all. Called before anything is
// written; returns -1, the C library's streams kept, when they cannot be made.
int wait_on_full_standard_streams();

// Flushes standard output and returns 0 when everything written to it so far
// has gone out, -1 when any write failed.
int finish_standard_output();

// The same for any stream a tool reports on (standard output, or one that
// holds a file's lines until they are printed): 0 when everything written to
// it so far has gone out, -1 when any write failed.
int finish_output(std::FILE* report);

// False when standard output is closed (`tool >&-`). A file opened then would
// take its descriptor, and look like the output itself.
bool standard_output_is_open();

// True when `input` is a regular file that standard output writes too (the
// same device and inode), as in `tool f >> f`, where a copy would read what
// it has just written.
bool is_standard_output(std::FILE* input);

// Where `fd` is a pipe, makes it as large as the system lets an ordinary
// user make one (/proc/sys/fs/pipe-max-size), or as near to that as the
// user's share of pipe memory allows; never smaller. Each write into a full
// pipe waits for the reader to take its share out, and every wait is a
// switch between the two processes. Says nothing where it cannot.
void enlarge_pipe(int fd);
