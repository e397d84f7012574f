// Reading input files: each file is opened once and read once, straight
// into a zero-filled buffer that already has the room the caller's next
// step needs behind the file's bytes (a work area, the 16 spare zero bytes
// the codecs rely on). Every input of the library and the programs is read
// through here.
//
// Two steps, so that a caller can look at the size before it decides the
// room: file_open_read opens and examines the file, file_read_to reads it
// whole into memory the caller gives or file_read_alloc allocates. Or
// file_read_whole for both at once.
//
// The statuses are this layer's own; each caller maps them to its own
// vocabulary. Files of 4 GiB and more are refused (every length in the
// formats is 32-bit). A file that shrinks between the two steps fails to
// read; one that grows is read to the size it had when examined. Nothing
// is shared between calls: safe on any number of threads at once, one
// ReadFile per thread.
#pragma once
#include <cstddef>
#include <cstdint>

enum FileReadStatus : int32_t {
    FILE_READ_OK = 0,
    FILE_READ_CANNOT_OPEN = 1,  // cannot be opened or examined
    FILE_READ_CANNOT_READ = 2,  // a read failed, or the file ended early (a directory included)
    FILE_READ_TOO_LARGE = 3,    // 4 GiB or more
    FILE_READ_NO_MEMORY = 4,    // the buffer cannot be allocated
};

struct ReadFile {
    int fd;         // -1 once closed
    uint32_t size;  // the file's size when it was opened
};

// Opens `path` for reading and takes its size. On any status but 0 nothing
// stays open.
int32_t file_open_read(ReadFile* file, const char* path);

// Reads the whole file to `dst` (file->size bytes) and closes it, on every
// path.
int32_t file_read_to(ReadFile* file, uint8_t* dst);

// Reads the whole file into a new zero-filled buffer of file->size + room
// bytes (*data, the caller's, free()) and closes it, on every path. When
// that much cannot be allocated, `room` is only a wish: the buffer then has
// `min_room` bytes behind the data (FILE_READ_NO_MEMORY when not even that
// fits). *capacity receives the bytes allocated.
int32_t file_read_alloc(ReadFile* file, size_t room, size_t min_room, uint8_t** data, size_t* capacity);

// Closes the file if it is still open.
void file_close(ReadFile* file);

// file_open_read, then file_read_alloc with `room` as both wish and minimum.
int32_t file_read_whole(const char* path, size_t room, uint8_t** data, uint32_t* size);
