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
  engine eng;  // first: points at whichever provider is in use
  uint32_t mapped;  // nonzero when the mmap provider serves the file
  mmap_provider mmap;
  fmt_reader mmap_reader;  // opened over the mapping by mmap_provider_open
  // The buffered path: a decoder over the stream in `cell`, served by the file provider.
  decoder dec;
  file_provider file;
  file_io_cell cell;
};

static_assert(offsetof(kelva_reader, eng) == 0, "the engine record must come first");

// The engine record of a reader handle (null for a null handle).
inline engine* kelva_reader_engine(kelva_reader_t* reader) {
  return reader == nullptr ? nullptr : &reader->eng;
}

// The format reader in use by an open handle: the mapped one or the decoder's.
inline const fmt_reader* kelva_reader_format(const kelva_reader_t* reader) {
  if (reader == nullptr) return nullptr;
  return reader->mapped != 0 ? &reader->mmap_reader : &reader->dec.reader;
}

#endif  // KELVA_ADAPTERS_C_API_READER_H
