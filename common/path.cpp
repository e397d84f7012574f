/*
 * Splits, joins and compares file names, asking the platform layer about links, directories and
 * file identity. path_base_name finds the split point that path_directory and path_beside build
 * on. path_resolve_links replaces a name by its link target until it reaches one that is no link.
 * path_same_file trusts device and inode numbers first and falls back to comparing canonical
 * names, which join a resolved directory to a last component. New strings come from malloc and
 * belong to the caller.
 */
#include "common/path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/platform.h"

namespace {

char* copy_string(const char* s, size_t len) {
    auto* out = static_cast<char*>(malloc(len + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, s, len);
    out[len] = '\0';
    return out;
}

// A root directory gives "//name"; canonical_name builds both compared names here, so they still
// match.
char* join(const char* dir, const char* name) {
    size_t dlen = strlen(dir), nlen = strlen(name);
    auto* out = static_cast<char*>(malloc(dlen + 1 + nlen + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, dir, dlen);
    out[dlen] = '/';
    memcpy(out + dlen + 1, name, nlen + 1);
    return out;
}

// The resolved directory and the last component of `path`, links followed.
char* canonical_name(const char* path) {
    char* target = path_resolve_links(path);
    if (target == nullptr) return nullptr;
    char* dir = path_directory(target);
    char* resolved = dir != nullptr ? platform_real_directory(dir) : nullptr;
    // The last component need not exist: the directory alone is resolved by the system, then the
    // name is put back.
    char* result = resolved != nullptr ? join(resolved, path_base_name(target)) : nullptr;
    free(resolved);
    free(dir);
    free(target);
    return result;
}

}  // namespace

const char* path_base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (platform_is_separator(*p)) base = p + 1;
    return base;
}

char* path_directory(const char* path) {
    const char* base = path_base_name(path);
    // Three cases: "name" gives ".", "/name" gives "/", and "a/b/name" gives "a/b" without its
    // last separator.
    if (base == path) return copy_string(".", 1);
    if (base == path + 1) return copy_string(path, 1);  // the root
    return copy_string(path, static_cast<size_t>(base - 1 - path));
}

char* path_beside(const char* path, const char* prefix, const char* suffix) {
    char* dir = path_directory(path);
    if (dir == nullptr) return nullptr;
    const char* base = path_base_name(path);
    // The 2 covers the slash and one spare byte; the terminator is added in the malloc.
    size_t len = strlen(dir) + strlen(prefix) + strlen(base) + strlen(suffix) + 2;
    auto* out = static_cast<char*>(malloc(len + 1));
    if (out != nullptr) snprintf(out, len + 1, "%s/%s%s%s", dir, prefix, base, suffix);
    free(dir);
    return out;
}

char* path_resolve_links(const char* path) {
    char* current = copy_string(path, strlen(path));
    // The limit ends link cycles: a chain of 39 links still resolves, a 40th makes the result
    // null.
    for (int hops = 0; current != nullptr && hops < 40; ++hops) {
        PlatformFileInfo info;
        // A missing name is no link, so it is returned as the end of the chain.
        if (!platform_file_info(current, false, &info) || !info.is_link) return current;
        char* target = platform_read_link(current);
        if (target == nullptr) break;
        char* next = nullptr;
        // An absolute target replaces the name; a relative one counts from the link's own
        // directory, so "d/l" pointing to "x" becomes "d/x".
        if (platform_is_separator(target[0])) {
            next = target;
            // Ownership has moved to next, so the free below must not release it.
            target = nullptr;
        } else if (char* dir = path_directory(current)) {
            next = join(dir, target);
            free(dir);
        }
        free(target);
        free(current);
        current = next;
    }
    free(current);
    return nullptr;
}

bool path_same_file(const char* a, const char* b) {
    PlatformFileInfo ia, ib;
    bool a_exists = platform_file_info(a, true, &ia) && ia.exists;
    bool b_exists = platform_file_info(b, true, &ib) && ib.exists;
    // Inode 0 means the system gave no identity, and the names have to decide.
    if (a_exists && b_exists && ia.inode != 0) return ia.device == ib.device && ia.inode == ib.inode;
    if (a_exists != b_exists) return false;
    char* ca = canonical_name(a);
    char* cb = canonical_name(b);
    bool same = ca != nullptr && cb != nullptr && strcmp(ca, cb) == 0;
    free(ca);
    free(cb);
    return same;
}
