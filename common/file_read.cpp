/*
 * Takes an input file from name to filled buffer through one ReadFile. The size recorded by
 * file_open_read fixes both the allocation and the number of bytes read, so the file is not
 * measured again. The descriptor passes to file_read_to, which closes it whatever the outcome;
 * file_read_alloc closes it itself when it gets no buffer. The caller's outputs are written after
 * a complete read, so a failure leaves them as they were.
 */
#include "common/file_read.h"

#include <cerrno>
#include <cstdlib>

#include "common/platform.h"

int32_t file_open_read(ReadFile* file, const char* path) {
    // Set before anything can fail, so file_close on a file that never opened does nothing.
    file->fd = -1;
    file->size = 0;
    int fd = platform_open_read(path);
    if (fd < 0) return FILE_READ_CANNOT_OPEN;
    PlatformFileInfo st;
    if (!platform_describe_open(fd, &st)) {
        platform_close(fd);
        return FILE_READ_CANNOT_OPEN;
    }
    // Compared in 64 bits before the cast below: 4294967295 bytes still pass, one more would wrap
    // to 0.
    if (st.size > UINT32_MAX) {
        platform_close(fd);
        return FILE_READ_TOO_LARGE;
    }
    file->fd = fd;
    file->size = static_cast<uint32_t>(st.size);
    return FILE_READ_OK;
}

void file_close(ReadFile* file) {
    if (file->fd >= 0) platform_close(file->fd);
    file->fd = -1;
}

int32_t file_read_to(ReadFile* file, uint8_t* dst) {
    size_t done = 0;
    int32_t status = FILE_READ_OK;
    // One read of the whole file; more only when the system returns less.
    // A directory fails here (EISDIR), even when its size is 0.
    while (status == FILE_READ_OK) {
        // An empty file asks for 0 bytes, gets 0 and leaves through the break.
        int64_t got = platform_read(file->fd, dst + done, file->size - done);
        if (got < 0 || (got == 0 && done < file->size)) status = FILE_READ_CANNOT_READ;
        else if ((done += static_cast<size_t>(got)) == file->size) break;
    }
    file_close(file);
    return status;
}

int32_t file_read_alloc(ReadFile* file, size_t room, size_t min_room, uint8_t** data, size_t* capacity) {
    const size_t size = file->size;
    if (room < min_room) room = min_room;
    // An empty request still gets a buffer of its own (calloc(0) may be null).
    auto try_alloc = [size](size_t extra) -> uint8_t* {
        // Keeps size + extra from wrapping to a small allocation that the read would overrun.
        if (extra > SIZE_MAX - size) return nullptr;
        size_t bytes = size + extra;
        auto* buffer = static_cast<uint8_t*>(calloc(bytes != 0 ? bytes : 1, 1));
        if (buffer != nullptr) platform_advise_filled(buffer, bytes);
        return buffer;
    };
    uint8_t* buffer = try_alloc(room);
    // The larger wish is dropped in one step, and room then holds what was really allocated, which
    // *capacity reports.
    if (buffer == nullptr && room != min_room) buffer = try_alloc(room = min_room);
    if (buffer == nullptr) {
        file_close(file);
        return FILE_READ_NO_MEMORY;
    }
    int32_t status = file_read_to(file, buffer);
    if (status != FILE_READ_OK) {
        free(buffer);
        return status;
    }
    *data = buffer;
    *capacity = size + room;
    return FILE_READ_OK;
}

int32_t file_read_whole(const char* path, size_t room, uint8_t** data, uint32_t* size) {
    ReadFile file;
    int32_t status = file_open_read(&file, path);
    if (status != FILE_READ_OK) return status;
    size_t capacity = 0;
    uint32_t file_size = file.size;
    status = file_read_alloc(&file, room, room, data, &capacity);
    if (status == FILE_READ_OK) *size = file_size;
    return status;
}
