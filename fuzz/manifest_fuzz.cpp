// The manifest reader on arbitrary text: it stays inside the text, refuses or reads it, and
// what it reads is a manifest whose saved text reads back as itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "adapters/manifest.h"
#include "fuzz_common.h"

namespace {

std::string text_of(const manifest* m) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&buffer, &length);
  FUZZ_ASSERT(out != nullptr);
  FUZZ_ASSERT(manifest_write(m, out) == KELVA_OK);
  std::fclose(out);
  std::string text(buffer, length);
  std::free(buffer);
  return text;
}

kelva_status_t read_text(manifest* m, const void* data, size_t size) {
  // fmemopen refuses an empty buffer; an empty text is read from a stream at its end.
  static const char kEmpty[1] = {0};
  FILE* in = fmemopen(const_cast<void*>(size == 0 ? static_cast<const void*>(kEmpty) : data),
                      size == 0 ? 1 : size, "rb");
  FUZZ_ASSERT(in != nullptr);
  if (size == 0) std::fgetc(in);
  const kelva_status_t s = manifest_read(m, "/fuzz", in);
  std::fclose(in);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static manifest* first = static_cast<manifest*>(std::calloc(1, sizeof(manifest)));
  static manifest* second = static_cast<manifest*>(std::calloc(1, sizeof(manifest)));
  const kelva_status_t s = read_text(first, data, size);
  FUZZ_ASSERT(s == KELVA_OK || s == KELVA_ERR_FORMAT || s == KELVA_ERR_MEMORY);
  if (s != KELVA_OK) {
    FUZZ_ASSERT(first->num_parts == 0 && first->num_cols == 0);
    return 0;
  }
  FUZZ_ASSERT(first->num_cols >= 1 && first->num_cols <= KELVA_MAX_COLUMNS);
  FUZZ_ASSERT(first->num_parts <= kelva::kMaxPartitions);
  for (uint32_t c = 0; c < first->num_cols; ++c) {
    FUZZ_ASSERT(manifest_column_name_ok(first->columns[c].name));
  }
  for (uint32_t i = 0; i < first->num_parts; ++i) {
    FUZZ_ASSERT(manifest_partition_name_ok(first->parts[i].name));
  }
  // Saved and read again, the text comes out the same.
  const std::string once = text_of(first);
  FUZZ_ASSERT(read_text(second, once.data(), once.size()) == KELVA_OK);
  FUZZ_ASSERT(second->num_parts == first->num_parts && second->num_cols == first->num_cols);
  FUZZ_ASSERT(text_of(second) == once);
  return 0;
}
