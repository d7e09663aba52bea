// kavrel's informational texts, each printed on standard output.
#pragma once

void print_usage();
void print_version();
void print_license();
void print_hint();
