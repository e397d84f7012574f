// File names: following symbolic links, and telling whether two names are
// one file. Nothing here creates or changes a file.
#pragma once

// Follows symbolic links from `path` to the name they end at (which need
// not exist). A new string (free()), or null on a loop or a failure.
char* path_resolve_links(const char* path);

// The directory part of `path` ("." when it has none), as a new string.
char* path_directory(const char* path);
// The last component of `path` (a pointer into it).
const char* path_base_name(const char* path);
// "DIR/PREFIX" + the base name of `path` + "SUFFIX", in the directory of
// `path`, as a new string (free()); null when out of memory.
char* path_beside(const char* path, const char* prefix, const char* suffix);

// True when `a` and `b` name the same file: the same existing file (links
// and hard links included), or, when one of them does not exist yet, the
// same place once links and the directory are resolved.
bool path_same_file(const char* a, const char* b);
