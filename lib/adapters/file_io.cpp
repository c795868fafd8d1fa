#include "file_io.h"

#include <sys/types.h>

#include <cstddef>

namespace {

FILE* stream_of(void* cell) {
  return cell == nullptr ? nullptr : *static_cast<file_io_cell*>(cell);
}

}  // namespace

extern "C" {

kelva_status_t file_io_write(const void* bytes, uint64_t length, void* cell) {
  FILE* const stream = stream_of(cell);
  if (stream == nullptr) return KELVA_ERR_IO;
  if (length == 0) return KELVA_OK;
  if (bytes == nullptr || length > SIZE_MAX) return KELVA_ERR_IO;
  const size_t n = static_cast<size_t>(length);
  // The stream may retry a refused write and count it as done; its error flag still tells.
  const bool written = std::fwrite(bytes, 1, n, stream) == n;
  return written && !std::ferror(stream) ? KELVA_OK : KELVA_ERR_IO;
}

kelva_status_t file_io_read(void* buffer, uint64_t length, void* cell) {
  FILE* const stream = stream_of(cell);
  if (stream == nullptr) return KELVA_ERR_IO;
  if (length == 0) return KELVA_OK;
  if (buffer == nullptr || length > SIZE_MAX) return KELVA_ERR_IO;
  const size_t n = static_cast<size_t>(length);
  return std::fread(buffer, 1, n, stream) == n ? KELVA_OK : KELVA_ERR_IO;
}

kelva_status_t file_io_seek(int64_t offset, int whence, void* cell) {
  FILE* const stream = stream_of(cell);
  if (stream == nullptr) return KELVA_ERR_IO;
  int origin;
  switch (whence) {
    case 0:
      origin = SEEK_SET;
      break;
    case 1:
      origin = SEEK_CUR;
      break;
    case 2:
      origin = SEEK_END;
      break;
    default:
      return KELVA_ERR_IO;
  }
  // off_t is 64-bit on every platform we build for (large-file interfaces).
  static_assert(sizeof(off_t) >= sizeof(int64_t), "64-bit file offsets required");
  return fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? KELVA_OK : KELVA_ERR_IO;
}

kelva_status_t file_io_patch(uint64_t offset, const void* bytes, uint64_t length, void* cell) {
  FILE* const stream = stream_of(cell);
  if (stream == nullptr || bytes == nullptr) return KELVA_ERR_IO;
  const off_t end = ftello(stream);
  if (end < 0 || offset > static_cast<uint64_t>(end) ||
      length > static_cast<uint64_t>(end) - offset) {
    return KELVA_ERR_IO;
  }
  if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) return KELVA_ERR_IO;
  const bool written = std::fwrite(bytes, 1, static_cast<size_t>(length), stream) == length;
  const bool back = fseeko(stream, end, SEEK_SET) == 0;
  return written && back ? KELVA_OK : KELVA_ERR_IO;
}

uint64_t file_io_size(FILE* stream) {
  if (stream == nullptr) return 0;
  const off_t position = ftello(stream);
  if (position < 0) return 0;
  if (fseeko(stream, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(stream);
  // Going back is attempted even when the end position could not be read.
  const bool restored = fseeko(stream, position, SEEK_SET) == 0;
  if (!restored || end <= 0) return 0;
  return static_cast<uint64_t>(end);
}

}  // extern "C"
