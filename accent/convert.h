// The five conversions of glyvo. Each copies its input to standard output,
// rewriting the bytes of its mode's mapping (accent/mappings.h), byte by byte
// with nothing looked ahead or behind, until the end of input.
#pragma once

#include <cstdio>

// The output mode, as the command-line flags set it.
enum OutputMode { MODE_ASCII = 0, MODE_HTML = 1, MODE_DOS = 2, MODE_WIN = 3, MODE_INFORM = 4 };

// Each returns 0 once the whole input has been written out, or -1 as soon as
// reading the input or writing standard output fails. The input is read
// through its descriptor in large blocks, so it must not hold buffered data;
// it is neither closed nor rewound.
int convert_ascii(std::FILE* input);
int convert_html(std::FILE* input);
int convert_dos(std::FILE* input);
int convert_win(std::FILE* input);
int convert_inform(std::FILE* input);
