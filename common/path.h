// File names: following symbolic links, and telling whether two names are
// one file. Nothing here creates or changes a file.
#pragma once

// Follows symbolic links from `path` to the name they end at (which need
// not exist). A new string (free()), or null on a loop or a failure.
char* path_resolve_links(const char* path);

// The directory part of `path` ("." when it has none), as a new string.
char* path_directory(const char* path);

// True when `a` and `b` name the same file: the same existing file (links
// and hard links included), or, when one of them does not exist yet, the
// same place once links and the directory are resolved.
bool path_same_file(const char* a, const char* b);
