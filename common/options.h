// The command-line front end shared by the three tools: one-letter flags
// bundled after "-", whole long names after "--", and the stop protocol that
// lets an informational flag end the program before any file is touched.
#pragma once

#include <span>
#include <string_view>

// A tool's flags: letter i of `letters` and entry i of `names` are the short
// and long form of one flag, and `apply_flag` acts on that letter.
// `apply_flag` returns 0 to go on, non-zero when the program is to stop.
struct FlagTable {
    std::string_view letters;
    std::span<const std::string_view> names;
    int (*apply_flag)(char letter);
};

// Acts on one argument that begins with "-". Unknown letters and long names
// are reported on standard error and skipped. Returns 1 when a flag asked the
// program to stop (after every known letter of a bundle has been applied),
// otherwise 0.
int parse_option(std::string_view argument, const FlagTable& table);

struct Arguments {
    bool stop = false;            // an informational flag was handled
    std::string_view input_path;  // the first non-flag argument, whole; empty if none
};

// The argument loop of every main: flags act in command-line order wherever
// they stand; the first argument not beginning with "-" names the input and
// later ones are ignored. Stops at the first argument whose flags ask to stop,
// without looking at the arguments after it.
Arguments read_arguments(int argc, const char* const argv[], const FlagTable& table);
