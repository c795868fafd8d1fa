// Stream callbacks that bind the format writer and reader to a buffered file stream.
//
// The write, read and seek callbacks take as user data the address of a stream cell: a
// variable holding an open FILE*, owned by the caller and read on every call, so the
// caller may swap or close the stream between uses. Every callback is all-or-nothing:
// KELVA_OK when the whole request was carried out, KELVA_ERR_IO (-1) otherwise.
#ifndef KELVA_ADAPTERS_FILE_IO_H
#define KELVA_ADAPTERS_FILE_IO_H

#include <cstdint>
#include <cstdio>

#include "kelva.h"

extern "C" {

// The cell the callbacks read their stream from.
typedef FILE* file_io_cell;

// Writes length bytes in one buffered write. A null cell or stream is KELVA_ERR_IO.
kelva_status_t file_io_write(const void* bytes, uint64_t length, void* cell);

// Reads exactly length bytes; a short read at end of file is KELVA_ERR_IO.
kelva_status_t file_io_read(void* buffer, uint64_t length, void* cell);

// Repositions the stream: whence 0 from the start, 1 from the current position, 2 from
// the end. Any other whence is KELVA_ERR_IO.
kelva_status_t file_io_seek(int64_t offset, int whence, void* cell);

// Overwrites length bytes at offset and returns to the end of the stream: the patch
// callback of the format writer.
kelva_status_t file_io_patch(uint64_t offset, const void* bytes, uint64_t length, void* cell);

// A file descriptor read with positional reads, the user data of the three callbacks below.
// `position` serves only the sequential pair (a format reader opening the file); reads at
// an offset leave it alone, so blocks may be read from several threads at once.
struct file_io_fd {
  int fd;  // -1 when none
  uint64_t position;
};

// Reads exactly length bytes at the position and advances it; KELVA_ERR_IO otherwise.
kelva_status_t file_io_fd_read(void* buffer, uint64_t length, void* source);
// whence 0 only (absolute, not below 0); any other request is KELVA_ERR_IO.
kelva_status_t file_io_fd_seek(int64_t offset, int whence, void* source);
// Reads exactly length bytes at offset, retrying short and interrupted reads; the position
// is not used. KELVA_ERR_IO when they cannot all be read.
kelva_status_t file_io_fd_read_at(void* buffer, uint64_t length, uint64_t offset, void* source);

// Size of the open stream in bytes, found by moving to the end and back; 0 when it
// cannot be found or is not positive. The stream's position is left as it was.
uint64_t file_io_size(FILE* stream);

}  // extern "C"

#endif  // KELVA_ADAPTERS_FILE_IO_H
