// glyvo's informational texts, printed on standard output.
#pragma once

void print_usage();
void print_version();
void print_license();
