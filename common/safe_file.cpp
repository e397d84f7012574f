#include "common/safe_file.h"

#include "common/path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Best effort: makes the rename itself durable.
void sync_directory_of(const char* path) {
    char* dir = path_directory(path);
    if (dir == nullptr) return;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        if (fsync(fd) != 0) errno = 0;
        close(fd);
    }
    free(dir);
}

mode_t create_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

void release(SafeFile* f) {
    free(f->temp_path);
    free(f->final_path);
    f->fd = -1;
    f->temp_path = nullptr;
    f->final_path = nullptr;
}

}  // namespace

int32_t safe_file_open(SafeFile* f, const char* path) {
    f->fd = -1;
    f->temp_path = nullptr;
    f->final_path = nullptr;
    f->failed = 1;
    if (path == nullptr || *path == '\0') return -1;
    f->final_path = path_resolve_links(path);
    if (f->final_path == nullptr) return -1;

    struct stat st;
    bool exists = stat(f->final_path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe cannot be replaced; it is written in place.
        f->fd = open(f->final_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (f->fd < 0) {
            release(f);
            return -1;
        }
        f->failed = 0;
        return 0;
    }

    char* dir = path_directory(f->final_path);
    const char* base = strrchr(f->final_path, '/');
    base = base ? base + 1 : f->final_path;
    if (dir == nullptr) {
        release(f);
        return -1;
    }
    size_t len = strlen(dir) + strlen(base) + 16;
    f->temp_path = static_cast<char*>(malloc(len));
    if (f->temp_path != nullptr) snprintf(f->temp_path, len, "%s/.%s.XXXXXX", dir, base);
    free(dir);
    if (f->temp_path == nullptr) {
        release(f);
        return -1;
    }
    f->fd = mkstemp(f->temp_path);
    if (f->fd < 0) {
        release(f);
        return -1;
    }
    if (exists) {
        // Best effort: only a privileged process may hand a file to another owner.
        if (fchown(f->fd, st.st_uid, st.st_gid) != 0) errno = 0;
    }
    if (fchmod(f->fd, exists ? (st.st_mode & 07777) : create_mode()) != 0) {
        safe_file_abort(f);
        return -1;
    }
    f->failed = 0;
    return 0;
}

int32_t safe_file_write(SafeFile* f, const void* data, size_t len) {
    if (f->failed) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t n = write(f->fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            f->failed = 1;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int32_t safe_file_commit(SafeFile* f) {
    if (f->fd < 0) {
        release(f);
        return -1;
    }
    if (f->temp_path == nullptr) {  // written in place
        bool ok = !f->failed && close(f->fd) == 0;
        if (f->failed) close(f->fd);
        release(f);
        return ok ? 0 : -1;
    }
    if (f->failed || fsync(f->fd) != 0) {
        safe_file_abort(f);
        return -1;
    }
    int fd = f->fd;
    f->fd = -1;
    if (close(fd) != 0 || rename(f->temp_path, f->final_path) != 0) {
        unlink(f->temp_path);
        release(f);
        return -1;
    }
    sync_directory_of(f->final_path);
    release(f);
    return 0;
}

void safe_file_abort(SafeFile* f) {
    if (f->fd >= 0) close(f->fd);
    if (f->temp_path != nullptr) unlink(f->temp_path);
    f->failed = 1;
    release(f);
}

int32_t safe_file_write_all(const char* path, const void* data, size_t len) {
    SafeFile f;
    if (safe_file_open(&f, path) != 0) return -1;
    safe_file_write(&f, data, len);
    return safe_file_commit(&f);
}
