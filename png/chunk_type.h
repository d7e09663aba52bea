// Chunk types come from the file, and the tools print them to a terminal: a
// crafted type must not be able to send it control sequences.
#pragma once

// A chunk type ready to print: bytes 0x20 to 0x7E as they are, any other byte
// as \xHH with upper-case hex digits.
struct PrintableType {
    char text[4 * 4 + 1];
};

// What a zero byte in the type prints as: like any other byte (\x00), so
// that a finding names all four; or the end of the type, as the listing and
// progress lines have always shown the string that read_chunk_type leaves.
enum class ZeroByte { escaped, ends_type };

PrintableType printable_type(const char (&type)[5], ZeroByte zero = ZeroByte::escaped);
