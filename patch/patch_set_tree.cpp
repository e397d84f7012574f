/*
 * Lists a whole tree, reads one file into memory, and reports what stands at a single path. The
 * listing recurses through list_dir, where every level appends to the same vector, and
 * set_tree_list then sorts the result. Entries are examined with lstat, so a link is described by
 * its own target text and never entered. The root is taken as the caller gives it and may itself
 * be a link. Failures come back as statuses, with partly filled output possible.
 */
#include "patch/patch_set_tree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends what lies under `rel` to *nodes, each directory ahead of its contents. An empty `rel`
// means the root. With root "r" and rel "a", the entry "b" gets the path "a/b" and is examined as
// "r/a/b". The first failure ends the whole walk and leaves the entries found so far in *nodes.
int32_t list_dir(const std::string& root, const std::string& rel, std::vector<TreeNode>* nodes,
                 std::string* failed) {
    const std::string dir_path = rel.empty() ? root : root + "/" + rel;
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) {
        *failed = rel.empty() ? root : rel;
        return SET_ERR_FILE;
    }
    // All names are collected and the directory closed before any recursion, so a deep tree holds
    // only one directory open at a time. Sorting them makes the walk, and so the first failure
    // reported, independent of readdir's order.
    std::vector<std::string> names;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        TreeNode n;
        n.path = rel.empty() ? name : rel + "/" + name;
        if (!patch_set_path_ok(n.path)) {
            *failed = n.path;
            return SET_ERR_ARGS;
        }
        const std::string full = root + "/" + n.path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            *failed = n.path;
            return SET_ERR_FILE;
        }
        n.mode = st.st_mode & SET_MODE_MASK;
        n.size = static_cast<uint64_t>(st.st_size);
        if (S_ISREG(st.st_mode)) {
            n.type = SET_FILE;
        } else if (S_ISDIR(st.st_mode)) {
            n.type = SET_DIR;
            n.size = 0;
        } else if (S_ISLNK(st.st_mode)) {
            n.type = SET_LINK;
            n.mode = 0;
            // readlink cuts a long target short without an error, so the buffer has one byte more
            // than the limit: a length of SET_LINK_MAX + 1 shows that the target is too long. No
            // terminator is written, hence the assign with a length.
            char target[SET_LINK_MAX + 1];
            ssize_t len = readlink(full.c_str(), target, sizeof target);
            if (len <= 0 || len > static_cast<ssize_t>(SET_LINK_MAX)) {
                *failed = n.path;
                return len < 0 ? SET_ERR_FILE : SET_ERR_ARGS;
            }
            n.target.assign(target, static_cast<size_t>(len));
            n.size = n.target.size();
        } else {
            *failed = n.path;
            return SET_ERR_ARGS;
        }
        nodes->push_back(n);
        if (n.type == SET_DIR) {
            int32_t status = list_dir(root, n.path, nodes, failed);
            if (status != SET_OK) return status;
        }
    }
    return SET_OK;
}

}  // namespace

// The walk gives "a", "a/b", "a-b"; sorted it is "a", "a-b", "a/b", since '-' is below '/'. A
// directory still precedes its contents, its path being a prefix of theirs. On failure *nodes is
// partial and unsorted.
int32_t set_tree_list(const std::string& root, std::vector<TreeNode>* nodes, std::string* failed) {
    nodes->clear();
    int32_t status = list_dir(root, "", nodes, failed);
    if (status != SET_OK) return status;
    // Depth-first order is not byte order ("a/b" against "a-b"): sort.
    std::sort(nodes->begin(), nodes->end(), [](const TreeNode& a, const TreeNode& b) { return a.path < b.path; });
    return SET_OK;
}

int32_t set_read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    // O_NOFOLLOW refuses a link only as the last component of the path. The type and size are then
    // taken from the open descriptor, so they describe the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SET_ERR_FILE;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return SET_ERR_FILE;
    }
    if (static_cast<uint64_t>(st.st_size) >= UINT32_MAX) {
        close(fd);
        return SET_ERR_TOO_LARGE;
    }
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
        ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Reaching the end early means the file shrank after fstat, which counts as a failure. An
        // empty file never enters the loop.
        if (n <= 0) {
            close(fd);
            return SET_ERR_FILE;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return SET_OK;
}

// For "a/b/c" this examines "a", "a/b" and "a/b/c" under the root in turn, and fills *node only at
// the last one.
SetLook set_look(const std::string& root, const std::string& rel, TreeNode* node) {
    std::string at = root;
    size_t start = 0;
    for (;;) {
        size_t end = rel.find('/', start);
        const bool last = end == std::string::npos;
        at += "/" + rel.substr(start, last ? std::string::npos : end - start);
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return LOOK_ERROR;
            return last ? LOOK_ABSENT : LOOK_NO_DIR;
        }
        if (!last) {
            // Tested before the directory check, because lstat reports a link to a directory as a
            // link, which would otherwise come out as LOOK_NO_DIR.
            if (S_ISLNK(st.st_mode)) return LOOK_UNSAFE;
            if (!S_ISDIR(st.st_mode)) return LOOK_NO_DIR;  // a file: nothing can be below it
            start = end + 1;
            continue;
        }
        node->path = rel;
        node->mode = st.st_mode & SET_MODE_MASK;
        node->size = static_cast<uint64_t>(st.st_size);
        // The caller may pass a node used before, so an old target must not survive on a file or
        // directory.
        node->target.clear();
        if (S_ISREG(st.st_mode)) {
            node->type = SET_FILE;
        } else if (S_ISDIR(st.st_mode)) {
            node->type = SET_DIR;
            node->size = 0;
        } else if (S_ISLNK(st.st_mode)) {
            node->type = SET_LINK;
            node->mode = 0;
            char target[SET_LINK_MAX + 1];
            ssize_t len = readlink(at.c_str(), target, sizeof target);
            if (len < 0) return LOOK_ERROR;
            node->target.assign(target, static_cast<size_t>(len));
            node->size = node->target.size();
        } else {
            node->type = SET_NONE;  // something a set never makes: it stands in the way
        }
        return LOOK_FOUND;
    }
}
