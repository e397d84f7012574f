// Writing a file the safe way: the bytes go to a new file in the target's
// own directory, which takes the target's name only once every write, the
// flush to disk and the close have succeeded. A failure at any point
// removes the new file and leaves the target exactly as it was, so a file
// can be rewritten in place (old and new path the same) without risk.
//
// - The new file is created exclusively: where the system has unnamed
//   files (Linux O_TMPFILE) it has no name until it is complete, so a crash
//   or a kill leaves nothing behind; elsewhere it is a new hidden name
//   ".NAME.XXXXXX" beside the target, created with O_EXCL | O_NOFOLLOW,
//   never an existing file and never through a link.
// - An existing target that the process could not write with a plain open
//   (a read-only file, a file of another user) is refused (EACCES): it is
//   not replaced just because its directory is writable. A directory as
//   target is refused (EISDIR).
// - A target that is a symbolic link is resolved first: the new file goes
//   beside the file the link points to and replaces that file, so the link
//   stays a link.
// - The new file gets the permission bits of the file it replaces (and its
//   owner and group where the process may set them); a new target gets
//   those of `mode_from` when given (less the umask), else what a plain
//   create gives (0666 less the umask).
// - A replaced file is a new file under the old name: other hard links to
//   the old file keep the old contents.
// - A target that exists but is not a regular file (a device, a pipe) is
//   written directly, since it cannot be replaced by a rename.
// - A `SafeFile` that failed once stays failed: later writes do nothing and
//   the commit fails, so a caller may check only the commit. `error` keeps
//   the errno of the first failure (for messages: "the disk is full").
#pragma once
#include <cstddef>
#include <cstdint>

struct SafeFile {
    int fd;             // -1 when nothing is open
    char* temp_path;    // the new file's hidden name, null when unnamed or direct
    char* final_path;   // the file replaced at commit
    int unnamed;        // the new file gets its name at commit
    int no_replace;     // the commit fails (EEXIST) rather than replace a file
    int failed;         // non-zero once any step has failed
    int error;          // errno of the first failure, 0 when none
};

struct SafeFileOptions {
    const char* mode_from;  // a new target takes this file's permission bits; may be null
    int no_replace;         // refuse (EEXIST) when the target exists
};

// 0, or -1 when the new file cannot be created or the target may not be
// replaced (nothing is left behind; f->error and errno say why).
int32_t safe_file_open(SafeFile* f, const char* path);
int32_t safe_file_open_with(SafeFile* f, const char* path, const SafeFileOptions* options);
// 0, or -1 when the bytes could not all be written.
int32_t safe_file_write(SafeFile* f, const void* data, size_t len);
// Flushes, closes and puts the file in place. 0, or -1 (the new file is then
// removed and the target is untouched). Releases everything either way.
int32_t safe_file_commit(SafeFile* f);
// Closes and removes the new file; the target is untouched.
void safe_file_abort(SafeFile* f);

// The whole of a file in one go: open, write `len` bytes, commit. On -1
// errno says why.
int32_t safe_file_write_all(const char* path, const void* data, size_t len);

// A new scratch file "DIR/.BASE" + `suffix` + ".XXXXXX" beside `path`,
// created exclusively (never an existing file, never through a link) with
// mode 0600. The open descriptor, or -1 (errno says why); *name (free())
// receives its name, which the caller removes.
int safe_file_create_scratch(const char* path, const char* suffix, char** name);
