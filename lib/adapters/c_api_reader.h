// The reader handle behind kelva_reader_t. It begins with the engine record, so the query
// entry points pass a handle wherever the engine expects an engine record.
#ifndef KELVA_ADAPTERS_C_API_READER_H
#define KELVA_ADAPTERS_C_API_READER_H

#include <cstdint>

#include "adapters/file_io.h"
#include "adapters/file_provider.h"
#include "adapters/mmap_provider.h"
#include "core/decoder.h"
#include "core/format/reader.h"
#include "core/query/engine.h"
#include "kelva.h"

struct kelva_reader {
  engine eng;       // first: points at whichever provider is in use
  uint32_t mapped;  // nonzero when the mmap provider serves the file
  mmap_provider mmap;
  // The format reader lives in the decoder for both paths: the mapping opens it first, and
  // when the mapping is refused the buffered path opens it again over the descriptor in
  // `source` and serves it with the file provider, whose block reads are positional. One
  // 1.3 MB record instead of two.
  decoder dec;
  file_provider file;
  file_io_fd source;
};

static_assert(offsetof(kelva_reader, eng) == 0, "the engine record must come first");

// The engine record of a reader handle (null for a null handle).
inline engine* kelva_reader_engine(kelva_reader_t* reader) {
  return reader == nullptr ? nullptr : &reader->eng;
}

// The format reader of an open handle, whichever path filled it.
inline const fmt_reader* kelva_reader_format(const kelva_reader_t* reader) {
  return reader == nullptr ? nullptr : &reader->dec.reader;
}

extern "C" {

// kelva_reader_open without the mapping: the file is always served by the file provider.
// For tests, fuzzing and benchmarks of the buffered path.
kelva_reader_t* kelva_reader_open_buffered(const char* path);

}  // extern "C"

#endif  // KELVA_ADAPTERS_C_API_READER_H
