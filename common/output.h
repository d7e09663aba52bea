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

// Keeps `message`, one of a tool's failure lines ("Not a png file!\n"), for
// name_failure(); print_failure() also prints it on standard output, as the
// report does. Kept per thread, as each file's run is on one.
void note_failure(const char* message);
void print_failure(const char* message);
// The failure this thread noted last, or nullptr: for a run on another
// thread to hand it to the one that names it.
const char* noted_failure();

// In a run over several names, one line on standard error for a name whose
// run failed (`file_status` -1 or OUTPUT_FAILED): the tool, the name and
// the failure that run printed last, so that it is found among the others'
// lines or when standard output goes elsewhere. Says nothing for a name
// whose run did not fail, and forgets the failure either way.
void name_failure(const char* tool, const char* path, int file_status);

// The same line for a tool that keeps each file's failure itself:
// `failure` is the failure line that the run printed last, or null when it
// printed none (then the line says what became of standard output).
void name_failure(const char* tool, const char* path, int file_status, const char* failure);

// Where `fd` is a pipe, makes it as large as the system lets an ordinary
// user make one (/proc/sys/fs/pipe-max-size), or as near to that as the
// user's share of pipe memory allows; never smaller. Each write into a full
// pipe waits for the reader to take its share out, and every wait is a
// switch between the two processes. Says nothing where it cannot.
void enlarge_pipe(int fd);
