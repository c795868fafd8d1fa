// A malformed column payload is refused the same way by the block decoder, the engine's
// decoding and row cursor, and every query that reads the block's values: one codec
// dispatch serves them all, so no path hands out rows that were never written.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/codec.h"
#include "core/common.h"
#include "core/decoder.h"
#include "core/format/reader_test_support.h"
#include "core/query/block_access.h"
#include "core/query/row_cursor.h"
#include "kelva.h"

namespace {

using kelva_test::Bytes;
using kelva_test::CustomColumn;

constexpr uint32_t kRows = 10;
constexpr int64_t kStart = 1000000000;
constexpr int64_t kStep = 1000;

std::vector<double> ramp(uint32_t n) {
  std::vector<double> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(1.5 + (i / 3));
  return v;
}

struct Malformed {
  const char* name;
  CustomColumn column;  // stored in a block of kRows rows
};

std::vector<Malformed> malformed_columns() {
  std::vector<Malformed> cases;
  // Runs that cover 6 of the 10 rows.
  cases.push_back({"run-length runs short", kelva_test::coded_column(KELVA_CODEC_RLE, ramp(6))});
  // Raw values for 9 rows.
  cases.push_back({"raw one value short", kelva_test::raw_column(ramp(kRows))});
  cases.back().column.payload.resize(cases.back().column.payload.size() - 8);
  // Quantised codes for 9 rows.
  cases.push_back(
      {"quant8 one code short", kelva_test::coded_column(KELVA_CODEC_QUANT8, ramp(kRows))});
  cases.back().column.payload.pop_back();
  // A difference width the decimal codec never writes.
  cases.push_back({"decimal width 3", kelva_test::coded_column(KELVA_CODEC_DECIMAL, ramp(kRows))});
  cases.back().column.payload[RAW_STATS_HDR_SIZE + 1] = 3;
  // Segments that cover 9 of the 10 rows.
  cases.push_back({"segments short", kelva_test::coded_column(KELVA_CODEC_PLA_LINEAR, ramp(9))});
  return cases;
}

Bytes file_with(const CustomColumn& column) {
  kelva_test::FileSpec spec;
  spec.names = {"v", "w"};
  spec.epsilon = 0.01;
  kelva_test::BlockSpec block;
  for (uint32_t i = 0; i < kRows; ++i) block.ts.push_back(kStart + i * kStep);
  block.cols = {ramp(kRows), ramp(kRows)};
  block.custom[0] = column;
  spec.blocks.push_back(block);
  return kelva_test::build_file(spec);
}

TEST(MalformedPayload, EveryPathRefusesIt) {
  for (const Malformed& c : malformed_columns()) {
    SCOPED_TRACE(c.name);
    const uint32_t codec = c.column.codec;
    const Bytes bytes = file_with(c.column);

    // The dispatch, the engine's decoding and its row cursor.
    std::vector<double> out(kRows);
    EXPECT_EQ(codec_decode(codec, c.column.payload.data(), c.column.payload.size(),
                           c.column.aux.data(), c.column.aux.size(), kRows, out.data()),
              KELVA_ERR_FORMAT);
    fmt_column_entry entry{static_cast<uint8_t>(codec),
                           c.column.payload.data(),
                           c.column.payload.size(),
                           nullptr,
                           0,
                           0};
    engine_row_cursor cursor;
    EXPECT_EQ(engine_row_cursor_open(&entry, kRows, &cursor), KELVA_ERR_FORMAT);
    if (!codec_is_segment(codec)) {
      double* values = nullptr;
      EXPECT_EQ(get_block_values(entry.payload, entry.payload_len, codec, kRows, &values),
                KELVA_ERR_FORMAT);
      EXPECT_EQ(values, nullptr);
    }

    // The block decoder.
    kelva_test::MemSource source;
    source.bytes = &bytes;
    auto dec = std::make_unique<decoder>();
    ASSERT_EQ(
        decoder_init(dec.get(), kelva_test::mem_read, kelva_test::mem_seek, &source, bytes.size()),
        KELVA_OK);
    EXPECT_EQ(decoder_read_column(dec.get(), 0, 0, out.data(), out.size()), KELVA_ERR_FORMAT);
    EXPECT_EQ(decoder_read_column(dec.get(), 0, 1, out.data(), out.size()), KELVA_OK);

    // Every query that reads the column's values (a window that cuts the block forces it).
    kelva_test::TempFile file(bytes);
    kelva_reader_t* reader = kelva_reader_open(file.path());
    ASSERT_NE(reader, nullptr);
    const int64_t from = kStart + kStep;
    kelva_result_t r{};
    EXPECT_EQ(kelva_query_mean(reader, "v", from, 0, &r), KELVA_ERR_FORMAT);
    EXPECT_EQ(kelva_query_min(reader, "v", from, 0, &r), KELVA_ERR_FORMAT);
    EXPECT_EQ(kelva_query_max(reader, "v", from, 0, &r), KELVA_ERR_FORMAT);
    EXPECT_EQ(kelva_query_variance(reader, "v", from, 0, &r), KELVA_ERR_FORMAT);
    EXPECT_EQ(kelva_query_mean_where(reader, "v", from, 0, 0.0, KELVA_CMP_GT, &r),
              KELVA_ERR_FORMAT);
    double points[4];
    EXPECT_EQ(kelva_query_downsample(reader, "v", 0, 0, 4, points, nullptr), KELVA_ERR_FORMAT);
    const char* v[] = {"v"};
    double bound = 0;
    EXPECT_EQ(kelva_query_value_at(reader, v, 1, from, out.data(), &bound, nullptr),
              KELVA_ERR_FORMAT);
    uint32_t rows = 0;
    EXPECT_EQ(kelva_query_scan(reader, v, 1, 0, 0, out.data(), nullptr, kRows, &rows, nullptr),
              KELVA_ERR_FORMAT);
    // The sound column beside it still answers.
    EXPECT_EQ(kelva_query_mean(reader, "w", from, 0, &r), KELVA_OK);
    EXPECT_EQ(kelva_reader_close(reader), KELVA_OK);
  }
}

}  // namespace
