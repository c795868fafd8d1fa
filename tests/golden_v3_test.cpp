// A file of format version 3 written by an earlier version of the library keeps reading
// exactly as it did: the same rows, bit for bit, and the same answers.
#include <gtest/gtest.h>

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

// FNV-1a over the bits of every timestamp and value of a column and of its mean.
uint64_t fnv(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

TEST(GoldenVersion3, ReadsAsItDidWhenWritten) {
  const std::vector<uint8_t> bytes = kelva_test::read_whole_file(kGolden);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes[6], 3);
  kelva_file_info_t info;
  ASSERT_EQ(kelva_inspect(kGolden.c_str(), &info), KELVA_OK);
  kelva_reader_t* r = kelva_reader_open(kGolden.c_str());
  ASSERT_NE(r, nullptr);
  const uint64_t rows = info.total_rows;
  std::vector<uint64_t> digests;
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
    kelva_result_t mean{};
    ASSERT_EQ(kelva_query_mean(r, name, ts[rows / 3], ts[rows - 2], &mean), KELVA_OK);
    h = fnv(h, kelva::f64_bits(mean.value));
    h = fnv(h, kelva::f64_bits(mean.error_bound));
    digests.push_back(h);
  }
  EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
  // Recorded from the file as the library read it before format version 4 existed (the
  // decimal column, the third, as decimal payloads decode since they divide by the power
  // of ten and come back exactly; the means' bounds as every query bounds them, the
  // quantised columns' by the codec's half code step with its rounding); a deliberate
  // change to how a version-3 codec decodes must change these consciously.
  const std::vector<uint64_t> expected = {
      0xc991f4c4c84934faull, 0xb11f0dff2d888440ull, 0x2793bb8c7ef249b7ull,
      0x0bf1a462046b98b2ull, 0xc5c18a017fbeabbdull, 0xb99fbf7f3130a716ull,
  };
  EXPECT_EQ(digests, expected);
}
