/*
 * Writes fixed texts to standard output and messages to standard error, which keeps the messages
 * out of converted text sent to standard output. The functions keep no state and return nothing,
 * so an exit status is left to the caller.
 */
#include "accent/texts.h"

#include <cinttypes>
#include <cstdio>

void print_usage()
{
    std::fputs("Orthovel v 1.1 by Quennorth. Usage:\n", stdout);
    std::fputs("glyvo [-options] [filename]\n", stdout);
    std::fputs("default: output in standard ascii\n", stdout);
    std::fputs("-t or --html    Output in html-style\n", stdout);
    std::fputs("-i or --inform  Output in inform-style\n", stdout);
    std::fputs("-d or --dos     Output in dos codepage 850 extended ascii\n", stdout);
    std::fputs("-w or --win     Output in windows latin extended ascii\n", stdout);
    std::fputs("-u or --utf8    the text is UTF-8 where it would otherwise be Latin-1\n", stdout);
    std::fputs("-h or --help    Display this page\n", stdout);
    std::fputs("-v or --version Display version number\n", stdout);
    std::fputs("-l or --license Display software license\n", stdout);
}

void print_version()
{
    // The heading in print_usage spells out the same version, so both strings change together.
    std::fputs("Orthovel v 1.1\n", stdout);
}

// The licence text is empty: -l prints nothing and ends the program.
void print_license() {}

void report_lost_characters(std::uint64_t count)
{
    // Only 1 takes the singular; a count of 0 would still print a line, "0 characters", so the
    // caller decides whether there is anything to report.
    if (count == 1)
        std::fputs("1 character could not be written in code page 850 and was written as ?\n",
                   stderr);
    else
        std::fprintf(stderr,
                     "%" PRIu64
                     " characters could not be written in code page 850 and were written as ?\n",
                     count);
}

void report_input_is_output(std::string_view input_name)
{
    // A string_view need not end in a null byte, so the precision bounds what is read; printf
    // takes it as an int, hence the cast.
    std::fprintf(stderr, "Input file is output file: %.*s\n", static_cast<int>(input_name.size()),
                 input_name.data());
}

void report_input_not_opened(std::string_view input_name)
{
    std::fprintf(stderr, "Input file cannot be opened: %.*s\n", static_cast<int>(input_name.size()),
                 input_name.data());
}

void report_input_not_read(std::string_view input_name)
{
    // An empty name leaves nothing after the colon.
    std::fprintf(stderr, "Input file cannot be read: %.*s\n", static_cast<int>(input_name.size()),
                 input_name.data());
}
