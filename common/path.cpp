#include "common/path.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char* copy_string(const char* s, size_t len) {
    auto* out = static_cast<char*>(malloc(len + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, s, len);
    out[len] = '\0';
    return out;
}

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
    const char* base = strrchr(target, '/');
    base = base ? base + 1 : target;
    char* result = nullptr;
    char resolved[PATH_MAX];
    if (dir != nullptr && realpath(dir, resolved) != nullptr) result = join(resolved, base);
    free(dir);
    free(target);
    return result;
}

}  // namespace

char* path_directory(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return copy_string(".", 1);
    if (slash == path) return copy_string("/", 1);
    return copy_string(path, static_cast<size_t>(slash - path));
}

char* path_resolve_links(const char* path) {
    char* current = copy_string(path, strlen(path));
    for (int hops = 0; current != nullptr && hops < 40; ++hops) {
        struct stat st;
        if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char target[PATH_MAX];
        ssize_t n = readlink(current, target, sizeof target - 1);
        if (n < 0) break;
        target[n] = '\0';
        char* next = nullptr;
        if (target[0] == '/') {
            next = copy_string(target, static_cast<size_t>(n));
        } else if (char* dir = path_directory(current)) {
            next = join(dir, target);
            free(dir);
        }
        free(current);
        current = next;
    }
    free(current);
    return nullptr;
}

bool path_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    bool a_exists = stat(a, &sa) == 0, b_exists = stat(b, &sb) == 0;
    if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_exists || b_exists) return false;
    char* ca = canonical_name(a);
    char* cb = canonical_name(b);
    bool same = ca != nullptr && cb != nullptr && strcmp(ca, cb) == 0;
    free(ca);
    free(cb);
    return same;
}
