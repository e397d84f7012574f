// Writing a file the safe way: the bytes go to a new file in the target's
// own directory, which is renamed over the target only once every write,
// the flush to disk and the close have succeeded. A failure at any point
// removes the new file and leaves the target exactly as it was, so a file
// can be rewritten in place (old and new path the same) without risk.
//
// - A target that is a symbolic link is resolved first: the new file goes
//   beside the file the link points to and replaces that file, so the link
//   stays a link.
// - The new file gets the permission bits of the file it replaces, or what
//   a plain create would give (0666 less the umask) when there is none;
//   ownership is carried over where the process may do so.
// - A target that exists but is not a regular file (a device, a pipe) is
//   written directly, since it cannot be replaced by a rename.
// - A `SafeFile` that failed once stays failed: later writes do nothing and
//   the commit fails, so a caller may check only the commit.
#pragma once
#include <cstddef>
#include <cstdint>

struct SafeFile {
    int fd;             // -1 when nothing is open
    char* temp_path;    // the new file, null when writing directly
    char* final_path;   // the file replaced at commit
    int failed;         // non-zero once any step has failed
};

// 0, or -1 when the new file cannot be created (nothing is left behind).
int32_t safe_file_open(SafeFile* f, const char* path);
// 0, or -1 when the bytes could not all be written.
int32_t safe_file_write(SafeFile* f, const void* data, size_t len);
// Flushes, closes and renames into place. 0, or -1 (the new file is then
// removed and the target is untouched). Releases everything either way.
int32_t safe_file_commit(SafeFile* f);
// Closes and removes the new file; the target is untouched.
void safe_file_abort(SafeFile* f);

// The whole of a file in one go: open, write `len` bytes, commit.
int32_t safe_file_write_all(const char* path, const void* data, size_t len);
