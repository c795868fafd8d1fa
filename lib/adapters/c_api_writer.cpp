// The file writer handle: a block encoder whose sink is a buffered file stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/file_io.h"
#include "core/encoder.h"
#include "core/format/layout.h"
#include "kelva.h"

struct kelva_writer {
  encoder enc;
  file_io_cell stream;
};

namespace {

// Closes the stream whatever happens; KELVA_ERR_IO when buffered bytes could not be
// flushed or the close itself failed, since the file then lacks bytes we were told it got.
kelva_status_t close_stream(FILE* stream) {
  const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
  const bool closed = std::fclose(stream) == 0;
  return flushed && closed ? KELVA_OK : KELVA_ERR_IO;
}

constexpr uint32_t kKnownWriteFlags = KELVA_WRITE_MODELS_ONLY;

kelva_writer_t* open_writer(const char* path, const char* const* col_names,
                            const kelva_coltype_t* col_types, size_t num_cols,
                            const kelva_opts_t* opts, uint32_t flags);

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
  if (opts->size != sizeof(kelva_opts_ex_t)) return nullptr;
  if ((opts->flags & ~kKnownWriteFlags) != 0) return nullptr;
  return open_writer(path, col_names, col_types, num_cols, &opts->opts, opts->flags);
}

}  // extern "C"

namespace {

kelva_writer_t* open_writer(const char* path, const char* const* col_names,
                            const kelva_coltype_t* col_types, size_t num_cols,
                            const kelva_opts_t* opts, uint32_t flags) {
  if (path == nullptr || col_names == nullptr || col_types == nullptr) return nullptr;
  if (num_cols < 1 || num_cols > KELVA_MAX_COLUMNS) return nullptr;
  // Checked before the file is created, so a refused call leaves nothing behind.
  for (size_t c = 0; c < num_cols; ++c) {
    if (col_names[c] == nullptr) return nullptr;
  }

  column_descriptor cols[KELVA_MAX_COLUMNS];
  std::memset(cols, 0, sizeof cols);
  for (size_t c = 0; c < num_cols; ++c) {
    const size_t len = strnlen(col_names[c], KELVA_MAX_NAME_LEN);
    std::memcpy(cols[c].name, col_names[c], len);
    cols[c].name[len] = '\0';
    cols[c].type = static_cast<uint32_t>(col_types[c]);
    cols[c].codec = 0;
    cols[c].epsilon = opts != nullptr ? opts->col_epsilon[c] : 0.0;
  }

  // Zero-filled: the encoder record is large, and untouched pages of a fresh allocation
  // cost nothing until a block uses them.
  kelva_writer* const writer = static_cast<kelva_writer*>(std::calloc(1, sizeof(kelva_writer)));
  if (writer == nullptr) return nullptr;
  writer->stream = std::fopen(path, "wb");
  if (writer->stream == nullptr) {
    std::free(writer);
    return nullptr;
  }
  if (encoder_init(&writer->enc, cols, static_cast<uint32_t>(num_cols), opts, file_io_write,
                   &writer->stream) != KELVA_OK) {
    std::fclose(writer->stream);
    std::free(writer);
    return nullptr;
  }
  writer->enc.models_only = (flags & KELVA_WRITE_MODELS_ONLY) != 0;
  return writer;
}

}  // namespace

extern "C" {

kelva_status_t kelva_writer_add_row(kelva_writer_t* writer, int64_t ts, const double* values,
                                    size_t num_values) {
  if (writer == nullptr) return KELVA_ERR_PARAM;
  return encoder_add_row(&writer->enc, ts, values, num_values);
}

kelva_status_t kelva_writer_close(kelva_writer_t* writer) {
  if (writer == nullptr) return KELVA_ERR_PARAM;
  kelva_status_t status = encoder_close(&writer->enc);
  // A last block that could not be encoded still leaves a readable file of the blocks
  // before it; the status tells the caller that rows are missing.
  if (status != KELVA_OK && !encoder_sink_failed(&writer->enc)) {
    (void)encoder_write_footer(&writer->enc);
  }
  const kelva_status_t closed = close_stream(writer->stream);
  if (status == KELVA_OK) status = closed;
  std::free(writer);
  return status;
}

}  // extern "C"
