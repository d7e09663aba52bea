// The names of the files that a run makes beside the named file: its result,
// and a copy of the original where a rewrite in place needs one.
#pragma once

#include <string>
#include <string_view>

// Creates a new file in `folder`, exclusively and for its owner only, named
// `prefix` (the tool's own, so that a user knows whose it is), a dot and six
// random letters or digits, and sets `name` to that name. Returns the
// descriptor, open for reading and writing, or -1.
int create_temp_name(int folder, std::string_view prefix, std::string& name);
