// Loading an old or new file. The last 64 bytes of every input are its
// trailer, which the delta never sees; the rest is the file's data, or, for
// a package with compressed items, its unpacked image.
//
// Each input is opened once and read once (common/file_read.h), straight
// into a buffer with the room the caller's next step needs behind the data:
// a plain file's data is used where it was read, a package is recognised
// and unpacked from those same bytes.
//
// In two steps, so that a caller can learn an input's size (and refuse it)
// before it reads it: input_open opens and examines, input_read reads,
// splits off the trailer and unpacks. load_input does both.
//
// Hostile input: any file content is accepted; a package that does not
// unpack ends in a status, never in a read outside a buffer. Files of 4 GiB
// and more are refused (-3), since every length is 32-bit. Nothing is
// shared between calls: safe on several threads at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/file_read.h"
#include "patch/patch_header.h"

// An input opened and examined, not yet read.
struct InputFile {
    ReadFile file;
};

// What input_read yields.
struct LoadedInput {
    uint8_t* data;        // the caller's (free())
    uint32_t length;      // bytes of data
    size_t capacity;      // bytes allocated at data; every byte from length on is zero
    int32_t is_package;   // 1: data is a package's unpacked image; 0: the file's own bytes
    uint8_t trailer[TRAILER_SIZE];  // the file's last 64 bytes
};

// Opens the input: 0, -3 when it cannot be opened or examined (or is 4 GiB
// or more), -5 when it is 64 bytes long or shorter (nothing is left open).
int32_t input_open(InputFile* input, const char* path);

// The data length of an opened input if it is no package: its size less
// the trailer.
uint32_t input_plain_length(const InputFile* input);

// Reads the opened input and closes it, on every path. On 0, *out holds
// the data with at least 16 zero bytes behind it, and `room` more when the
// memory was there (out->capacity says what was given). Statuses: -3 (read),
// -2 (allocation), -11 (inconsistent package descriptor), -8 (any other
// package failure). Nothing is handed over on failure.
int32_t input_read(InputFile* input, size_t room, LoadedInput* out);

// As input_read, but the file's bytes are read to `dst`, which has
// `dst_capacity` bytes, all zero: for a file that is no package the data
// then stays there (out->data == dst, out->capacity == dst_capacity, and
// the caller must not free out->data apart from dst); a package's image is
// a new buffer as with input_read (16 spare bytes). When dst_capacity is
// below the file's size + 16, this is input_read with no room.
int32_t input_read_to(InputFile* input, uint8_t* dst, size_t dst_capacity, LoadedInput* out);

// The same taking apart for a whole file that is already in memory
// (file[0, len), only read): on 0, out->data is a new buffer (the caller's)
// with 16 spare zero bytes and `room` more when the memory is there, the
// file's bytes before its trailer or the unpacked image. Statuses as
// load_input's: -3 (4 GiB or more), -5, -2, -11, -8.
int32_t input_split_bytes(const uint8_t* file, size_t len, size_t room, LoadedInput* out);

// Closes an input that is not going to be read.
void input_close(InputFile* input);

// On 0, *data holds a new buffer of *length + 16 bytes or more (the bytes
// behind the data zero), owned by the caller (free()); *is_package (when
// asked for) is 1 for an unpacked package image, 0 for plain content; the
// trailer holds the file's last 64 bytes. Statuses: -3 (open or read), -5
// (64 bytes or shorter), -2 (allocation), -11 (inconsistent package
// descriptor), -8 (any other package failure). Nothing is handed over on
// failure.
int32_t load_input(const char* path, uint8_t** data, uint32_t* length, int32_t* is_package,
                   uint8_t trailer[TRAILER_SIZE]);

// The size of an open file in bytes, or -1 when it cannot be measured; the
// file position is left where it was.
int64_t file_size(FILE* file);

// The file reader's statuses in the patch tool's words: -3 for a file that
// cannot be opened, examined or read (4 GiB and more included), -2 for a
// buffer that cannot be allocated.
int32_t patch_status_of_read(int32_t read_status);

// The package subsystem's statuses from unpacking an input: 20 is -11, any
// other failure -8. (2, nothing to unpack, is no failure: the input is
// read plainly.)
int32_t patch_status_of_unpack(int32_t package_status);
