#include "adapters/cold_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "adapters/last_error.h"
#include "core/bytes.h"
#include "core/common.h"
#include "core/format/reader.h"
#include "core/format/writer.h"
#include "core/repair.h"

namespace {

// Lower bound of the gap, 1 MiB. A new file starts with exactly this much; the rebuilds in append
// and sync take more once the content is larger.
constexpr uint64_t kMinGap = uint64_t{1} << 20;
constexpr size_t kCopyChunk = size_t{1} << 20;
// Header bytes of the widest header: the fixed part and 64 descriptors of 63-byte names.
constexpr size_t kMaxHeaderSize =
    kelva::kHeaderFixedSize + KELVA_MAX_COLUMNS * (kelva::kColumnDescriptorFixedSize + 63);

ssize_t posix_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return ::pwrite(fd, buf, count, offset);
}
int posix_fsync(int fd) { return ::fsync(fd); }
int posix_ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

// Footer and its offset word for n blocks.
uint64_t footer_bytes(uint32_t num_cols, uint32_t n) {
  // With no blocks this is just the offset word, so a newly created file still ends in a valid,
  // empty footer.
  return static_cast<uint64_t>(n) * kelva::footer_block_size(num_cols) + kelva::kFooterOffsetSize;
}

// Loops because pwrite may take fewer bytes than asked; each round goes on from where the last one
// stopped. On failure some of the bytes may already be on disk, so callers aim it at space the
// current footer does not refer to, the version field being the exception.
kelva_status_t write_all(const cold_file* file, int fd, const uint8_t* bytes, uint64_t length,
                         uint64_t offset) {
  while (length > 0) {
    // At most 1 GiB per call, so that the count stays well inside what ssize_t can report back.
    const size_t chunk = length > (size_t{1} << 30) ? (size_t{1} << 30) : length;
    const ssize_t n = file->io->pwrite(fd, bytes, chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and would repeat forever, so it ends the loop and is
    // reported as a full disk.
    if (n <= 0) {
      return kelva_fail_errno(KELVA_ERR_IO, n < 0 ? errno : ENOSPC,
                              "cannot write %llu bytes at offset %llu of the cold file %s",
                              static_cast<unsigned long long>(chunk),
                              static_cast<unsigned long long>(offset), file->path);
    }
    bytes += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return KELVA_OK;
}

// Fills the whole buffer or fails. Running into the end of the file gives n == 0 and is reported
// as EIO, so a caller never sees a short read as success.
kelva_status_t read_all(int fd, uint8_t* bytes, uint64_t length, uint64_t offset) {
  while (length > 0) {
    const size_t chunk = length > (size_t{1} << 30) ? (size_t{1} << 30) : length;
    const ssize_t n = ::pread(fd, bytes, chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return kelva_fail_errno(
          KELVA_ERR_IO, n < 0 ? errno : EIO, "cannot read %llu bytes at offset %llu of a cold file",
          static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(offset));
    }
    bytes += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return KELVA_OK;
}

kelva_status_t sync_fd(const cold_file* file, int fd) {
  if (file->io->fsync(fd) == 0) return KELVA_OK;
  return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot flush the cold file %s to disk", file->path);
}

// Sets the file's length. Both callers flush the new footer first, because the cut is what makes
// it the footer the file ends with.
kelva_status_t cut_file(const cold_file* file, uint64_t length) {
  if (file->io->ftruncate(file->fd, static_cast<off_t>(length)) == 0) return KELVA_OK;
  return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot truncate the cold file %s", file->path);
}

// Syncs the directory that holds path, so that a rename in it lasts.
kelva_status_t sync_directory(const char* path) {
  const char* const slash = std::strrchr(path, '/');
  int dir;
  if (slash == nullptr) {
    dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    // The directory is what precedes the last slash: "a/b/f" gives "a/b". For "/f" that would be
    // empty, so one byte is kept and the root "/" is opened.
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    char* const name = static_cast<char*>(kelva::mem_alloc(len + 1));
    if (name == nullptr) return KELVA_ERR_MEMORY;
    std::memcpy(name, path, len);
    name[len] = '\0';
    dir = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    kelva::mem_free(name);
  }
  if (dir < 0)
    return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot open the directory of %s", path);
  const bool synced = ::fsync(dir) == 0;
  // Saved before close, which may overwrite errno. The value means something only when the sync
  // failed.
  const int err = errno;
  ::close(dir);
  // Some file systems cannot sync a directory (EINVAL); there is nothing more to do there.
  if (synced || err == EINVAL) return KELVA_OK;
  return kelva_fail_errno(KELVA_ERR_IO, err, "cannot flush the directory of %s", path);
}

// The footer of the first n blocks followed by footer_offset, into a fresh buffer.
kelva::HeapArray<uint8_t> build_footer(const cold_file* file, uint32_t n, uint64_t footer_offset) {
  kelva::HeapArray<uint8_t> out = kelva::make_heap_array<uint8_t>(footer_bytes(file->num_cols, n));
  if (out == nullptr) return out;
  uint8_t* p = out.get();
  for (uint32_t b = 0; b < n; ++b) {
    const block_index_entry& e = file->entries[b];
    kelva::store_u64_le(p, e.offset);
    kelva::store_u32_le(p + 8, e.size);
    kelva::store_u32_le(p + 12, e.num_rows);
    kelva::store_i64_le(p + 16, e.ts_first);
    kelva::store_i64_le(p + 24, e.ts_last);
    p += kelva::kBlockIndexEntrySize;
    for (uint32_t c = 0; c < file->num_cols; ++c, p += kelva::kColBlockStatsSize) {
      // Flagged statistics come only from a file of the version that holds them.
      if (!fmt_stats_store(p, cold_file_stats(file, b, c), file->version)) {
        return kelva::HeapArray<uint8_t>();
      }
    }
  }
  kelva::store_u64_le(p, footer_offset);
  return out;
}

// Writes the footer with `at` as both its position and the value of its offset word, so the two
// cannot disagree. It does not flush; the callers do that before they cut or rename.
kelva_status_t write_footer(const cold_file* file, uint32_t n, uint64_t at) {
  kelva::HeapArray<uint8_t> footer = build_footer(file, n, at);
  if (footer == nullptr) return KELVA_ERR_MEMORY;
  return write_all(file, file->fd, footer.get(), footer_bytes(file->num_cols, n), at);
}

// A file descriptor that closes itself unless released.
struct fd_holder {
  int fd = -1;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller, who must close it from then on; the destructor then finds
  // -1 and does nothing.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Together with the process id it keeps temporary names apart when several files, or the same one
// repeatedly, are rebuilt in one process.
std::atomic<uint32_t> temp_counter{0};

// Writes a complete file beside the path and renames it over the path: `prefix_length` bytes
// (from prefix, or copied from the current file when prefix is null), then `gap` bytes no
// footer refers to, then the footer of every listed block. The file then serves from the new
// descriptor. On failure the path and the state are as they were.
kelva_status_t replace_file(cold_file* file, const uint8_t* prefix, uint64_t prefix_length,
                            uint64_t gap) {
  const size_t path_len = std::strlen(file->path);
  // 48 bytes are enough for the suffix: ".tmp." takes 5, a 64-bit pid up to 20, the dot 1, a
  // 32-bit counter up to 10 and the terminator 1, which makes 37.
  const size_t temp_cap = path_len + 48;
  kelva::HeapArray<char> temp = kelva::make_heap_array<char>(temp_cap);
  if (temp == nullptr) return KELVA_ERR_MEMORY;
  std::snprintf(temp.get(), temp_cap, "%s.tmp.%ld.%u", file->path, static_cast<long>(::getpid()),
                temp_counter.fetch_add(1));
  fd_holder fresh;
  // O_EXCL makes the open fail if the name is already taken, so a file left by another process is
  // not overwritten.
  fresh.fd = ::open(temp.get(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fresh.fd < 0) {
    return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot create the file %s", temp.get());
  }

  const int old_fd = file->fd;
  struct stat old_st;
  // A rebuild keeps the permission bits of the file it replaces. On create there is no old
  // descriptor, and the mode is 0666 less the umask.
  if (old_fd >= 0 && ::fstat(old_fd, &old_st) == 0)
    (void)::fchmod(fresh.fd, old_st.st_mode & 07777);
  file->fd = fresh.fd;  // write_footer and write_all go to the new file from here
  kelva_status_t status = KELVA_OK;
  if (prefix != nullptr) {
    status = write_all(file, fresh.fd, prefix, prefix_length, 0);
  } else {
    kelva::HeapArray<uint8_t> chunk = kelva::make_heap_array<uint8_t>(kCopyChunk);
    if (chunk == nullptr) status = KELVA_ERR_MEMORY;
    // Copies in pieces of at most 1 MiB: a prefix of 2.5 MiB takes rounds of 1, 1 and 0.5 MiB.
    // Bytes keep their positions, so the offsets in entries stay valid. If the buffer could not be
    // allocated, status already stops the loop.
    for (uint64_t at = 0; status == KELVA_OK && at < prefix_length;) {
      const uint64_t left = prefix_length - at;
      const size_t n = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
      status = read_all(old_fd, chunk.get(), n, at);
      if (status == KELVA_OK) status = write_all(file, fresh.fd, chunk.get(), n, at);
      at += n;
    }
  }
  // The gap is not written; placing the footer beyond it extends the file, and the skipped range
  // reads as zeros.
  const uint64_t footer_at = prefix_length + gap;
  if (status == KELVA_OK) status = write_footer(file, file->num_blocks, footer_at);
  // The new file must be on disk before the rename. Otherwise a power loss could leave the path
  // naming a file whose content never arrived.
  if (status == KELVA_OK) status = sync_fd(file, fresh.fd);
  if (status == KELVA_OK && ::rename(temp.get(), file->path) != 0) {
    status =
        kelva_fail_errno(KELVA_ERR_IO, errno, "cannot rename %s to %s", temp.get(), file->path);
  }
  if (status != KELVA_OK) {
    // The old descriptor comes back into use, and fresh closes the new one when it goes out of
    // scope. The bookkeeping fields are changed only further down, so they still describe the old
    // file.
    file->fd = old_fd;
    ::unlink(temp.get());
    return status;
  }
  // The rename stands even if the directory cannot be synced; the caller hears of it.
  const kelva_status_t dir_status = sync_directory(file->path);
  // Closed only now, because the copy reads from it and every failure above falls back to it.
  if (old_fd >= 0) ::close(old_fd);
  file->fd = fresh.release();
  file->writable = true;
  file->blocks_end = prefix_length;
  file->footer_pos = footer_at;
  file->file_end = footer_at + footer_bytes(file->num_cols, file->num_blocks);
  // The new footer lists every block in memory, so a rebuild also counts as a sync for blocks
  // appended since the last one.
  file->synced_blocks = file->num_blocks;
  return dir_status;
}

// Allocates zeroed statistics for the full KELVA_MAX_BLOCKS rows at once, so append never has to
// grow the table. It must run before anything that indexes stats, because num_cols sets the row
// length.
kelva_status_t alloc_tables(cold_file* file, uint32_t num_cols) {
  file->num_cols = num_cols;
  file->stats = static_cast<col_block_stats*>(
      kelva::mem_calloc(static_cast<size_t>(KELVA_MAX_BLOCKS) * num_cols, sizeof(col_block_stats)));
  return file->stats == nullptr ? KELVA_ERR_MEMORY : KELVA_OK;
}

// The path the file lives at: the path itself, or the target of a symbolic link, so that a
// rebuild replaces the file the link points at and not the link.
kelva_status_t copy_path(cold_file* file, const char* path) {
  struct stat st;
  // When lstat fails, for instance because the file does not exist yet, the path is copied as
  // given, which is what create needs. A link whose target is missing fails in realpath instead.
  if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    file->path = ::realpath(path, nullptr);
    if (file->path == nullptr) {
      return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot follow the link %s", path);
    }
    return KELVA_OK;
  }
  const size_t len = std::strlen(path);
  file->path = static_cast<char*>(kelva::mem_alloc(len + 1));
  if (file->path == nullptr) return KELVA_ERR_MEMORY;
  std::memcpy(file->path, path, len + 1);
  return KELVA_OK;
}

// Puts the struct into a state that cold_file_close accepts, whatever fails next; fd becomes -1
// because 0 is a valid descriptor. It frees nothing, so a cold_file still in use must be closed
// before it is created or opened again.
void clear(cold_file* file, const cold_io* io) {
  std::memset(file, 0, sizeof *file);
  file->fd = -1;
  file->io = io != nullptr ? io : &cold_io_posix;
}

// A memory sink for the format writer, used to build the header bytes.
struct memory_sink {
  uint8_t* base;
  size_t capacity;
  size_t length;
};

kelva_status_t memory_write(const void* bytes, uint64_t length, void* user) {
  memory_sink* const sink = static_cast<memory_sink*>(user);
  // Compared with the room left, not as a sum, so a huge length cannot wrap around. length stays
  // at or below capacity, hence the subtraction cannot either.
  if (length > sink->capacity - sink->length) return KELVA_ERR_MEMORY;
  std::memcpy(sink->base + sink->length, bytes, length);
  sink->length += length;
  return KELVA_OK;
}

// A positioned reader over a descriptor for the format reader.
struct fd_cursor {
  int fd;
  uint64_t position;
};

// The position moves only after a complete read, so a failed read leaves the cursor where it was.
kelva_status_t cursor_read(void* buffer, uint64_t length, void* user) {
  fd_cursor* const cursor = static_cast<fd_cursor*>(user);
  KELVA_TRY(read_all(cursor->fd, static_cast<uint8_t*>(buffer), length, cursor->position));
  cursor->position += length;
  return KELVA_OK;
}

kelva_status_t cursor_seek(int64_t offset, int whence, void* user) {
  fd_cursor* const cursor = static_cast<fd_cursor*>(user);
  // Only absolute positions (whence 0) are supported; anything else fails and leaves the position
  // alone.
  if (whence != 0 || offset < 0) return KELVA_ERR_IO;
  cursor->position = static_cast<uint64_t>(offset);
  return KELVA_OK;
}

// Takes the block table of an opened file and checks that it is one the file can grow from.
kelva_status_t adopt_reader(cold_file* file, const fmt_reader* reader) {
  // The bytes between the footer's start and the offset word must be exactly the block table. With
  // 3 blocks and a footer_block_size of 100 they must number 300; extra or missing bytes are
  // refused.
  const uint64_t footer_len = file->file_end - kelva::kFooterOffsetSize - reader->footer_offset;
  if (footer_len !=
      static_cast<uint64_t>(reader->num_blocks) * kelva::footer_block_size(reader->num_cols)) {
    return KELVA_ERR_FORMAT;
  }
  file->version = reader->version;
  file->header_size = reader->header_size;
  file->footer_pos = reader->footer_offset;
  file->blocks_end = reader->header_size;
  for (uint32_t b = 0; b < reader->num_blocks; ++b) {
    const block_index_entry& e = reader->index[b];
    // The size is compared with the space left after the offset, because adding the two first
    // could overflow on a damaged index.
    if (e.offset < reader->header_size || e.offset > reader->footer_offset ||
        e.size > reader->footer_offset - e.offset) {
      return KELVA_ERR_FORMAT;
    }
    file->entries[b] = e;
    for (uint32_t c = 0; c < reader->num_cols; ++c) {
      file->stats[static_cast<size_t>(b) * reader->num_cols + c] =
          *fmt_reader_col_stats(reader, b, c);
    }
    // Takes the furthest block end and not that of the last entry, so appends go behind all blocks
    // in whatever order the index lists them. Without blocks it stays at the end of the header.
    if (e.offset + e.size > file->blocks_end) file->blocks_end = e.offset + e.size;
    file->total_rows += e.num_rows;
  }
  file->num_blocks = reader->num_blocks;
  file->synced_blocks = reader->num_blocks;
  return KELVA_OK;
}

// Marks the file as format version 4, 5 or 7. Two bytes inside the first page: the header
// says either version, and a newer header over older blocks reads as the same file.
kelva_status_t raise_version(cold_file* file, uint16_t to) {
  uint8_t version[2];
  kelva::store_u16_le(version, to);
  KELVA_TRY(write_all(file, file->fd, version, sizeof version, kelva::kVersionOffset));
  // Updated only after the write succeeded, so a failed attempt is repeated by the next append
  // that needs the version.
  file->version = static_cast<uint8_t>(to);
  return KELVA_OK;
}

// Takes in the blocks that a store which did not close wrote after the last sync: intact
// records that follow the listed blocks without a gap, in time order. The footer on disk does
// not list them, but they hold rows the store had taken; left out, the next block would be
// written over them. A writable file lists them at once (a sync). Their statistics come from
// their statistics headers or decoded values, as when a file is repaired; flagged ones
// (segment columns, decoded only to within their bound) raise the file to the version that
// keeps the flag. A file with nothing after its blocks but the footer is left as it is.
kelva_status_t adopt_unsynced_blocks(cold_file* file) {
  if (file->blocks_end >= file->footer_pos) return KELVA_OK;
  repair_source* const source =
      static_cast<repair_source*>(kelva::mem_alloc(sizeof(repair_source)));
  repair_plan* const plan = static_cast<repair_plan*>(kelva::mem_alloc(sizeof(repair_plan)));
  kelva_status_t status = source != nullptr && plan != nullptr ? KELVA_OK : KELVA_ERR_MEMORY;
  fd_cursor cursor{file->fd, 0};
  if (status == KELVA_OK) {
    status = repair_open(source, cursor_read, cursor_seek, &cursor, file->footer_pos);
  }
  if (status == KELVA_OK) status = repair_plan_walk(source, file->blocks_end, plan);
  const uint32_t listed = file->num_blocks;
  bool flagged = false;
  for (uint32_t p = 0; status == KELVA_OK && p < plan->num_blocks; ++p) {
    const block_index_entry& e = plan->index[p];
    const uint32_t n = file->num_blocks;
    if (n == KELVA_MAX_BLOCKS || (n > 0 && e.ts_first < file->entries[n - 1].ts_last)) break;
    file->entries[n] = e;
    for (uint32_t c = 0; c < file->num_cols; ++c) {
      file->stats[static_cast<size_t>(n) * file->num_cols + c] = plan->stats[p][c];
      flagged = flagged || plan->stats[p][c].flags != 0;
    }
    file->blocks_end = e.offset + e.size;
    file->total_rows += e.num_rows;
    file->num_blocks = n + 1;
  }
  kelva::mem_free(plan);
  kelva::mem_free(source);
  if (status != KELVA_OK || file->num_blocks == listed || !file->writable) return status;
  if (flagged && file->version < kelva::kStatsFlagsFormatVersion) {
    KELVA_TRY(raise_version(file, kelva::kStatsFlagsFormatVersion));
  }
  // Listed on disk at once, so that what the store serves from the start is what the file
  // holds after any later crash.
  return cold_file_sync(file);
}

}  // namespace

extern "C" {

const cold_io cold_io_posix = {posix_pwrite, posix_fsync, posix_ftruncate};

kelva_status_t cold_file_create(cold_file* file, const char* path, const column_descriptor* cols,
                                uint32_t num_cols, double epsilon, const cold_io* io) {
  if (file == nullptr) return KELVA_ERR_PARAM;
  clear(file, io);
  if (path == nullptr || cols == nullptr) return KELVA_ERR_PARAM;
  if (num_cols < 1 || num_cols > KELVA_MAX_COLUMNS) return KELVA_ERR_PARAM;
  KELVA_TRY(alloc_tables(file, num_cols));
  KELVA_TRY(copy_path(file, path));
  struct stat st;
  // The final rename would replace whatever has this name, so a directory, device or pipe is
  // refused here. A missing file is fine.
  if (::stat(file->path, &st) == 0 && !S_ISREG(st.st_mode)) {
    return kelva_fail(KELVA_ERR_IO, "%s exists and is not a regular file", file->path);
  }
  file->version = kelva::kFormatVersion;

  // The format writer builds the header, so that its grammar lives in one place.
  fmt_writer* const writer = static_cast<fmt_writer*>(kelva::mem_alloc(sizeof(fmt_writer)));
  if (writer == nullptr) return KELVA_ERR_MEMORY;
  uint8_t header[kMaxHeaderSize];
  memory_sink sink{header, sizeof header, 0};
  kelva_status_t status = fmt_writer_init(writer, cols, num_cols, memory_write, &sink, epsilon);
  if (status == KELVA_OK) {
    for (uint32_t c = 0; c < num_cols; ++c) writer->col_epsilon[c] = cols[c].epsilon;
    status = fmt_writer_write_header(writer);
  }
  kelva::mem_free(writer);
  // An early return leaves the path and the tables in the struct; the caller releases them with
  // cold_file_close.
  KELVA_TRY(status);
  file->header_size = sink.length;
  file->blocks_end = sink.length;
  // Until the rename in here succeeds, a file already at the path stays untouched. The header
  // serves as the prefix, so the first block will go right behind it.
  return replace_file(file, header, sink.length, kMinGap);
}

kelva_status_t cold_file_open(cold_file* file, const char* path, const cold_io* io,
                              column_descriptor* cols, uint32_t* num_cols, double* epsilon) {
  if (file == nullptr) return KELVA_ERR_PARAM;
  clear(file, io);
  if (path == nullptr || cols == nullptr || num_cols == nullptr || epsilon == nullptr) {
    return KELVA_ERR_PARAM;
  }
  KELVA_TRY(copy_path(file, path));
  file->fd = ::open(file->path, O_RDWR | O_CLOEXEC);
  file->writable = file->fd >= 0;
  if (file->fd < 0) file->fd = ::open(file->path, O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot open %s", path);
  struct stat st;
  if (::fstat(file->fd, &st) != 0)
    return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot stat %s", path);
  if (!S_ISREG(st.st_mode)) return kelva_fail(KELVA_ERR_IO, "%s is not a regular file", path);
  file->file_end = static_cast<uint64_t>(st.st_size);

  fmt_reader* const reader = static_cast<fmt_reader*>(kelva::mem_alloc(sizeof(fmt_reader)));
  if (reader == nullptr) return KELVA_ERR_MEMORY;
  fd_cursor cursor{file->fd, 0};
  kelva_status_t status =
      fmt_reader_open(reader, cursor_read, cursor_seek, &cursor, file->file_end);
  if (status == KELVA_OK && (reader->num_cols < 1 || reader->num_cols > KELVA_MAX_COLUMNS)) {
    status = KELVA_ERR_FORMAT;
  }
  if (status == KELVA_OK) status = alloc_tables(file, reader->num_cols);
  if (status == KELVA_OK) status = adopt_reader(file, reader);
  if (status == KELVA_OK) status = adopt_unsynced_blocks(file);
  if (status == KELVA_OK) {
    std::memcpy(cols, reader->columns, sizeof(column_descriptor) * reader->num_cols);
    *num_cols = reader->num_cols;
    *epsilon = reader->epsilon_b;
  }
  kelva::mem_free(reader);
  if (status != KELVA_OK && status != KELVA_ERR_IO) {
    return kelva_fail(status, "%s is not a data file the store can grow (%s)", path,
                      kelva_status_str(status));
  }
  return status;
}

kelva_status_t cold_file_append(cold_file* file, const uint8_t* record, uint32_t size,
                                const block_index_entry* entry, const col_block_stats* stats) {
  if (file == nullptr || record == nullptr || entry == nullptr) return KELVA_ERR_PARAM;
  if (size < kelva::kBlockRecordFixedSize + kelva::kBlockCrcSize) return KELVA_ERR_PARAM;
  if (file->num_blocks >= KELVA_MAX_BLOCKS) {
    return kelva_fail(KELVA_ERR_FULL, "the cold file %s holds 512 blocks", file->path);
  }
  if (!file->writable) return kelva_fail(KELVA_ERR_IO, "the cold file %s is read-only", file->path);
  // Room for the block, then for a sync's footer and the finishing footer.
  const uint64_t reserve = size + 2 * footer_bytes(file->num_cols, file->num_blocks + 1);
  // Blocks grow up towards footer_pos while each sync moves footer_pos down. Reserving two footers
  // of n + 1 blocks means that a sync can use one and a finish after it still has room for the
  // other.
  if (file->blocks_end + reserve > file->footer_pos) {
    // The largest of three bounds wins. With 3 MiB of content and a small record the gap is 3 MiB,
    // which doubles the file; with 1 MiB of content and a 4 MiB record it is a little over 8 MiB.
    // Twice the reserve ensures that this record fits afterwards.
    uint64_t gap = 2 * reserve;
    if (gap < file->blocks_end) gap = file->blocks_end;
    if (gap < kMinGap) gap = kMinGap;
    KELVA_TRY(replace_file(file, nullptr, file->blocks_end, gap));
  }
  const uint16_t needed = fmt_record_version(record, size, file->num_cols);
  if (needed > kelva::kFormatVersion && file->version < needed) {
    // Files before version 3 describe their columns differently; the store never makes
    // such blocks for them (cold_file_takes_new_codecs).
    if (file->version < kelva::kFormatVersion) return KELVA_ERR_FORMAT;
    // Raised before the record is written, so that no listed block is newer than the header says.
    // The flush in the next sync covers both.
    KELVA_TRY(raise_version(file, needed));
  }
  // The block is listed only after this succeeds. On failure num_blocks and blocks_end are
  // unchanged, and the next append overwrites the same place.
  KELVA_TRY(write_all(file, file->fd, record, size, file->blocks_end));
  const uint32_t b = file->num_blocks;
  file->entries[b] = *entry;
  // Offset and size come from the write just made; whatever the caller's entry holds in these two
  // fields is ignored.
  file->entries[b].offset = file->blocks_end;
  file->entries[b].size = size;
  col_block_stats* const row = &file->stats[static_cast<size_t>(b) * file->num_cols];
  for (uint32_t c = 0; c < file->num_cols; ++c) {
    row[c] = stats != nullptr ? stats[c] : col_block_stats{};
  }
  file->num_blocks = b + 1;
  file->total_rows += entry->num_rows;
  file->blocks_end += size;
  return KELVA_OK;
}

kelva_status_t cold_file_sync(cold_file* file) {
  if (file == nullptr) return KELVA_ERR_PARAM;
  if (file->synced_blocks == file->num_blocks) return KELVA_OK;
  const uint64_t length = footer_bytes(file->num_cols, file->num_blocks);
  if (file->footer_pos < file->blocks_end + length) {
    // Only a file opened with too small a gap gets here: rebuild it around the new footer.
    uint64_t gap = file->blocks_end < kMinGap ? kMinGap : file->blocks_end;
    return replace_file(file, nullptr, file->blocks_end, gap);
  }
  // The new footer ends exactly where the one on disk starts. With footer_pos 1000 and a length of
  // 100 it goes to 900, the file is cut to 1000 bytes, and footer_pos becomes 900.
  const uint64_t at = file->footer_pos - length;
  KELVA_TRY(write_footer(file, file->num_blocks, at));
  // The footer must reach the disk before the cut. If the shorter length became durable first, a
  // power loss could leave a file that ends in a footer never written.
  KELVA_TRY(sync_fd(file, file->fd));
  KELVA_TRY(cut_file(file, file->footer_pos));
  file->file_end = file->footer_pos;
  file->footer_pos = at;
  file->synced_blocks = file->num_blocks;
  // Makes the new length durable as well.
  return sync_fd(file, file->fd);
}

kelva_status_t cold_file_finish(cold_file* file) {
  if (file == nullptr) return KELVA_ERR_PARAM;
  const uint64_t length = footer_bytes(file->num_cols, file->num_blocks);
  const uint64_t compact_end = file->blocks_end + length;
  // Already compact, with every block listed: a file that was only read is not written to here.
  if (file->synced_blocks == file->num_blocks && file->file_end == compact_end) return KELVA_OK;
  // Writing right after the blocks is possible only if the footer ends before the one on disk
  // begins, which must stay whole until the cut. Otherwise a plain sync does the job; for a
  // read-only file it returns at once, since no block can have been added.
  if (!file->writable || file->blocks_end + length > file->footer_pos) {
    return cold_file_sync(file);
  }
  KELVA_TRY(write_footer(file, file->num_blocks, file->blocks_end));
  KELVA_TRY(sync_fd(file, file->fd));
  KELVA_TRY(cut_file(file, compact_end));
  // No gap remains: with blocks_end 500 and a length of 100 the file is 600 bytes long and its
  // footer starts at 500. A later append therefore finds no room and rebuilds the file first.
  file->footer_pos = file->blocks_end;
  file->file_end = compact_end;
  file->synced_blocks = file->num_blocks;
  return sync_fd(file, file->fd);
}

bool cold_file_takes_new_codecs(const cold_file* file) {
  return file != nullptr && file->version >= kelva::kFormatVersion;
}

// Does not write a footer: blocks appended since the last sync are not in the file's list unless
// sync or finish ran before. The reset fields make a second call harmless.
void cold_file_close(cold_file* file) {
  if (file == nullptr) return;
  if (file->fd >= 0) ::close(file->fd);
  kelva::mem_free(file->stats);
  kelva::mem_free(file->path);
  file->fd = -1;
  file->stats = nullptr;
  file->path = nullptr;
}

// Finds the block through the entries in memory, so a block can be read as soon as it is appended,
// before any sync. The outputs are set only on success.
kelva_status_t cold_file_read_block(const cold_file* file, uint32_t block, uint8_t** data,
                                    uint32_t* length) {
  if (file == nullptr || data == nullptr || length == nullptr) return KELVA_ERR_PARAM;
  if (block >= file->num_blocks) return KELVA_ERR_NOTFOUND;
  const block_index_entry& e = file->entries[block];
  // At least one byte is requested, so a null result means that memory ran out and not that the
  // block is empty.
  uint8_t* const buffer = static_cast<uint8_t*>(kelva::mem_alloc(e.size == 0 ? 1 : e.size));
  if (buffer == nullptr) return KELVA_ERR_MEMORY;
  kelva_status_t status = read_all(file->fd, buffer, e.size, e.offset);
  if (status == KELVA_OK && file->version >= 2) {
    // Without this check the subtraction below would wrap around for a block shorter than its
    // checksum.
    if (e.size < kelva::kBlockCrcSize) {
      status = KELVA_ERR_CORRUPT;
    } else {
      const uint64_t body = e.size - kelva::kBlockCrcSize;
      // The checksum is stored little-endian in the block's last bytes and covers everything
      // before them.
      if (kelva_crc32c(0, buffer, body) != kelva::load_u32_le(buffer + body)) {
        status = kelva_fail(KELVA_ERR_CORRUPT, "block %u of the cold file %s fails its CRC-32C",
                            block, file->path);
      }
    }
  }
  if (status != KELVA_OK) {
    kelva::mem_free(buffer);
    return status;
  }
  *data = buffer;
  *length = e.size;
  return KELVA_OK;
}

}  // extern "C"
