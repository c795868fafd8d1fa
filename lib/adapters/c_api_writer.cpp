// The file writer handle: a block encoder whose sink is a buffered stream on a temporary
// file beside the path; a successful close puts the complete file at the path at once.
//
// The writer checks what the encoder does not: rows in time order, and, before the file is
// created, column names that are distinct, non-empty and at most 63 bytes long. Every
// finished block is flushed to the temporary file, so a process that dies mid-write leaves
// all blocks before the one in progress for kelva_repair.
#include <errno.h>
#include <inttypes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/atomic_file.h"
#include "adapters/file_io.h"
#include "adapters/last_error.h"
#include "core/common.h"
#include "core/encoder.h"
#include "core/format/layout.h"
#include "kelva.h"

struct kelva_writer {
  encoder enc;
  atomic_file file;
  // The first failure of the temporary file's stream; after it the file's end is unknown,
  // so nothing more is written and close leaves the path alone.
  kelva_status_t stream_status;
  uint32_t blocks_flushed;  // blocks known to have reached the operating system
  bool has_rows;
  int64_t last_ts;
};

namespace {

constexpr uint64_t kFileRows = uint64_t{KELVA_MAX_BLOCKS} * KELVA_BLOCK_ROWS;

kelva_status_t check_names(const char* const* names, size_t num_cols) {
  for (size_t c = 0; c < num_cols; ++c) {
    if (names[c] == nullptr) return kelva_fail(KELVA_ERR_PARAM, "column name %zu is NULL", c);
    const size_t length = strnlen(names[c], KELVA_MAX_NAME_LEN + 1);
    if (length == 0) return kelva_fail(KELVA_ERR_PARAM, "column %zu has an empty name", c);
    if (length > KELVA_MAX_NAME_LEN) {
      return kelva_fail(KELVA_ERR_PARAM,
                        "the name of column %zu is longer than %d bytes: '%.*s...'", c,
                        KELVA_MAX_NAME_LEN, KELVA_MAX_NAME_LEN, names[c]);
    }
    for (size_t d = 0; d < c; ++d) {
      if (std::strcmp(names[c], names[d]) == 0) {
        return kelva_fail(KELVA_ERR_PARAM, "columns %zu and %zu are both named '%s'", d, c,
                          names[c]);
      }
    }
  }
  return KELVA_OK;
}

// Records the stream's failure once and describes it; every later call repeats the status.
kelva_status_t stream_failed(kelva_writer* writer, int err) {
  writer->stream_status = KELVA_ERR_IO;
  const char* const temp = writer->file.temp_path;
  if (err != 0) {
    kelva_fail_errno(KELVA_ERR_IO, err, "cannot write to '%s'", temp);
  } else {
    kelva_fail(KELVA_ERR_IO, "cannot write to '%s'", temp);
  }
  kelva_fail_append("; the writer takes no more rows, and the %" PRIu32
                    " blocks written before stay in '%s' (kelva_repair rebuilds a file from them)",
                    writer->blocks_flushed, temp);
  return KELVA_ERR_IO;
}

kelva_status_t check_usable(const kelva_writer* writer) {
  if (writer->stream_status == KELVA_OK) return KELVA_OK;
  return kelva_fail(writer->stream_status,
                    "an earlier write to '%s' failed; the writer takes no more rows",
                    writer->file.temp_path);
}

kelva_status_t full_file() {
  return kelva_fail(KELVA_ERR_FULL,
                    "the file is full: it holds %d blocks of %d rows (%" PRIu64
                    " rows); write further rows to another file",
                    KELVA_MAX_BLOCKS, KELVA_BLOCK_ROWS, kFileRows);
}

kelva_status_t out_of_order(const char* where, int64_t ts, int64_t previous) {
  return kelva_fail(KELVA_ERR_PARAM,
                    "%stimestamp %" PRId64 " is below the previous row's %" PRId64
                    "; rows must come in time order (equal timestamps are allowed)",
                    where, ts, previous);
}

// One row through the encoder, then a flush of the stream when a block went out with it.
kelva_status_t store_row(kelva_writer* writer, int64_t ts, const double* values) {
  errno = 0;
  const kelva_status_t status = encoder_add_row(&writer->enc, ts, values, writer->enc.num_cols);
  if (status != KELVA_OK) {
    if (encoder_sink_failed(&writer->enc)) return stream_failed(writer, errno);
    return kelva_fail(status, "the block in progress could not be written: %s",
                      kelva_status_str(status));
  }
  writer->has_rows = true;
  writer->last_ts = ts;
  if (writer->enc.writer.num_blocks != writer->blocks_flushed) {
    errno = 0;
    if (std::fflush(writer->file.stream) != 0) return stream_failed(writer, errno);
    writer->blocks_flushed = writer->enc.writer.num_blocks;
  }
  return KELVA_OK;
}

void free_writer(kelva_writer* writer) {
  atomic_file_free(&writer->file);
  kelva::mem_free(writer);
}

constexpr uint32_t kKnownWriteFlags = KELVA_WRITE_MODELS_ONLY | KELVA_WRITE_FAST_READS;

kelva_writer_t* open_writer(const char* path, const char* const* col_names,
                            const kelva_coltype_t* col_types, size_t num_cols,
                            const kelva_opts_t* opts, uint32_t flags) {
  if (path == nullptr || col_names == nullptr || col_types == nullptr) {
    kelva_fail(KELVA_ERR_PARAM, "%s is NULL",
               path == nullptr        ? "path"
               : col_names == nullptr ? "col_names"
                                      : "col_types");
    return nullptr;
  }
  if (num_cols < 1 || num_cols > KELVA_MAX_COLUMNS) {
    kelva_fail(KELVA_ERR_PARAM, "%zu columns asked for; a file has 1 to %d", num_cols,
               KELVA_MAX_COLUMNS);
    return nullptr;
  }
  // Checked before the file is created, so a refused call leaves nothing behind.
  if (check_names(col_names, num_cols) != KELVA_OK) return nullptr;

  column_descriptor cols[KELVA_MAX_COLUMNS];
  std::memset(cols, 0, sizeof cols);
  for (size_t c = 0; c < num_cols; ++c) {
    std::memcpy(cols[c].name, col_names[c], std::strlen(col_names[c]));
    cols[c].type = static_cast<uint32_t>(col_types[c]);
    cols[c].codec = 0;
    cols[c].epsilon = opts != nullptr ? opts->col_epsilon[c] : 0.0;
  }

  // Zero-filled: the encoder record is large, and untouched pages of a fresh allocation
  // cost nothing until a block uses them.
  kelva_writer* const writer =
      static_cast<kelva_writer*>(kelva::mem_calloc(1, sizeof(kelva_writer)));
  if (writer == nullptr) {
    kelva_fail(KELVA_ERR_MEMORY, "out of memory for a writer (%zu bytes)", sizeof(kelva_writer));
    return nullptr;
  }
  if (atomic_file_open(&writer->file, path) != KELVA_OK) {
    free_writer(writer);
    return nullptr;
  }
  errno = 0;
  if (encoder_init(&writer->enc, cols, static_cast<uint32_t>(num_cols), opts, file_io_write,
                   &writer->file.stream) != KELVA_OK) {
    kelva_fail_errno(KELVA_ERR_IO, errno, "cannot write the header to '%s'",
                     writer->file.temp_path);
    atomic_file_abandon(&writer->file, true);
    free_writer(writer);
    return nullptr;
  }
  writer->enc.models_only = (flags & KELVA_WRITE_MODELS_ONLY) != 0;
  writer->enc.fast_reads = (flags & KELVA_WRITE_FAST_READS) != 0;
  encoder_allow_new_codecs(&writer->enc, file_io_patch, &writer->file.stream);
  return writer;
}

}  // namespace

extern "C" {

kelva_writer_t* kelva_writer_open(const char* path, const char* const* col_names,
                                  const kelva_coltype_t* col_types, size_t num_cols,
                                  const kelva_opts_t* opts) {
  return open_writer(path, col_names, col_types, num_cols, opts, 0);
}

kelva_writer_t* kelva_writer_open_ex(const char* path, const char* const* col_names,
                                     const kelva_coltype_t* col_types, size_t num_cols,
                                     const kelva_opts_ex_t* opts) {
  if (opts == nullptr) return open_writer(path, col_names, col_types, num_cols, nullptr, 0);
  if (opts->size != sizeof(kelva_opts_ex_t)) {
    kelva_fail(KELVA_ERR_PARAM, "kelva_opts_ex_t.size is %u; this library knows %zu", opts->size,
               sizeof(kelva_opts_ex_t));
    return nullptr;
  }
  if ((opts->flags & ~kKnownWriteFlags) != 0) {
    kelva_fail(KELVA_ERR_PARAM, "unknown writer flags 0x%x", opts->flags & ~kKnownWriteFlags);
    return nullptr;
  }
  return open_writer(path, col_names, col_types, num_cols, &opts->opts, opts->flags);
}

kelva_status_t kelva_writer_add_row(kelva_writer_t* writer, int64_t ts, const double* values,
                                    size_t num_values) {
  if (writer == nullptr) return kelva_fail(KELVA_ERR_PARAM, "writer is NULL");
  KELVA_TRY(check_usable(writer));
  if (values == nullptr) return kelva_fail(KELVA_ERR_PARAM, "values are NULL");
  if (num_values != writer->enc.num_cols) {
    return kelva_fail(KELVA_ERR_PARAM, "row has %zu values; the file has %" PRIu32 " columns",
                      num_values, writer->enc.num_cols);
  }
  if (writer->has_rows && ts < writer->last_ts) return out_of_order("", ts, writer->last_ts);
  if (encoder_rows_free(&writer->enc) == 0) return full_file();
  return store_row(writer, ts, values);
}

kelva_status_t kelva_writer_add_rows(kelva_writer_t* writer, const int64_t* ts,
                                     const double* values, size_t num_rows, size_t num_cols,
                                     size_t* rows_stored) {
  if (rows_stored != nullptr) *rows_stored = 0;
  if (writer == nullptr) return kelva_fail(KELVA_ERR_PARAM, "writer is NULL");
  KELVA_TRY(check_usable(writer));
  if (num_rows == 0) return KELVA_OK;
  if (ts == nullptr) return kelva_fail(KELVA_ERR_PARAM, "timestamps are NULL");
  if (values == nullptr) return kelva_fail(KELVA_ERR_PARAM, "values are NULL");
  if (num_cols != writer->enc.num_cols) {
    return kelva_fail(KELVA_ERR_PARAM,
                      "rows have %zu values each; the file has %" PRIu32 " columns", num_cols,
                      writer->enc.num_cols);
  }
  // The first row the file cannot hold, and the first out of order: whichever comes first
  // fails the batch, before anything is stored.
  const uint64_t free_rows = encoder_rows_free(&writer->enc);
  const size_t first_unfit = free_rows < num_rows ? static_cast<size_t>(free_rows) : num_rows;
  for (size_t i = 0; i < first_unfit; ++i) {
    const bool has_previous = i > 0 || writer->has_rows;
    const int64_t previous = i > 0 ? ts[i - 1] : writer->last_ts;
    if (has_previous && ts[i] < previous) {
      char where[48];
      std::snprintf(where, sizeof where, "row %zu of the batch: ", i);
      return out_of_order(where, ts[i], previous);
    }
  }
  if (first_unfit < num_rows) {
    full_file();
    kelva_fail_append(" (row %zu of the batch is the first that does not fit)", first_unfit);
    return KELVA_ERR_FULL;
  }
  for (size_t i = 0; i < num_rows; ++i) {
    const kelva_status_t status = store_row(writer, ts[i], values + i * num_cols);
    if (status != KELVA_OK) {
      kelva_fail_append(" (batch stopped at row %zu)", i);
      if (rows_stored != nullptr) *rows_stored = i;
      return status;
    }
  }
  if (rows_stored != nullptr) *rows_stored = num_rows;
  return KELVA_OK;
}

kelva_status_t kelva_writer_close(kelva_writer_t* writer) {
  if (writer == nullptr) return kelva_fail(KELVA_ERR_PARAM, "writer is NULL");
  kelva_status_t status = writer->stream_status;
  if (status != KELVA_OK) {
    kelva_fail(status,
               "an earlier write to '%s' failed; '%s' is unchanged and the %" PRIu32
               " blocks written before stay in '%s' (kelva_repair rebuilds a file from them)",
               writer->file.temp_path, writer->file.path, writer->blocks_flushed,
               writer->file.temp_path);
  } else {
    errno = 0;
    status = encoder_close(&writer->enc);
    if (status != KELVA_OK && encoder_sink_failed(&writer->enc)) {
      status = stream_failed(writer, errno);
      kelva_fail_append("; '%s' is unchanged", writer->file.path);
    } else if (status != KELVA_OK) {
      // The sink is intact: the blocks before the failed one still get their footer, so the
      // temporary file left behind is a readable file of them.
      kelva_fail(status, "the last block could not be written: %s", kelva_status_str(status));
      kelva_fail_append("; '%s' is unchanged and the blocks before it stay in '%s'",
                        writer->file.path, writer->file.temp_path);
      (void)encoder_write_footer(&writer->enc);
    }
  }
  if (status == KELVA_OK) {
    status = atomic_file_commit(&writer->file);
  } else {
    atomic_file_abandon(&writer->file, false);
  }
  free_writer(writer);
  return status;
}

}  // extern "C"
