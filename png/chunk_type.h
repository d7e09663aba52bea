// Chunk types come from the file, and the tools print them to a terminal: a
// crafted type must not be able to send it control sequences.
#pragma once

// A chunk type ready to print: bytes 0x20 to 0x7E as they are, any other byte
// as \xHH with upper-case hex digits. A zero byte ends the type, as it ends
// the string that read_chunk_type leaves.
struct PrintableType {
    char text[4 * 4 + 1];
};

PrintableType printable_type(const char (&type)[5]);
