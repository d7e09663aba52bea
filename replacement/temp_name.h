// The names of the files that a run makes beside the named file: its result,
// and a copy of the original where a rewrite in place needs one.
#pragma once

#include <string>

// Every temporary file's name begins with this; a unique suffix follows.
inline constexpr char TEMP_FILE_NAME[] = "kavrel.tmp";

// Creates a new file in `folder`, exclusively and for its owner only, under
// TEMP_FILE_NAME, a dot and six random letters or digits, and sets `name` to
// that name. Returns the descriptor, open for reading and writing, or -1.
int create_temp_name(int folder, std::string& name);
