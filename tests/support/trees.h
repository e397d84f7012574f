// Directory trees for tests: building one from a short description,
// copying one (links as links), and a snapshot that compares two trees by
// every path, type, permission bits, content and link target.
#pragma once
#include <map>
#include <string>

#include "tests/support/files.h"

// What a tree holds, by relative path: "d" a directory, "l:TARGET" a link,
// anything else a file with those bytes. `modes` gives permission bits
// (default 0644 for files, 0755 for directories).
struct TreeLayout {
    std::map<std::string, std::string> items;
    std::map<std::string, unsigned> modes;
};

void make_tree(const std::string& root, const TreeLayout& layout);
void copy_tree(const std::string& from, const std::string& to);

// Path -> "f 644 <bytes>" (size and CRC-32 beyond 64 bytes), "d 755",
// "l <target>": the whole tree, links never followed.
std::map<std::string, std::string> snapshot(const std::string& root);
