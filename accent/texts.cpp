#include "accent/texts.h"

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
    std::fputs("-h or --help    Display this page\n", stdout);
    std::fputs("-v or --version Display version number\n", stdout);
    std::fputs("-l or --license Display software license\n", stdout);
}

void print_version()
{
    std::fputs("Orthovel v 1.1\n", stdout);
}

// The licence text is empty: -l prints nothing and ends the program.
void print_license() {}
