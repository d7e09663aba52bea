// The command-line front end shared by the three tools: one-letter flags
// bundled after "-", whole long names after "--", the stop protocol that lets
// an informational flag end the program before any file is touched, and the
// loop that handles every file named. "--" ends the flags, so that a name
// beginning with "-" (a glob's match) is never taken for them.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

// The texts of the informational flags that every tool has: -h/--help,
// -v/--version and -l/--license, each of which ends the program.
struct InformationTexts {
    void (*print_usage)();
    void (*print_version)();
    void (*print_license)();
};

// A tool's own flags: letter i of `letters` and entry i of `names` are the
// short and long form of one flag, and `apply_flag` acts on that letter.
// `apply_flag` returns 0 to go on, non-zero when the program is to stop.
// The informational flags are not among them: `texts` prints theirs.
struct FlagTable {
    std::string_view letters;
    std::span<const std::string_view> names;
    int (*apply_flag)(char letter);
    InformationTexts texts;
};

// Acts on one argument that begins with "-". Unknown letters and long names
// are reported on standard error, counted in `unknown_flags` and skipped.
// Returns 1 when a flag asked the program to stop (after every known letter
// of a bundle has been applied), otherwise 0.
int parse_option(std::string_view argument, const FlagTable& table, int& unknown_flags);

struct Arguments {
    bool stop = false;  // an informational flag was handled
    // Flags were reported as unknown: a typo, or a name taken for flags. The
    // run is a failure, and a tool that changes files touches none.
    bool flag_unknown = false;
    // Every argument not beginning with "-", whole, in command-line order; an
    // empty argument names nothing and is left out.
    std::vector<std::string_view> input_paths;
};

// The argument loop of every main: flags act in command-line order wherever
// they stand, so they hold for every file named; after "--" every argument is
// a name. Stops at the first argument whose flags ask to stop, without looking
// at the arguments after it.
Arguments read_arguments(int argc, const char* const argv[], const FlagTable& table);

// The exit status of a run over several files, from the status that a run
// naming `file_status`'s file alone would end with: the highest so far as the
// shell sees them, 255 (-1) over 1 over 0.
int combine_status(int status_so_far, int file_status);

// Hands every name to `handle_file` in order, each as a terminated string,
// and returns the combined status; standard output is flushed after each.
// A file that fails does not stop the others; a failed standard output
// (OUTPUT_FAILED, or a failed flush) does, with -1.
int handle_every_file(std::span<const std::string_view> input_paths,
                      const std::function<int(const char* path)>& handle_file);
