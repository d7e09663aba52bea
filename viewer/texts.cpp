/*
 * Prints the fixed texts of the command line to standard output, one function for each. They go
 * through fputs, which adds no newline and reads no format, so each string carries its own line
 * end and a percent sign would need no escaping.
 */
#include "viewer/texts.h"

#include <cstdio>

void print_usage()
{
    std::fputs("Lumetra v 1.0 by Quennorth. Usage:\n", stdout);
    std::fputs("lumvex [-options] [filename]\n", stdout);
    std::fputs("-h or --help    Display this page\n", stdout);
    std::fputs("-v or --version Display version number\n", stdout);
    std::fputs("-l or --license Display software license\n", stdout);
    std::fputs("-c or --chunks  Display a list of all chunks\n", stdout);
    std::fputs("-k or --check   Check every chunk and the image data\n", stdout);
    std::fputs("-q or --quiet   Only a line for each file that fails, with what is wrong\n",
               stdout);
    std::fputs("-j or --json    One line of JSON for each file, for scripts\n", stdout);
}

void print_version()
{
    // The same version stands in the usage and hint texts too; change all three together.
    std::fputs("Lumetra v 1.0\n", stdout);
}

// The licence text is empty: -l prints nothing and ends the program.
void print_license() {}

void print_hint()
{
    std::fputs("Lumetra v 1.0. Type lumvex --help for instructions.\n", stdout);
}
