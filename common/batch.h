// A run over several names, one file after another or several files at once
// on a pool of threads. Either way it prints exactly what the runs naming one
// file each, one after another, print: each file's lines whole, in the order
// of the names, the failed names on standard error after them, and it ends
// with the highest of their statuses.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <span>
#include <string_view>

// The most files a run works on at once: enough for any machine's cores, few
// enough that their held lines and open files stay small.
inline constexpr std::size_t MOST_FILES_AT_ONCE = 1024;

// What one name's run ended with: the status that a run naming it alone ends
// with (OUTPUT_FAILED included), and the failure line it printed last, or null.
struct FileRun {
    int status = 0;
    const char* failure = nullptr;
};

// What one name's run is given.
struct FileTurn {
    const char* path;  // the name, a terminated string
    // What stat(path) found just before the run, or null when it failed or
    // may be stale: the run then looks again.
    const struct stat* found;
    // Where the run prints its lines: standard output, or a stream that holds
    // them until they are printed in turn. A write to it fails once standard
    // output has failed, so that finish_output(report) tells the run whether
    // what it said so far reached standard output or may still do so.
    std::FILE* report;
    // Which of the threads runs it: 0 up to the number of files at once, so
    // that each thread can have what is its own (a signal slot).
    std::size_t worker;
};

using FileJob = std::function<FileRun(const FileTurn& turn)>;

// The processors this process may run on (its affinity, as nproc counts
// them), at least 1.
std::size_t processors_available();

// Reads a number of files at once: decimal digits alone, without a sign, a
// space or a leading zero, from 1 to MOST_FILES_AT_ONCE. Returns 0 and sets
// `count`, or -1 for any other text.
int parse_files_at_once(std::string_view text, std::size_t& count);

// Hands every name to `job`, `at_once` at a time (1: one after another on
// this thread, each printing straight to standard output; more: a pool of as
// many threads, never more than the names, each taking the next name). Two
// names of one file never run at once: the later one starts once the
// earlier has ended, and sees its result. They are the same name in the same
// folder, however spelled and through whatever symbolic links, which a run
// may have given another file meanwhile; or two links of one file (the same
// device and inode). Among several names, each one whose run failed is
// named on standard error by `tool` with its failure (name_failure). A
// failed standard output stops the run: no name is handed out after it, and
// the runs under way see their report fail. Returns the combined status.
int handle_files(std::span<const std::string_view> paths, std::size_t at_once, const char* tool,
                 const FileJob& job);
