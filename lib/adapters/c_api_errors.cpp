/*
 * Turns a bare failure status into a message that names the cause, by looking again at the path,
 * the column table or the window. These functions run after the failure: kelva_fail_open repeats
 * the opening step by step until one step explains it, and kelva_fail_query separates the meanings
 * of KELVA_ERR_NOTFOUND, handing unknown names to kelva_fail_column. Messages go to the last
 * error, with kelva_fail starting one and kelva_fail_append extending it.
 */
#include "adapters/c_api_errors.h"

#include <errno.h>
#include <inttypes.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "adapters/file_io.h"
#include "adapters/last_error.h"
#include "core/bytes.h"
#include "core/common.h"
#include "core/format/layout.h"
#include "core/format/reader.h"

namespace {

struct FileCloser {
  void operator()(FILE* stream) const { std::fclose(stream); }
};

}  // namespace

extern "C" {

// A bound of 0 means no limit on that side, so 0 and 500 give "[unbounded, 500]". The longest
// int64_t takes 20 characters, so 24 bytes hold either bound and a whole window needs at most 45
// bytes.
void kelva_describe_window(int64_t t_start, int64_t t_end, char* out, size_t size) {
  char lo[24] = "unbounded";
  char hi[24] = "unbounded";
  if (t_start != 0) std::snprintf(lo, sizeof lo, "%" PRId64, t_start);
  if (t_end != 0) std::snprintf(hi, sizeof hi, "%" PRId64, t_end);
  std::snprintf(out, size, "[%s, %s]", lo, hi);
}

kelva_status_t kelva_fail_open(const char* path) {
  if (path == nullptr) return kelva_fail(KELVA_ERR_PARAM, "path is NULL");
  struct stat st;
  if (stat(path, &st) != 0) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot open '%s'", path);
  // Tested apart because fopen can open a directory for reading on some systems and fail later, at
  // the first read.
  if (S_ISDIR(st.st_mode)) return kelva_fail(KELVA_ERR_IO, "'%s' is a directory", path);
  std::unique_ptr<FILE, FileCloser> stream(std::fopen(path, "rb"));
  if (!stream) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot open '%s'", path);
  file_io_cell cell = stream.get();
  const uint64_t size = file_io_size(cell);
  uint8_t head[8] = {};
  const size_t got = std::fread(head, 1, sizeof head, cell);
  // The length is tested first, so a file shorter than the magic is rejected without comparing the
  // zeros that fill head.
  if (got < sizeof kelva::kMagic || std::memcmp(head, kelva::kMagic, sizeof kelva::kMagic) != 0) {
    return kelva_fail(KELVA_ERR_FORMAT,
                      "'%s' is not a data file: it does not begin with \"KELVA\" (%" PRIu64
                      " bytes)",
                      path, size);
  }
  // The version is the byte at offset 6. It is judged before the size, so an unsupported version
  // is named as such even when the file is also short; fewer than 8 bytes count as version 0.
  const unsigned version = got == sizeof head ? head[6] : 0;
  if (version < kelva::kMinFormatVersion || version > kelva::kMaxFormatVersion) {
    return kelva_fail(
        KELVA_ERR_VERSION, "'%s' has format version %u; this library reads versions %u to %u", path,
        version, unsigned{kelva::kMinFormatVersion}, unsigned{kelva::kMaxFormatVersion});
  }
  if (size < kelva::kMinFileSize) {
    return kelva_fail(KELVA_ERR_FORMAT,
                      "'%s' is cut short: %" PRIu64 " bytes cannot hold a header and a footer",
                      path, size);
  }
  kelva::HeapArray<fmt_reader> reader = kelva::make_heap_array<fmt_reader>(1);
  if (!reader) return kelva_fail(KELVA_ERR_MEMORY, "out of memory opening '%s'", path);
  const kelva_status_t status =
      fmt_reader_open(reader.get(), file_io_read, file_io_seek, &cell, size);
  if (status == KELVA_ERR_IO) return kelva_fail(status, "cannot read '%s'", path);
  // The caller's opening has failed, so success must not be returned even if this second attempt
  // works: KELVA_OK becomes KELVA_ERR_FORMAT.
  return kelva_fail(status == KELVA_OK ? KELVA_ERR_FORMAT : status,
                    "'%s' is not a complete data file: its header or footer is damaged or "
                    "missing (a writer that did not finish leaves such a file; kelva_repair "
                    "rebuilds one from its intact blocks)",
                    path);
}

kelva_status_t kelva_fail_column(const engine* eng, const char* name) {
  if (name == nullptr) return kelva_fail(KELVA_ERR_PARAM, "column name is NULL");
  const block_provider* provider = eng != nullptr ? eng->provider : nullptr;
  if (provider == nullptr || provider->num_cols == 0 || provider->columns == nullptr) {
    return kelva_fail(KELVA_ERR_NOTFOUND, "no column named '%.63s'; the file has no columns", name);
  }
  // Starts the message that the loop extends, so no other kelva_fail may come between. Names are
  // cut at 63 characters.
  kelva_fail(KELVA_ERR_NOTFOUND, "no column named '%.63s'; the file has: ", name);
  const uint32_t cols =
      provider->num_cols < KELVA_MAX_COLUMNS ? provider->num_cols : uint32_t{KELVA_MAX_COLUMNS};
  for (uint32_t c = 0; c < cols; ++c) {
    kelva_fail_append("%s%.63s", c == 0 ? "" : ", ", provider->columns[c].name);
  }
  return KELVA_ERR_NOTFOUND;
}

kelva_status_t kelva_fail_query(const engine* eng, kelva_status_t status, const char* what,
                                const char* column, int64_t t_start, int64_t t_end) {
  // Success passes through untouched, which lets callers wrap the engine call directly in this
  // one.
  if (status == KELVA_OK) return status;
  uint32_t col = 0;
  // KELVA_ERR_NOTFOUND can mean an unknown column or no matching rows; resolving the name again
  // tells them apart.
  if (column != nullptr && status == KELVA_ERR_NOTFOUND &&
      engine_resolve_column(eng, column, &col) != KELVA_OK) {
    return kelva_fail_column(eng, column);
  }
  char window[64];
  kelva_describe_window(t_start, t_end, window, sizeof window);
  char subject[96] = "";
  if (column != nullptr) std::snprintf(subject, sizeof subject, " of '%.63s'", column);
  if (status == KELVA_ERR_NOTFOUND) {
    // Both bounds must be set, since 500 to 0 is an open-ended window and not a reversed one.
    if (t_start != 0 && t_end != 0 && t_start > t_end) {
      return kelva_fail(status, "%s%s: the window %s is reversed (t_start is after t_end)", what,
                        subject, window);
    }
    if (eng != nullptr && eng->provider != nullptr && eng->provider->total_rows == 0) {
      return kelva_fail(status, "%s%s: the data set holds no rows", what, subject);
    }
    return kelva_fail(status, "%s%s: no rows in the window %s", what, subject, window);
  }
  return kelva_fail(status, "%s%s over %s failed: %s", what, subject, window,
                    kelva_status_str(status));
}

}  // extern "C"
