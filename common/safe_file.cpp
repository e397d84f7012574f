/*
 * Carries a new file from creation to its final name. Opening picks one of three ways: an unnamed
 * file, a hidden named one, or direct writing to a target that is no regular file; temp_path and
 * unnamed together tell the commit which was taken. The first error is kept in the SafeFile by
 * fail, so cleanup that changes errno cannot hide the cause.
 */
#include "common/safe_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/path.h"
#include "common/platform.h"

namespace {

// Frees the paths and forgets the descriptor without closing it, so a caller that holds one open
// closes it first. failed and error stay for later calls to report, and the null pointers make a
// second release harmless.
void release(SafeFile* f) {
    free(f->temp_path);
    free(f->final_path);
    f->fd = -1;
    f->temp_path = nullptr;
    f->final_path = nullptr;
}

// Marks the file failed with the current errno (the first one stands) and
// returns -1 with errno still set.
int32_t fail(SafeFile* f) {
    // An errno of 0 becomes EIO, so error is never 0 after a failure.
    int e = errno != 0 ? errno : EIO;
    if (f->error == 0) f->error = e;
    f->failed = 1;
    errno = f->error;
    return -1;
}

// Six characters that differ from call to call (uniqueness itself comes
// from the exclusive create, which is retried on a clash).
void fill_random(char* out, const void* salt, unsigned attempt) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= reinterpret_cast<uintptr_t>(salt) * 0x9E3779B97F4A7C15ull;
    x ^= (uint64_t{attempt} + 1) * 0xC2B2AE3D27D4EB4Full;
    for (int i = 0; i < 6; ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        out[i] = kAlphabet[x % 62];
    }
}

// Creates "STEM.XXXXXX" exclusively, retrying on a clash; the descriptor or
// -1, and the name in *name.
int create_unique(const char* stem, uint32_t mode, char** name) {
    size_t len = strlen(stem) + 8;
    auto* path = static_cast<char*>(malloc(len));
    if (path == nullptr) return -1;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        snprintf(path, len, "%s.XXXXXX", stem);
        // The six X sit right before the final zero: for the stem ".a", len is 10 and they fill
        // indexes 3 to 8.
        fill_random(path + len - 7, path, attempt);
        int fd = platform_create_exclusive(path, mode);
        if (fd >= 0) {
            *name = path;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    int saved = errno;
    free(path);
    errno = saved;
    return -1;
}

// Gives a complete unnamed new file a hidden name beside the target.
bool link_unique(SafeFile* f) {
    char* stem = path_beside(f->final_path, ".", "");
    if (stem == nullptr) return false;
    size_t len = strlen(stem) + 8;
    f->temp_path = static_cast<char*>(malloc(len));
    bool linked = false;
    for (unsigned attempt = 0; f->temp_path != nullptr && attempt < 100 && !linked; ++attempt) {
        snprintf(f->temp_path, len, "%s.XXXXXX", stem);
        fill_random(f->temp_path + len - 7, f->temp_path, attempt);
        linked = platform_link_unnamed(f->fd, f->temp_path);
        if (!linked && errno != EEXIST) break;
    }
    free(stem);
    // After a clash the name belongs to another file. temp_path must be null then, or
    // safe_file_abort would remove that file.
    if (!linked) {
        int saved = errno;
        free(f->temp_path);
        f->temp_path = nullptr;
        errno = saved;
    }
    return linked;
}

}  // namespace

int32_t safe_file_open(SafeFile* f, const char* path) { return safe_file_open_with(f, path, nullptr); }

int32_t safe_file_open_with(SafeFile* f, const char* path, const SafeFileOptions* options) {
    *f = SafeFile{-1, nullptr, nullptr, 0, 0, 1, 0};
    f->no_replace = options != nullptr && options->no_replace;
    errno = EINVAL;
    if (path == nullptr || *path == '\0') return fail(f);
    f->final_path = path_resolve_links(path);
    if (f->final_path == nullptr) return fail(f);

    PlatformFileInfo target;
    if (!platform_file_info(f->final_path, true, &target)) {
        fail(f);
        release(f);
        return -1;
    }
    // errno doubles as the result of this chain: 0 means go on and create a new file.
    errno = 0;
    if (target.exists && f->no_replace) {
        errno = EEXIST;
    } else if (target.exists && !platform_may_write(f->final_path)) {
        errno = EACCES;  // as a plain write would fail (a directory gives EISDIR below)
    } else if (target.exists && !target.is_regular) {
        // A device or a pipe cannot be replaced; it is written in place (a
        // directory cannot be opened for writing and is refused here).
        f->fd = platform_open_existing(f->final_path);
        if (f->fd >= 0) {
            f->failed = 0;
            return 0;
        }
    }
    if (errno != 0) {
        fail(f);
        release(f);
        return -1;
    }

    uint32_t mode = platform_apply_umask(0666);
    PlatformFileInfo from{};
    if (target.exists) {
        mode = target.mode;
    } else if (options != nullptr && options->mode_from != nullptr &&
               platform_file_info(options->mode_from, true, &from) && from.exists) {
        mode = platform_apply_umask(from.mode & 0777);
    }
    char* dir = path_directory(f->final_path);
    if (dir == nullptr) {
        fail(f);
        release(f);
        return -1;
    }
    // 0600 keeps the file private while it is set up; the wanted mode is put on the descriptor
    // below, before any byte is written.
    f->fd = platform_create_unnamed(dir, 0600);
    free(dir);
    if (f->fd >= 0) {
        f->unnamed = 1;
    } else {
        char* stem = path_beside(f->final_path, ".", "");
        // A null stem and a failed create both end as -1 and share one exit.
        f->fd = stem != nullptr ? create_unique(stem, 0600, &f->temp_path) : -1;
        free(stem);
        if (f->fd < 0) {
            fail(f);
            release(f);
            return -1;
        }
    }
    if (!platform_set_mode(f->fd, mode, target.exists ? &target : nullptr)) {
        fail(f);
        safe_file_abort(f);
        return -1;
    }
    // failed has been 1 since the start, so a SafeFile whose open did not succeed refuses writes.
    f->failed = 0;
    return 0;
}

int32_t safe_file_write(SafeFile* f, const void* data, size_t len) {
    if (f->failed) {
        errno = f->error != 0 ? f->error : EIO;
        return -1;
    }
    if (!platform_write_all(f->fd, data, len)) return fail(f);
    return 0;
}

int32_t safe_file_commit(SafeFile* f) {
    // No descriptor: the open failed, or the file was already committed or aborted.
    if (f->fd < 0) {
        release(f);
        return fail(f);
    }
    if (f->temp_path == nullptr && !f->unnamed) {  // written in place
        bool ok = !f->failed;
        if (!platform_close(f->fd) && ok) fail(f);
        f->fd = -1;
        release(f);
        return ok && !f->failed ? 0 : fail(f);
    }
    // The data must be on the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (f->failed || !platform_sync(f->fd)) {
        fail(f);
        safe_file_abort(f);
        return -1;
    }
    bool placed;
    // A link cannot take an existing name, which is what no_replace needs. To replace, the file
    // first gets a hidden name and is then renamed over the target.
    if (f->unnamed) {
        // Linked while open; its bytes are on the disk, so a late close
        // error cannot lose them.
        placed = f->no_replace ? platform_link_unnamed(f->fd, f->final_path)
                               : link_unique(f) && platform_rename_replace(f->temp_path, f->final_path);
        if (placed) {
            platform_close(f->fd);
            f->fd = -1;
        }
    } else {
        int fd = f->fd;
        // Cleared before the close, so that safe_file_abort does not close the same number again,
        // which could by then belong to another open file.
        f->fd = -1;
        placed = platform_close(fd) &&
                 (f->no_replace ? platform_rename_no_replace(f->temp_path, f->final_path)
                                : platform_rename_replace(f->temp_path, f->final_path));
    }
    if (!placed) {
        fail(f);
        safe_file_abort(f);
        return -1;
    }
    char* dir = path_directory(f->final_path);
    // Makes the rename itself durable. The result is not used: the target is already replaced, so
    // a -1, which promises an untouched target, would be false.
    if (dir != nullptr) platform_sync_directory(dir);
    free(dir);
    release(f);
    return 0;
}

void safe_file_abort(SafeFile* f) {
    int saved = errno;
    if (f->fd >= 0) platform_close(f->fd);
    // An unnamed file has no temp_path until the commit and vanishes with its last descriptor.
    if (f->temp_path != nullptr) platform_remove(f->temp_path);
    f->failed = 1;
    release(f);
    errno = saved;
}

int32_t safe_file_write_all(const char* path, const void* data, size_t len) {
    SafeFile f;
    if (safe_file_open(&f, path) != 0) return -1;
    safe_file_write(&f, data, len);
    return safe_file_commit(&f);
}

int safe_file_create_scratch(const char* path, const char* suffix, char** name) {
    char* stem = path_beside(path, ".", suffix);
    if (stem == nullptr) return -1;
    // *name is set only along with a valid descriptor, so after -1 the caller has nothing to free.
    int fd = create_unique(stem, 0600, name);
    int saved = errno;
    free(stem);
    errno = saved;
    return fd;
}
