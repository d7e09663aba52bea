// The conversions of glyvo. Each copies its input to standard output,
// rewriting the bytes of its mode's mapping (accent/mappings.h), byte by byte
// with nothing looked ahead or behind, until the end of input; the UTF-8
// forms (accent/utf8_mappings.h) rewrite whole characters instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A regular file with at least ON_CORES_FROM bytes from its offset on is
// read at offsets and converted on several cores, WORKER_BLOCK_SIZE bytes at
// a time, to the same output as one core reading it from start to end; the
// file's offset is left where such a read would leave it.
//
// The first touch of each page of the workers' buffers costs a fault, about
// a microsecond and a half on a virtual machine: filling them once costs
// about as much as converting 8 MiB of text on one core. A block is large
// enough that a worker spends far longer converting it than handing it
// over, small enough that the blocks in hand and what they become stay in
// the cores' caches.
inline constexpr std::size_t ON_CORES_FROM = std::size_t{8} << 20;
inline constexpr std::size_t WORKER_BLOCK_SIZE = std::size_t{256} * 1024;

// The output mode, as the command-line flags set it.
enum OutputMode { MODE_ASCII = 0, MODE_HTML = 1, MODE_DOS = 2, MODE_WIN = 3, MODE_INFORM = 4 };

// Each returns 0 once the whole input has been written out, -1 as soon as
// reading the input fails, or OUTPUT_FAILED (common/output.h) as soon as
// writing standard output fails. The input is read
// through its descriptor in large blocks, so it must not hold buffered data;
// it is neither closed nor rewound.
int convert_ascii(std::FILE* input);
int convert_html(std::FILE* input);
int convert_dos(std::FILE* input);
int convert_win(std::FILE* input);
int convert_inform(std::FILE* input);

// The same with UTF-8 text in place of Latin-1: the input of the default,
// HTML, Inform and DOS modes, the output of the Windows mode.
// convert_utf8_dos adds to `lost_characters` each character that code page
// 850 does not have and each malformed byte, all written as "?".
int convert_utf8_ascii(std::FILE* input);
int convert_utf8_html(std::FILE* input);
int convert_utf8_dos(std::FILE* input, std::uint64_t& lost_characters);
int convert_utf8_win(std::FILE* input);
int convert_utf8_inform(std::FILE* input);
