// Directory trees for patch sets: listing a tree without following links,
// reading one file whole, and looking at one path of a tree component by
// component, so that no step goes through a symbolic link.
//
// Thread safety: no state outside the call. Ownership: plain values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/patch_set_format.h"

struct TreeNode {
    std::string path;    // relative to the root
    uint8_t type;        // SET_FILE, SET_DIR, SET_LINK
    uint32_t mode;       // permission bits (0 for links)
    uint64_t size;       // files: bytes; links: target length
    std::string target;  // links
};

// Every file, directory and link under `root` (the root itself left out),
// in byte order of paths. SET_ERR_FILE when a directory cannot be read;
// SET_ERR_ARGS for anything else than a file, directory or link, or a name
// that no entry may have. *failed names the path concerned.
int32_t set_tree_list(const std::string& root, std::vector<TreeNode>* nodes, std::string* failed);

// The whole of a file into *bytes (at most 4 GiB - 1 bytes). SET_ERR_FILE,
// SET_ERR_TOO_LARGE.
int32_t set_read_file(const std::string& path, std::vector<uint8_t>* bytes);

// What stands at `rel` under `root`, each component looked at with lstat:
// every directory on the way must be a real directory (not a link).
enum SetLook : int32_t {
    LOOK_ABSENT = 0,   // nothing at the path; its directory exists
    LOOK_FOUND = 1,    // *node describes it (files: size; links: target)
    LOOK_NO_DIR = 2,   // a directory on the way does not exist (or is a file)
    LOOK_UNSAFE = 3,   // a component on the way is a symbolic link
    LOOK_ERROR = 4,    // lstat or readlink failed otherwise
};
SetLook set_look(const std::string& root, const std::string& rel, TreeNode* node);
