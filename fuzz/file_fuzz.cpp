// Opens arbitrary bytes as a data file, through memory callbacks and through a mapping of a
// file holding them, and reads everything both ways: every block through the engine's block
// access and the block decoder, verification and inspection. Nothing may crash, and the
// two providers must agree on whatever they both can read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapters/c_api_reader.h"
#include "adapters/file_provider.h"
#include "adapters/mmap_provider.h"
#include "core/decoder.h"
#include "core/query/block_access.h"
#include "core/query/engine.h"
#include "fuzz_common.h"
#include "kelva.h"

namespace {

using kelva_fuzz::memory_read;
using kelva_fuzz::memory_seek;
using kelva_fuzz::MemorySource;

// One scratch file per process, rewritten for every input.
const kelva_fuzz::ScratchFile scratch("file_fuzz");

// Every block through the engine's block access; returns how many blocks opened.
uint32_t read_through_engine(const block_provider* provider) {
  engine eng{};
  FUZZ_ASSERT(engine_init(&eng, provider) == KELVA_OK);
  uint32_t opened = 0;
  for (uint32_t b = 0; b < provider->num_blocks; ++b) {
    block_index_entry entry;
    FUZZ_ASSERT(provider->get_block_index(provider->ctx, b, &entry) == KELVA_OK);
    (void)block_in_window(&entry, entry.ts_first, entry.ts_last);
    block_ctx ctx{};
    if (block_ctx_open(&eng, b, &ctx) != KELVA_OK) {
      FUZZ_ASSERT(ctx.data == nullptr);
      continue;
    }
    ++opened;
    FUZZ_ASSERT(ctx.num_rows >= 1 && ctx.num_rows <= KELVA_BLOCK_ROWS);
    // The stream lies inside the record, in either form.
    FUZZ_ASSERT(ctx.ts_stream >= ctx.data &&
                ctx.ts_stream + ctx.ts_stream_len <= ctx.data + ctx.size);
    for (uint32_t c = 0; c < provider->num_cols; ++c) {
      fmt_column_entry col;
      if (block_ctx_find_column(&ctx, c, &col) != KELVA_OK) break;
      FUZZ_ASSERT(col.payload >= ctx.data && col.aux + col.aux_len <= ctx.data + ctx.size);
      double* values = nullptr;
      if (get_block_values(col.payload, col.payload_len, col.codec, ctx.num_rows, &values) ==
          KELVA_OK) {
        FUZZ_ASSERT(values != nullptr);
        std::free(values);
      }
      col_block_stats stats;
      FUZZ_ASSERT(provider->get_col_stats(provider->ctx, b, c, &stats) == KELVA_OK);
    }
    // A window inside the block, one that is inverted, and one bound only on one side.
    const int64_t windows[3][2] = {{entry.ts_first / 2 + entry.ts_last / 2, entry.ts_last},
                                   {entry.ts_last, entry.ts_first},
                                   {0, entry.ts_first}};
    for (const auto& w : windows) {
      uint32_t first = 0, last = 0;
      if (block_ctx_row_range(&ctx, w[0], w[1], &first, &last) == KELVA_OK) {
        FUZZ_ASSERT(first <= ctx.num_rows && (first > last || last < ctx.num_rows));
      }
    }
    block_ctx_close(&ctx);
  }
  return opened;
}

void read_through_decoder(const decoder* dec) {
  static int64_t ts[KELVA_BLOCK_ROWS];
  static double values[KELVA_BLOCK_ROWS];
  for (uint32_t b = 0; b < dec->reader.num_blocks; ++b) {
    (void)decoder_read_timestamps(dec, b, ts, KELVA_BLOCK_ROWS);
    for (uint32_t c = 0; c < dec->reader.num_cols; ++c) {
      (void)decoder_read_column(dec, b, c, values, KELVA_BLOCK_ROWS);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static decoder* dec = static_cast<decoder*>(std::calloc(1, sizeof(decoder)));
  static fmt_reader* mapped_reader = static_cast<fmt_reader*>(std::calloc(1, sizeof(fmt_reader)));
  FUZZ_ASSERT(dec != nullptr && mapped_reader != nullptr);
  static const uint8_t kNothing = 0;
  if (data == nullptr) data = &kNothing;

  // Memory path: the decoder over callbacks, served by the file provider.
  MemorySource source{data, size, 0};
  const kelva_status_t memory_status = decoder_init(dec, memory_read, memory_seek, &source, size);
  file_provider fp{};
  if (memory_status == KELVA_OK) {
    FUZZ_ASSERT(dec->reader.num_blocks <= KELVA_MAX_BLOCKS);
    FUZZ_ASSERT(dec->reader.num_cols <= KELVA_MAX_COLUMNS);
    FUZZ_ASSERT(file_provider_init(&fp, &dec->reader) == KELVA_OK);
    read_through_engine(&fp.desc);
    read_through_decoder(dec);
  }

  // Mapped path over a file holding the same bytes.
  scratch.write(data, size);
  mmap_provider mp{};
  const kelva_status_t mapped_status = mmap_provider_open(&mp, mapped_reader, scratch.path());
  if (size == 0) {
    FUZZ_ASSERT(mapped_status == KELVA_ERR_IO);
  } else {
    FUZZ_ASSERT(mapped_status == memory_status);
  }
  if (mapped_status == KELVA_OK) {
    FUZZ_ASSERT(mp.desc.num_blocks == fp.desc.num_blocks);
    FUZZ_ASSERT(mp.desc.num_cols == fp.desc.num_cols);
    FUZZ_ASSERT(mp.desc.total_rows == fp.desc.total_rows);
    // Both check the checksums: whatever the copy serves the mapping serves identically,
    // and what one refuses the other refuses with the same status.
    for (uint32_t b = 0; b < fp.desc.num_blocks; ++b) {
      const uint8_t* copy = nullptr;
      uint32_t copy_len = 0;
      const kelva_status_t copied = fp_get_block_data(fp.desc.ctx, b, &copy, &copy_len);
      const uint8_t* view = nullptr;
      uint32_t view_len = 0;
      FUZZ_ASSERT(mp_get_block_data(&mp, b, &view, &view_len) == copied);
      if (copied != KELVA_OK) continue;
      FUZZ_ASSERT(view_len == copy_len && std::memcmp(view, copy, copy_len) == 0);
      fp_release_block(fp.desc.ctx, b, copy);
    }
    read_through_engine(&mp.desc);
    mmap_provider_close(&mp);
  }
  FUZZ_ASSERT(mp.map_base == nullptr && mp.fd == -1);

  // The public operations on the file.
  kelva_reader_t* reader = kelva_reader_open(scratch.path());
  FUZZ_ASSERT((reader != nullptr) == (memory_status == KELVA_OK));
  if (reader != nullptr) FUZZ_ASSERT(kelva_reader_close(reader) == KELVA_OK);
  uint32_t checked = 0, corrupt = 0;
  const kelva_status_t verified = kelva_verify(scratch.path(), &checked, &corrupt);
  // Verification judges index entries one by one: an unsound one is a corrupt block there,
  // where opening refuses the whole file.
  if (memory_status == KELVA_OK) {
    FUZZ_ASSERT(verified == KELVA_OK);
  } else {
    FUZZ_ASSERT(verified == memory_status || (verified == KELVA_OK && corrupt > 0));
  }
  if (verified == KELVA_OK && memory_status == KELVA_OK) {
    FUZZ_ASSERT(checked <= dec->reader.num_blocks && corrupt <= checked);
    if (dec->reader.version == 1) FUZZ_ASSERT(corrupt == 0);
  }
  kelva_file_info_t info;
  const kelva_status_t inspected = kelva_inspect(scratch.path(), &info);
  if (memory_status != KELVA_OK) FUZZ_ASSERT(inspected == KELVA_ERR_IO);
  if (inspected == KELVA_OK) {
    FUZZ_ASSERT(info.num_blocks == dec->reader.num_blocks &&
                info.total_rows == dec->reader.total_rows);
  }
  return 0;
}
