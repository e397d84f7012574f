/*
 * Provides the file, memory and processor primitives twice, over the Windows C runtime and Win32
 * or over POSIX calls; the preprocessor picks one set, and the page allocator at the end branches
 * inside its bodies. Both lookups clear the caller's record and pass a stat result to describe. A
 * file being written goes through a create call, platform_write_all and platform_sync; an unnamed
 * one must be linked while its descriptor is still open, since closing it discards the data.
 * Returned strings are malloc copies the caller frees.
 */
#include "common/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__) && !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25  // Linux 6.1 on (older C library headers lack it)
#endif
#endif

namespace {

// Copies the terminator along with the text, hence len + 1. Null when malloc fails, which callers
// pass straight on as their own result.
char* copy_string(const char* s) {
    size_t len = strlen(s);
    auto* out = static_cast<char*>(malloc(len + 1));
    if (out != nullptr) memcpy(out, s, len + 1);
    return out;
}

}  // namespace

#if defined(_WIN32)

namespace {

// Leaves is_link, owner, group, device and inode alone, so they read as 0 only because both
// callers reset the record first.
void describe(const struct _stat64& st, PlatformFileInfo* info) {
    info->exists = true;
    info->is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    info->is_directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    info->mode = st.st_mode & 0777;
    info->links = st.st_nlink;
    info->size = static_cast<uint64_t>(st.st_size);
}

}  // namespace

bool platform_file_info(const char* path, bool /*follow*/, PlatformFileInfo* info) {
    *info = PlatformFileInfo{};
    struct _stat64 st;
    // A name that does not exist is a successful answer: true with `exists` still false from the
    // reset. ENOTDIR counts too, as for "a/b" where "a" is a plain file.
    if (_stat64(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    describe(st, info);
    return true;
}

bool platform_describe_open(int fd, PlatformFileInfo* info) {
    *info = PlatformFileInfo{};
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0) return false;
    describe(st, info);
    return true;
}

// _O_BINARY keeps the runtime from translating line ends and from taking a Ctrl-Z byte as the end
// of the file; _O_NOINHERIT keeps the descriptor out of child processes.
int platform_open_read(const char* path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int64_t platform_read(int fd, void* data, size_t len) {
    // _read takes an unsigned count but returns an int, so one call is capped at 1 GiB. A 5 GiB
    // request therefore returns at most 1 GiB, and the caller has to loop.
    unsigned chunk = len > (1u << 30) ? (1u << 30) : static_cast<unsigned>(len);
    return _read(fd, data, chunk);
}

int platform_create_exclusive(const char* path, uint32_t mode) {
    // Of the mode only the owner's write bit counts here: 0644 makes a writable file, 0444 a
    // read-only one.
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}

int platform_open_existing(const char* path) { return _open(path, _O_WRONLY | _O_TRUNC | _O_BINARY); }

int platform_create_unnamed(const char*, uint32_t) {
    errno = ENOSYS;
    return -1;
}

bool platform_link_unnamed(int, const char*) {
    errno = ENOSYS;
    return false;
}

bool platform_write_all(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        unsigned chunk = len > (1u << 30) ? (1u << 30) : static_cast<unsigned>(len);
        int n = _write(fd, p, chunk);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool platform_sync(int fd) { return _commit(fd) == 0; }
void platform_sync_directory(const char*) {}
bool platform_close(int fd) { return _close(fd) == 0; }
bool platform_remove(const char* path) { return _unlink(path) == 0; }

bool platform_rename_replace(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    // MoveFileExA reports through GetLastError, not errno, so the reason is translated; whatever
    // is not an access refusal becomes EIO.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
}

bool platform_rename_no_replace(const char* from, const char* to) {
    // Without MOVEFILE_REPLACE_EXISTING the move itself fails when `to` exists, so no separate
    // check is needed.
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return true;
    DWORD e = GetLastError();
    errno = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? EEXIST : e == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
}

bool platform_set_mode(int, uint32_t, const PlatformFileInfo*) { return true; }
uint32_t platform_apply_umask(uint32_t mode) { return mode; }
bool platform_may_write(const char* path) { return _access(path, 2) == 0; }
char* platform_read_link(const char*) { return nullptr; }

char* platform_real_directory(const char* dir) {
    char full[_MAX_PATH];
    if (_fullpath(full, dir, sizeof full) == nullptr) return nullptr;
    struct _stat64 st;
    // _fullpath only works on the text of the name and succeeds for places that do not exist, so
    // the directory is looked up separately.
    if (_stat64(full, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFDIR) return nullptr;
    return copy_string(full);
}

bool platform_is_separator(char c) { return c == '/' || c == '\\'; }
bool platform_is_terminal(FILE* stream) { return _isatty(_fileno(stream)) != 0; }
void platform_binary_stream(FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

uint64_t platform_physical_memory() {
    MEMORYSTATUSEX status;
    // GlobalMemoryStatusEx fails unless dwLength holds the structure's size beforehand.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? static_cast<uint64_t>(status.ullTotalPhys) : 0;
}

void platform_advise_filled(void*, size_t) {}
size_t platform_filled_size(size_t bytes) { return bytes; }

uint32_t platform_processors() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<uint32_t>(info.dwNumberOfProcessors);
}

bool platform_utc_time(int64_t seconds, struct tm* out) {
    __time64_t t = seconds;
    return _gmtime64_s(out, &t) == 0;
}

#else

namespace {

void describe(const struct stat& st, PlatformFileInfo* info) {
    info->exists = true;
    info->is_regular = S_ISREG(st.st_mode);
    info->is_directory = S_ISDIR(st.st_mode);
    info->is_link = S_ISLNK(st.st_mode);
    info->mode = st.st_mode & 07777;
    info->owner = st.st_uid;
    info->group = st.st_gid;
    info->device = static_cast<uint64_t>(st.st_dev);
    info->inode = static_cast<uint64_t>(st.st_ino);
    info->links = static_cast<uint32_t>(st.st_nlink);
    info->size = static_cast<uint64_t>(st.st_size);
}

}  // namespace

bool platform_file_info(const char* path, bool follow, PlatformFileInfo* info) {
    *info = PlatformFileInfo{};
    struct stat st;
    // lstat describes a link itself, so is_link can only become true when `follow` is false. As in
    // the Windows form, a missing name gives true with `exists` false; other errors, such as
    // EACCES, give false.
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return errno == ENOENT || errno == ENOTDIR;
    describe(st, info);
    return true;
}

bool platform_describe_open(int fd, PlatformFileInfo* info) {
    *info = PlatformFileInfo{};
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    describe(st, info);
    return true;
}

int platform_open_read(const char* path) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int64_t platform_read(int fd, void* data, size_t len) {
    ssize_t n;
    do n = read(fd, data, len);
    while (n < 0 && errno == EINTR);
    return n;
}

int platform_create_exclusive(const char* path, uint32_t mode) {
    int fd;
    // O_EXCL makes the existence check and the creation one step. The open is repeated only when a
    // signal interrupted it.
    do fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

int platform_open_existing(const char* path) {
    int fd;
    // There is no O_CREAT, so a missing name fails instead of creating a file. O_TRUNC empties a
    // regular file at once, before anything is written.
    do fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int platform_create_unnamed(const char* dir, uint32_t mode) {
#if defined(O_TMPFILE)
    int fd;
    // O_TMPFILE takes the directory, not a file name. O_EXCL is left out on purpose: with it the
    // file could never be linked to a name later.
    do fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)dir;
    (void)mode;
    errno = ENOSYS;
    return -1;
#endif
}

bool platform_link_unnamed(int fd, const char* path) {
#if defined(__linux__)
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat link
    // that file rather than the entry itself; an existing `path` fails with EEXIST. This needs
    // /proc to be mounted.
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
#else
    (void)fd;
    (void)path;
    errno = ENOSYS;
    return false;
#endif
}

bool platform_write_all(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied; otherwise the caller would
            // report a stale reason.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool platform_sync(int fd) { return fsync(fd) == 0; }

void platform_sync_directory(const char* dir) {
    // The flush is best effort with no result to return, so errno is put back to keep a failure
    // here from hiding an earlier reason.
    int saved = errno;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
    errno = saved;
}

// Not retried on EINTR, unlike the opens: Linux has released the descriptor even then, and a
// second close could hit one another thread has just been given.
bool platform_close(int fd) { return close(fd) == 0; }
bool platform_remove(const char* path) { return unlink(path) == 0; }
bool platform_rename_replace(const char* from, const char* to) { return rename(from, to) == 0; }

bool platform_rename_no_replace(const char* from, const char* to) {
    // link refuses an existing `to` with EEXIST in one step, which a plain rename would silently
    // replace. Until the unlink the file has both names.
    if (link(from, to) == 0) {
        unlink(from);
        return true;
    }
    // Only errors that can mean links do not work here lead to the fallback; EEXIST and the rest
    // go back to the caller with errno as link set it.
    if (errno != EPERM && errno != ENOTSUP && errno != EXDEV) return false;
    // A file system without hard links: a check just before the rename.
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from, to) == 0;
}

bool platform_set_mode(int fd, uint32_t mode, const PlatformFileInfo* owner_from) {
    if (owner_from != nullptr && owner_from->exists) {
        // Best effort: only a privileged process may hand a file to another owner.
        int saved = errno;
        // The owner is changed before the mode because a change of owner may clear the set-user-ID
        // and set-group-ID bits, which fchmod then sets again.
        if (fchown(fd, owner_from->owner, owner_from->group) != 0) errno = saved;
    }
    return fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
}

uint32_t platform_apply_umask(uint32_t mode) {
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022, a mode of 0666 comes back as 0644.
    return mode & ~static_cast<uint32_t>(mask);
}

bool platform_may_write(const char* path) { return access(path, W_OK) == 0; }

char* platform_read_link(const char* path) {
    char target[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) return nullptr;
    target[n] = '\0';
    return copy_string(target);
}

char* platform_real_directory(const char* dir) {
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr) return nullptr;
    return copy_string(resolved);
}

bool platform_is_separator(char c) { return c == '/'; }
bool platform_is_terminal(FILE* stream) { return isatty(fileno(stream)) != 0; }
void platform_binary_stream(FILE*) {}

uint64_t platform_physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    // Both factors are widened first, since the product can exceed a 32-bit long. sysconf gives -1
    // for an unknown value, which the test turns into 0.
    if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
#endif
    return 0;
}

uint32_t platform_processors() {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    // The call fails when the kernel's mask is larger than cpu_set_t; the count then comes from
    // the standard library below, which itself gives 0 when it cannot tell.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<uint32_t>(CPU_COUNT(&set));
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<uint32_t>(n);
}

void platform_advise_filled(void* data, size_t len) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The large pages inside the buffer, and the first and the last one
    // also when the buffer leaves out less than a small page of them: that
    // part lies in a page that holds bytes of the buffer, so it is memory of
    // the same block. The system may decline.
    constexpr uintptr_t kLarge = uintptr_t{2} << 20;
    constexpr uintptr_t kSmall = 4096;
    const uintptr_t first = reinterpret_cast<uintptr_t>(data);
    const uintptr_t last = first + len;
    // `begin` is rounded up and `end` down to 2 MiB, then each moves outward if under 4 KiB is
    // left out. For first = 0x200010 and len = 0x3FF000, begin goes from 0x400000 back to
    // 0x200000, and end from 0x400000 on to 0x600000: two large pages instead of none.
    uintptr_t begin = (first + kLarge - 1) & ~(kLarge - 1);
    if (begin - first > kLarge - kSmall) begin -= kLarge;  // within the first small page
    uintptr_t end = last & ~(kLarge - 1);
    if (last - end > kLarge - kSmall) end += kLarge;  // within the last small page
    if (len >= kLarge && end > begin) {
        int saved = errno;  // advice only: a refusal is no failure of the caller's
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        // The C library has written its own few bytes in front of the
        // buffer already, so that small page is in memory and a fault would
        // not bring a large one there: it is made one large page at once
        // (Linux 6.1 on; elsewhere a refusal).
        if (begin < first) (void)madvise(reinterpret_cast<void*>(begin), kLarge, MADV_COLLAPSE);
        errno = saved;
    }
#else
    (void)data;
    (void)len;
#endif
}

size_t platform_filled_size(size_t bytes) {
#if defined(__linux__)
    // The C library maps a large block as the request and a few bytes of
    // its own, rounded up to whole small pages: a request of a whole number
    // of large pages less one small page makes a mapping of exactly those
    // large pages.
    constexpr size_t kLarge = size_t{2} << 20;
    constexpr size_t kSmall = 4096;
    // The upper bound keeps the sum below from wrapping, as it adds less than two large pages.
    if (bytes < (size_t{1} << 20) || bytes > SIZE_MAX - 2 * kLarge) return bytes;
    // Rounds bytes + 4 KiB up to a multiple of 2 MiB, then takes the 4 KiB off again. 3 MiB
    // (3145728) gives 4194304 - 4096 = 4190208; 2093056, already 2 MiB less 4 KiB, stays as it is.
    return ((bytes + kSmall + kLarge - 1) & ~(kLarge - 1)) - kSmall;
#else
    return bytes;
#endif
}

bool platform_utc_time(int64_t seconds, struct tm* out) {
    time_t t = static_cast<time_t>(seconds);
    // gmtime_r fills the caller's structure, where gmtime would use one shared by all threads.
    return gmtime_r(&t, out) != nullptr;
}

#endif

void* platform_pages_alloc(size_t bytes) {
    if (bytes == 0) return nullptr;
#if defined(_WIN32)
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null.
    return data == MAP_FAILED ? nullptr : data;
#endif
}

void platform_pages_free(void* data, size_t bytes) {
    if (data == nullptr) return;
#if defined(_WIN32)
    (void)bytes;
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation, while munmap below
    // needs the length that was mapped.
    VirtualFree(data, 0, MEM_RELEASE);
#else
    munmap(data, bytes);
#endif
}
