/*
 * Builds, copies and describes directory trees so that a test can compare them as plain maps.
 * Permission bits are set by explicit chmod calls, which the umask does not affect, and are read
 * back with lstat, so a link is described itself and not what it points to.
 */
#include "tests/support/trees.h"

#include "common/crc32.h"

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Items are handled in the map's sorted order, so "a" gets its mode before "a/b" is created in it.
// Missing parents are created on the way with default permissions; an entry in modes counts only
// if its path is also in items.
void make_tree(const std::string& root, const TreeLayout& layout) {
    fs::create_directories(root);
    for (const auto& [path, what] : layout.items) {
        const std::string full = root + "/" + path;
        fs::create_directories(fs::path(full).parent_path());
        auto mode = layout.modes.find(path);
        if (what == "d") {
            fs::create_directories(full);
            chmod(full.c_str(), mode != layout.modes.end() ? mode->second : 0755);
        } else if (what.rfind("l:", 0) == 0) {
            if (symlink(what.substr(2).c_str(), full.c_str()) != 0) throw std::runtime_error("symlink " + full);
        } else {
            write_file(full, bytes_of(what));
            chmod(full.c_str(), mode != layout.modes.end() ? mode->second : 0644);
        }
    }
}

void copy_tree(const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Permission bits as they were (copy keeps them; directories too).
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        // chmod follows links, so a link must be skipped or its target's mode would change.
        if (e.is_symlink()) continue;
        struct stat st;
        lstat(e.path().c_str(), &st);
        chmod((to + "/" + fs::relative(e.path(), from).string()).c_str(), st.st_mode & 07777);
    }
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        struct stat st;
        lstat(e.path().c_str(), &st);
        char mode[8];
        snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) {
            out[rel] = "l " + fs::read_symlink(e.path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = std::string("d ") + mode;
        } else {
            Bytes b = read_file(e.path().string());
            std::string content(b.begin(), b.end());
            // Content of up to 64 bytes stays verbatim, so a mismatch is readable; from 65 bytes
            // on, size and checksum stand in for it. The CRC starts at all ones and is inverted at
            // the end.
            if (b.size() > 64) {
                char sum[40];
                snprintf(sum, sizeof sum, "%zu bytes, CRC-32 %08x", b.size(),
                         ~crc32_update(b.data(), static_cast<uint32_t>(b.size()), 0xFFFFFFFFu));
                content = sum;
            }
            out[rel] = std::string("f ") + mode + " " + content;
        }
    }
    return out;
}
