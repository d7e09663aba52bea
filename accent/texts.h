// glyvo's informational texts, printed on standard output, and its one
// message on standard error.
#pragma once

#include <cstdint>

void print_usage();
void print_version();
void print_license();

// After a conversion into code page 850: how many characters it did not have.
void report_lost_characters(std::uint64_t count);
