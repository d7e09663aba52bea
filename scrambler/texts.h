// kavrel's texts: the informational ones, and the failure lines, each
// written once, with which a file's run ends.
#pragma once

#include "replacement/outcome.h"

void print_usage();
void print_version();
void print_license();
void print_hint();

inline constexpr char KEY_ERROR[] = "Key Error!\n";
inline constexpr char NOT_PNG_ERROR[] = "Not a png file!\n";
inline constexpr char FILE_ERROR[] = "File Error!\n";
inline constexpr char FILE_COPYING_ERROR[] = "File Copying Error!\n";
inline constexpr char TEMP_CREATION_ERROR[] = "Temp File creation Error!\n";
inline constexpr char TEMP_WRITING_ERROR[] = "Temp File writing Error!\n";
inline constexpr char TEMP_READING_ERROR[] = "Temp File reading Error!\n";

// The failure line for what the replacement of the named file says failed;
// null for none.
const char* failure_line(ReplacementFailure failure);
