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

// The most files a run works on at once: enough for a large machine's cores,
// few enough that the files they hold open stay within the usual limit of
// open files (1024), and their held lines small.
inline constexpr std::size_t MOST_JOBS = 256;

// How many files a run over several names works on at once, from the
// environment variable `variable` (KAVREL_JOBS): unset, one for each core the
// process may use (threads.h), at most MOST_JOBS; set, a number from 1 to
// MOST_JOBS in decimal digits alone, without a sign, a space or a leading
// zero. Anything else, an empty value included, is refused on standard error
// ("kavrel: KAVREL_JOBS is not a number from 1 to 256"), and -1 returned with
// `jobs` untouched: a run that guessed would not be the one asked for.
int jobs_from_environment(const char* tool, const char* variable, std::size_t& jobs);

// What one name's run ended with: the status that a run naming it alone ends
// with (OUTPUT_FAILED included), and the failure line it printed last, or
// null (it printed none, or printed nothing of what it found).
struct FileRun {
    int status = 0;
    const char* failure = nullptr;
};

// What one name's run is given.
struct FileTurn {
    const char* path;  // the name, a terminated string
    // The regular file that stat(path) found just before the run, or null
    // where it found none (then the run looks itself), or may be stale.
    const struct stat* found;
    // Where the run prints its lines: standard output, or a stream that holds
    // them until they are printed in turn. A write to it fails once standard
    // output has failed, so that finish_output(report) tells the run whether
    // what it said so far reached standard output or may still do so.
    std::FILE* report;
    // Which thread runs it, from 0 (the one that called handle_files) up to
    // `jobs`, so that each can have what is its own (a signal slot).
    std::size_t worker;
};

using FileJob = std::function<FileRun(const FileTurn& turn)>;

// Whether two names of one file may be run at once: a tool that replaces
// files runs them in turn, one that only reads them lets them overlap.
enum class SameFile { IN_TURN, AT_ONCE };

// Hands every name to `job`, `jobs` at a time (1: one after another on this
// thread, each printing straight to standard output; more: a pool of as many
// threads, never more than the names, each taking the next name and holding
// its lines; the lines of the name whose turn it is go out as they come).
// A name that is no regular file, as stat finds it (a FIFO, a device, one
// that cannot be found), is run by this thread in its turn, after every name
// before it: what it reads may wait for them. The names taken ahead of the
// turn are bounded by the lines they hold. With SameFile::IN_TURN, two names
// of one file never run at once: the later one starts once the earlier has
// ended, and sees its result. They are the same name in the same folder,
// however spelled and through whatever symbolic links, which a run may have
// given another file meanwhile; or two links of one file (the same device and
// inode). With SameFile::AT_ONCE, for runs that only read, a worker looks for
// its name by itself, without waiting on the others. Among several names,
// each one whose run failed is named on standard error by `tool` with its
// failure ("kavrel: a.png: Not a png file!"), unless `tool` is null (the
// runs' own lines name it). A failed standard output stops the run: no name
// is handed out after it, and the runs under way see their report fail.
// Returns the combined status (options.h), -1 once standard output failed.
int handle_files(std::span<const std::string_view> paths, std::size_t jobs, const char* tool,
                 SameFile same_file, const FileJob& job);
