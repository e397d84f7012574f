// Loading an old or new file. The last 64 bytes of every input are its
// trailer, which the delta never sees; the rest is the file's data, or, for
// a package with compressed items, its unpacked image.
//
// Hostile input: any file content is accepted; a package that does not
// unpack ends in a status, never in a read outside a buffer. Files of 4 GiB
// and more are refused (-3), since every length is 32-bit.
#pragma once
#include <cstdint>
#include <cstdio>

#include "patch/patch_header.h"

// On 0, *data holds a new buffer of *length + 16 bytes (the 16 behind the
// data zero), owned by the caller (free()); *is_package (when asked for) is
// 1 for an unpacked package image, 0 for plain content; the trailer holds
// the file's last 64 bytes. Statuses: -3 (open or read), -5 (64 bytes or
// shorter), -2 (allocation), -11 (inconsistent package descriptor), -8 (any
// other package failure). Nothing is handed over on failure.
int32_t load_input(const char* path, uint8_t** data, uint32_t* length, int32_t* is_package,
                   uint8_t trailer[TRAILER_SIZE]);

// The size of an open file in bytes, or -1 when it cannot be measured; the
// file position is left where it was.
int64_t file_size(FILE* file);
