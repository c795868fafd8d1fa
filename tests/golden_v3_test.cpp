// Files written by earlier versions of the library keep reading exactly as they did: the
// same rows, bit for bit, and the same answers. One of format version 3; one of version 4
// whose columns are grid payloads of bit-packed frames (step, decimal and bit grids) with
// timestamps in runs and as a plain stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "kelva.h"
#include "test_file_parser.h"

namespace {

const std::string kGolden =
    std::string(KELVA_SOURCE_DIR) + "/tests/data/v3_written_before_v4.kelva";
const std::string kGoldenGrid =
    std::string(KELVA_SOURCE_DIR) + "/tests/data/v4_grid_written_before_v5.kelva";

// FNV-1a over the bits of every timestamp and value of a column.
uint64_t fnv(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Digest of every column's rows (timestamps and value bits), checking on the way that a
// mean over most of the file keeps to its bound.
void read_digests(const std::string& path, uint8_t version, std::vector<uint64_t>* digests) {
  const std::vector<uint8_t> bytes = kelva_test::read_whole_file(path);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes[6], version);
  kelva_file_info_t info;
  ASSERT_EQ(kelva_inspect(path.c_str(), &info), KELVA_OK);
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr);
  const uint64_t rows = info.total_rows;
  for (uint32_t c = 0; c < info.num_cols; ++c) {
    const char* name = info.col_names[c];
    std::vector<double> values(rows);
    std::vector<int64_t> ts(rows);
    uint32_t got = 0, cols = 0;
    ASSERT_EQ(kelva_query_scan(r, &name, 1, 0, 0, values.data(), ts.data(),
                               static_cast<uint32_t>(rows), &got, &cols),
              KELVA_OK);
    ASSERT_EQ(got, rows);
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < rows; ++i) {
      h = fnv(h, static_cast<uint64_t>(ts[i]));
      h = fnv(h, kelva::f64_bits(values[i]));
    }
    // Answers keep to their bounds over these rows.
    const uint64_t lo = rows / 3, hi = rows - 2;
    kelva_result_t mean{};
    ASSERT_EQ(kelva_query_mean(r, name, ts[lo], ts[hi], &mean), KELVA_OK);
    double sum = 0;
    uint64_t in_window = 0;
    for (uint64_t i = 0; i < rows; ++i) {
      if (ts[i] < ts[lo] || ts[i] > ts[hi]) continue;
      sum += values[i];
      ++in_window;
    }
    EXPECT_EQ(mean.rows_scanned, in_window) << name;
    EXPECT_LE(std::fabs(mean.value - sum / static_cast<double>(in_window)),
              mean.error_bound + 1e-12 * std::fabs(mean.value))
        << name;
    digests->push_back(h);
  }
  EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
}

}  // namespace

TEST(GoldenVersion3, ReadsAsItDidWhenWritten) {
  std::vector<uint64_t> digests;
  read_digests(kGolden, 3, &digests);
  // Recorded with the library as it was before format version 4, which wrote the file
  // (smooth: cubic segments, noisy: raw, stepped and state: run-length, level: 8-bit
  // quantisation), except for two columns whose rows have since come back closer to the
  // values written: price, whose decimal payloads decode by dividing by the power of ten,
  // which gives every decimal back exactly, and smooth, whose rows are rebuilt from their
  // segments plus the residuals the file keeps (within 0.5e-6) instead of the fitted values.
  const std::vector<uint64_t> expected = {
      0x41a3fd1b9932cdbbull, 0x7e66e0fbc8b58990ull, 0xe4ea0191dec32e9cull,
      0x03699e88caa02d79ull, 0x71c61694ae4bea6full, 0x357dc1f48bbc3e38ull,
  };
  EXPECT_EQ(digests, expected);
}

TEST(GoldenVersion4, GridFileReadsAsItDidWhenWritten) {
  std::vector<uint64_t> digests;
  read_digests(kGoldenGrid, 4, &digests);
  // Recorded with the library that wrote the file (grid columns of step, decimal, bit and
  // step grids, in that order), before entropy-coded grid frames.
  const std::vector<uint64_t> expected = {
      0xa15e11798b0ce58full,
      0xe9e985ed596ddc93ull,
      0xca839f2e8702dc3aull,
      0x8663574b164af72eull,
  };
  EXPECT_EQ(digests, expected);
}
