// A small multi-block file cut at every byte offset and damaged at every byte offset: every
// open, verification, inspection and decode must come back with a status (under the
// sanitizers: without an invalid access or a leak), and damage inside a block record must
// be caught by its checksum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "adapters/c_api_reader.h"
#include "adapters/file_provider.h"
#include "core/decoder.h"
#include "core/format/reader_test_support.h"
#include "core/query/block_access.h"
#include "core/query/engine.h"
#include "kelva.h"

namespace {

using kelva_test::Bytes;

constexpr uint32_t kCols = 6;
constexpr uint32_t kBlocks = 3;
constexpr uint32_t kRows = 20;

// Three blocks of kRows rows, one column for each codec family.
Bytes sample_file() {
  kelva_test::FileSpec spec;
  spec.names = {"smooth", "state", "price", "q8", "q16", "raw"};
  spec.col_epsilon = {0.01, 0, 0, 0.1, 0, 0};
  int64_t t = 1'000'000;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    kelva_test::BlockSpec block;
    std::vector<std::vector<double>> cols(kCols);
    for (uint32_t i = 0; i < kRows; ++i) {
      const double x = b * kRows + i;
      block.ts.push_back(t += 1000 + (i % 4) * 10);
      cols[0].push_back(10 + std::sin(x * 0.05));
      cols[1].push_back(std::floor(x / 9));
      cols[2].push_back(std::round(100 * (5 + std::cos(x))) / 100);
      cols[3].push_back(std::fmod(x * 0.37, 3));
      cols[4].push_back(std::fmod(x * 1.61, 7));
      cols[5].push_back(std::sin(x * 12.9898) * 43758.5453);
    }
    const uint32_t codecs[kCols] = {KELVA_CODEC_PLA_CHEB3, KELVA_CODEC_RLE,
                                    KELVA_CODEC_DECIMAL,   KELVA_CODEC_QUANT8,
                                    KELVA_CODEC_QUANT16,   KELVA_CODEC_RAW_STATS};
    for (uint32_t c = 0; c < kCols; ++c)
      block.custom[c] = kelva_test::coded_column(codecs[c], cols[c]);
    spec.blocks.push_back(block);
  }
  return kelva_test::build_file(spec);
}

// Decodes everything a reader handle serves: each block through the engine's block access.
void exercise_handle(kelva_reader_t* reader) {
  const engine* eng = kelva_reader_engine(reader);
  const block_provider* p = eng->provider;
  for (uint32_t b = 0; b < p->num_blocks; ++b) {
    block_index_entry entry;
    if (p->get_block_index(p->ctx, b, &entry) != KELVA_OK) continue;
    block_ctx ctx{};
    if (block_ctx_open(eng, b, &ctx) != KELVA_OK) {
      ASSERT_EQ(ctx.data, nullptr);
      continue;
    }
    for (uint32_t c = 0; c < p->num_cols; ++c) {
      fmt_column_entry col;
      if (block_ctx_find_column(&ctx, c, &col) != KELVA_OK) break;
      double* values = nullptr;
      if (get_block_values(col.payload, col.payload_len, col.codec, ctx.num_rows, &values) ==
          KELVA_OK) {
        std::free(values);
      }
      col_block_stats stats;
      (void)p->get_col_stats(p->ctx, b, c, &stats);
    }
    uint32_t first = 0, last = 0;
    (void)block_ctx_row_range(&ctx, entry.ts_first + 1500, entry.ts_last - 1500, &first, &last);
    block_ctx_close(&ctx);
  }
}

// Runs the block decoder over the bytes in memory, every block and column.
void exercise_decoder(const Bytes& bytes) {
  kelva_test::MemSource source;
  source.bytes = &bytes;
  auto dec = std::make_unique<decoder>();
  if (decoder_init(dec.get(), kelva_test::mem_read, kelva_test::mem_seek, &source, bytes.size()) !=
      KELVA_OK) {
    return;
  }
  std::vector<int64_t> ts(KELVA_BLOCK_ROWS);
  std::vector<double> values(KELVA_BLOCK_ROWS);
  for (uint32_t b = 0; b < dec->reader.num_blocks; ++b) {
    (void)decoder_read_timestamps(dec.get(), b, ts.data(), ts.size());
    for (uint32_t c = 0; c < dec->reader.num_cols; ++c) {
      (void)decoder_read_column(dec.get(), b, c, values.data(), values.size());
    }
  }
}

// Opens, verifies, inspects and decodes the file; returns kelva_verify's status.
kelva_status_t exercise_all(const kelva_test::TempFile& file, const Bytes& bytes, uint32_t* checked,
                            uint32_t* corrupt) {
  kelva_reader_t* reader = kelva_reader_open(file.path());
  if (reader != nullptr) {
    exercise_handle(reader);
    EXPECT_EQ(kelva_reader_close(reader), KELVA_OK);
  }
  kelva_file_info_t info;
  (void)kelva_inspect(file.path(), &info);
  exercise_decoder(bytes);
  return kelva_verify(file.path(), checked, corrupt);
}

TEST(TruncationSweep, SampleFileIsSound) {
  const Bytes bytes = sample_file();
  kelva_test::TempFile file(bytes);
  uint32_t checked = 0, corrupt = 0;
  ASSERT_EQ(exercise_all(file, bytes, &checked, &corrupt), KELVA_OK);
  EXPECT_EQ(checked, kBlocks);
  EXPECT_EQ(corrupt, 0u);
  kelva_file_info_t info;
  ASSERT_EQ(kelva_inspect(file.path(), &info), KELVA_OK);
  EXPECT_EQ(info.num_blocks, kBlocks);
  EXPECT_EQ(info.total_rows, kBlocks * kRows);
}

TEST(TruncationSweep, EveryLength) {
  const Bytes bytes = sample_file();
  kelva_test::TempFile file(bytes);
  for (size_t length = 0; length < bytes.size(); ++length) {
    const Bytes cut(bytes.begin(), bytes.begin() + length);
    file.rewrite(cut);
    uint32_t checked = 0, corrupt = 0;
    const kelva_status_t status = exercise_all(file, cut, &checked, &corrupt);
    if (length < kelva::kMinFileSize) {
      ASSERT_EQ(status, KELVA_ERR_FORMAT) << length;
    }
    // No prefix is a valid file: its footer cannot describe the blocks that remain.
    for (kelva_reader_t* (*open)(const char*) : {kelva_reader_open, kelva_reader_open_buffered}) {
      kelva_reader_t* reader = open(file.path());
      ASSERT_EQ(reader, nullptr) << length;
    }
    if (status == KELVA_OK) {
      ASSERT_LE(checked, kBlocks) << length;
    }
  }
}

TEST(TruncationSweep, EveryByteDamaged) {
  const Bytes bytes = sample_file();
  kelva_test::TempFile file(bytes);
  uint64_t block_start[kBlocks], block_end[kBlocks];
  for (uint32_t b = 0; b < kBlocks; ++b) {
    block_start[b] = kelva_test::block_offset_of(bytes, kCols, b);
    block_end[b] = block_start[b] + kelva_test::block_size_of(bytes, kCols, b);
  }
  for (size_t offset = 0; offset < bytes.size(); ++offset) {
    // Small, high-bit and whole-byte changes, taking turns along the file.
    {
      const uint8_t flips[3] = {0x01, 0x80, 0xFF};
      const uint8_t flip = flips[offset % 3];
      Bytes damaged = bytes;
      damaged[offset] ^= flip;
      file.rewrite(damaged);
      uint32_t checked = 0, corrupt = 0;
      const kelva_status_t status = exercise_all(file, damaged, &checked, &corrupt);
      for (uint32_t b = 0; b < kBlocks; ++b) {
        if (offset >= block_start[b] && offset < block_end[b]) {
          // Header and footer are intact, so the checksum must catch the damage.
          ASSERT_EQ(status, KELVA_OK) << offset;
          ASSERT_EQ(checked, kBlocks) << offset;
          ASSERT_EQ(corrupt, 1u) << offset;
        }
      }
    }
  }
}

}  // namespace
