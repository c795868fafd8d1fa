/*
 * Carries the format code's read, write and seek requests to a stdio stream or a file descriptor,
 * and reports a request met only in part as an error. The stream callbacks fetch the FILE* from
 * the caller's cell on each call and share that stream's single position, so their results depend
 * on the order of calls. The descriptor callbacks keep their position in file_io_fd instead; there
 * the sequential read is a positional read at that position followed by an advance.
 */
#include "file_io.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/common.h"

namespace {

// Folds a null cell and a cell holding a null stream into one null result, so each callback needs
// a single check.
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
  // The error flag is sticky: after one failed write, later writes report KELVA_ERR_IO too until
  // the flag is cleared.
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
  // The current position is taken as the end, so the stream must stand there when a patch is
  // requested. With end at 100, offset 96 admits 4 bytes but not 5; subtracting rather than adding
  // keeps a huge length from wrapping past the check.
  const off_t end = ftello(stream);
  if (end < 0 || offset > static_cast<uint64_t>(end) ||
      length > static_cast<uint64_t>(end) - offset) {
    return KELVA_ERR_IO;
  }
  if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) return KELVA_ERR_IO;
  const bool written = std::fwrite(bytes, 1, static_cast<size_t>(length), stream) == length;
  // Runs even after a failed write, so that later appends do not land in the middle of the data.
  const bool back = fseeko(stream, end, SEEK_SET) == 0;
  return written && back ? KELVA_OK : KELVA_ERR_IO;
}

kelva_status_t file_io_fd_read_at(void* buffer, uint64_t length, uint64_t offset, void* source) {
  const file_io_fd* const src = static_cast<const file_io_fd*>(source);
  if (src == nullptr || src->fd < 0) return KELVA_ERR_IO;
  if (length == 0) return KELVA_OK;
  // Keeps offset + length within a signed 64-bit file offset, so the sums in the loop cannot
  // overflow.
  if (buffer == nullptr || offset > static_cast<uint64_t>(INT64_MAX) ||
      length > static_cast<uint64_t>(INT64_MAX) - offset) {
    return KELVA_ERR_IO;
  }
  uint8_t* dst = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    const uint64_t want = length - done;
    // One pread asks for at most 1 GiB, so 2.5 GiB takes at least three passes; a short count only
    // moves done forward.
    const size_t chunk = want > (uint64_t{1} << 30) ? size_t{1} << 30 : static_cast<size_t>(want);
    const ssize_t got = pread(src->fd, dst + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return KELVA_ERR_IO;  // an error, or the end of the file before length
    done += static_cast<uint64_t>(got);
  }
  return KELVA_OK;
}

kelva_status_t file_io_fd_read(void* buffer, uint64_t length, void* source) {
  file_io_fd* const src = static_cast<file_io_fd*>(source);
  if (src == nullptr) return KELVA_ERR_IO;
  KELVA_TRY(file_io_fd_read_at(buffer, length, src->position, source));
  src->position += length;
  return KELVA_OK;
}

kelva_status_t file_io_fd_seek(int64_t offset, int whence, void* source) {
  file_io_fd* const src = static_cast<file_io_fd*>(source);
  if (src == nullptr || whence != 0 || offset < 0) return KELVA_ERR_IO;
  src->position = static_cast<uint64_t>(offset);
  return KELVA_OK;
}

uint64_t file_io_size(FILE* stream) {
  if (stream == nullptr) return 0;
  const off_t position = ftello(stream);
  if (position < 0) return 0;
  if (fseeko(stream, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(stream);
  // Going back is attempted even when the end position could not be read.
  const bool restored = fseeko(stream, position, SEEK_SET) == 0;
  // Zero stands for an empty stream and for a failure alike; callers cannot tell them apart.
  if (!restored || end <= 0) return 0;
  return static_cast<uint64_t>(end);
}

}  // extern "C"
