// glyvo's informational texts, printed on standard output, and its messages
// on standard error.
#pragma once

#include <cstdint>
#include <string_view>

void print_usage();
void print_version();
void print_license();

// After a conversion into code page 850: how many characters it did not have.
void report_lost_characters(std::uint64_t count);

// When a named input cannot be opened, or read to its end, among several names.
void report_input_not_opened(std::string_view input_name);
void report_input_not_read(std::string_view input_name);
// When the input is the file that standard output writes.
void report_input_is_output(std::string_view input_name);
