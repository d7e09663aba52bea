#include "scrambler/texts.h"

#include <cstdio>

void print_usage()
{
    // The banner runs on into the command line without a line end.
    std::fputs("Velarin v 1.0. by Quennorth. Usage:", stdout);
    std::fputs("kavrel [-options] filename\n", stdout);
    std::fputs("to scramble or unscramble the 'filename' file\n", stdout);
    std::fputs("(per criptare o decriptare il file 'filename')\n", stdout);
    std::fputs("-h or --help    Display this page\n", stdout);
    std::fputs("-v or --version Display version number\n", stdout);
    std::fputs("-l or --license Display software license\n", stdout);
    std::fputs("-f or --force   Restore even if the image data does not fit the key\n", stdout);
    std::fputs("-s or --scramble Scramble only: a scrambled file is left as it is\n", stdout);
    std::fputs("-r or --restore Restore only: a file not scrambled is left as it is\n", stdout);
    std::fputs("\n", stdout);
}

void print_version()
{
    std::fputs("Velarin v 1.0\n", stdout);
}

// The licence text is empty: -l prints nothing and ends the program.
void print_license() {}

void print_hint()
{
    std::fputs("Velarin v 1.0. Type kavrel --help for instructions.\n", stdout);
}

const char* failure_line(ReplacementFailure failure)
{
    switch (failure) {
    case ReplacementFailure::NONE: return nullptr;
    case ReplacementFailure::NOT_OPENED: return FILE_ERROR;
    case ReplacementFailure::NOT_REGULAR:
    case ReplacementFailure::NOT_LOCATED:
    case ReplacementFailure::NOT_WRITABLE:
    case ReplacementFailure::CHANGED:
    case ReplacementFailure::NOT_REPLACED: return FILE_COPYING_ERROR;
    case ReplacementFailure::TEMP_NOT_CREATED: return TEMP_CREATION_ERROR;
    case ReplacementFailure::TEMP_NOT_WRITTEN: return TEMP_WRITING_ERROR;
    case ReplacementFailure::TEMP_NOT_READ: return TEMP_READING_ERROR;
    }
    return FILE_COPYING_ERROR;
}
