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

// Creates a new file in `folder` for its owner only without a name
// (O_TMPFILE), which goes with its last descriptor however the run ends,
// unless link_temp_name gives it one. Returns the descriptor, open for
// reading and writing, or -1 where the file system or the system cannot.
int create_unnamed_temp(int folder);

// Gives the unnamed file of `fd` a name in `folder` as create_temp_name
// would, and sets `name` to it. Returns 0, or -1 when it cannot be named.
int link_temp_name(int fd, int folder, std::string_view prefix, std::string& name);
