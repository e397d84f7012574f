// The few file-system operations that differ between POSIX systems and
// Windows, behind one small interface; everything else uses the C library.
// On Windows there are no symbolic links to follow, no owners to keep and
// no unnamed files: those operations report "none" there. Every function
// is safe to call from several threads at once (no state of its own).
// Failures leave errno set for messages to people.
#pragma once
#include <cstdint>
#include <cstdio>

// What a name refers to, as far as writing it goes.
struct PlatformFileInfo {
    bool exists;
    bool is_regular;  // a plain file (not a directory, device, pipe)
    bool is_directory;
    bool is_link;     // the name itself is a symbolic link (lstat)
    uint32_t mode;    // permission bits (07777)
    uint32_t owner, group;
    uint64_t device, inode;  // together: which file (0 where unknown)
    uint32_t links;          // hard links to it
    uint64_t size;           // bytes (a regular file)
};

// Describes `path`; `follow` false describes a link itself. False when the
// name cannot be looked at for another reason than not existing.
bool platform_file_info(const char* path, bool follow, PlatformFileInfo* info);

// Describes the open file `fd`.
bool platform_describe_open(int fd, PlatformFileInfo* info);

// A new file created exclusively: never an existing file, never through a
// symbolic link at that name. An open write descriptor, or -1.
int platform_create_exclusive(const char* path, uint32_t mode);

// An existing file (a device, a pipe) opened for writing in place.
int platform_open_existing(const char* path);

// A file without a name in directory `dir` (Linux O_TMPFILE), given a name
// with platform_link_unnamed once complete, so that a crash leaves nothing
// behind. -1 where the system or the file system has none.
int platform_create_unnamed(const char* dir, uint32_t mode);
// Gives the unnamed file `fd` the new name `path` (never replacing one).
bool platform_link_unnamed(int fd, const char* path);

// An existing file opened for reading (binary), or -1.
int platform_open_read(const char* path);
// One read of up to `len` bytes (retried on an interruption): the bytes
// read, 0 at the end, -1 on failure.
int64_t platform_read(int fd, void* data, size_t len);

// Writes every byte (retrying short writes); false on failure.
bool platform_write_all(int fd, const void* data, size_t len);
// Flushes a file's bytes to the disk; a directory's entries best effort.
bool platform_sync(int fd);
void platform_sync_directory(const char* dir);
bool platform_close(int fd);
bool platform_remove(const char* path);
// Renames `from` over `to`, replacing an existing `to` in one step.
bool platform_rename_replace(const char* from, const char* to);
// Renames `from` to `to` unless `to` exists (EEXIST).
bool platform_rename_no_replace(const char* from, const char* to);

// Carries permission bits (and, where the process may, owner and group)
// over to an open file. Best effort for the owner; false when the mode
// cannot be set.
bool platform_set_mode(int fd, uint32_t mode, const PlatformFileInfo* owner_from);
// `mode` less the process's umask (0666 gives what a plain create gives).
uint32_t platform_apply_umask(uint32_t mode);
// Whether the process may write to the existing file `path` (its own
// permission, as a plain open for writing would see it).
bool platform_may_write(const char* path);

// Advises the system that the freshly allocated, still untouched buffer
// [data, data + len) is to be filled whole: where it can, it backs the
// buffer with large pages, so that filling it takes a few page faults
// instead of one for every 4 KiB and releasing it is as cheap. No effect
// on the bytes (still zero), on errno, nor on how the buffer is freed;
// nothing is done for buffers below 2 MiB or where the system has no such
// advice (Linux: MADV_HUGEPAGE on the 2 MiB pages the buffer covers, those
// whose only bytes outside it lie in the 4 KiB pages of its first and last
// bytes included).
void platform_advise_filled(void* data, size_t len);

// Memory straight from the system, in whole pages, zero-filled: for large
// scratch that goes back to the system as soon as it is freed, whatever the
// C allocator's thresholds (glibc raises its own after a large block is
// freed and then keeps later ones of that size resident). Null when the
// system refuses or `bytes` is 0; platform_pages_free takes the same
// `bytes` (null is ignored). Safe on any thread.
void* platform_pages_alloc(size_t bytes);
void platform_pages_free(void* data, size_t bytes);

// How many bytes to ask the C allocator for, for a buffer of `bytes` that
// is to be filled whole: from 1 MiB on a little more (less than 2 MiB,
// which the caller leaves alone; in memory at most as the rest of the last
// large page), so that the allocator's block is a whole number of large
// pages, which Linux places on a large-page boundary: then every large page
// of the buffer can be advised, its first one included. Elsewhere, and
// below 1 MiB, `bytes` itself; always at least `bytes` (SIZE_MAX stays).
size_t platform_filled_size(size_t bytes);

// The target of symbolic link `path` (a new string, free()), or null when
// it is none or cannot be read.
char* platform_read_link(const char* path);
// The absolute name of existing directory `dir` (a new string), or null.
char* platform_real_directory(const char* dir);
// True for a directory separator ('/', and '\\' on Windows).
bool platform_is_separator(char c);

// True when the stream is a terminal (where progress may be drawn).
bool platform_is_terminal(FILE* stream);
// Switches a standard stream to binary mode (Windows); nothing elsewhere.
void platform_binary_stream(FILE* stream);
// The machine's physical memory in bytes, or 0 when it cannot be told.
uint64_t platform_physical_memory();
// The processors this process may run on (Linux: its affinity mask, so a
// process bound to 4 of 16 gets 4), or 0 when it cannot be told.
uint32_t platform_processors();

// A broken-down UTC time for `seconds` since 1970; false when out of range.
bool platform_utc_time(int64_t seconds, struct tm* out);
