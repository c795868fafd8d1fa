/*
 * Encodes synthetic series with several codecs and checks that reads through a codec_row_reader
 * match codec_decode bit for bit. entries() builds the payloads; the test decodes each whole block
 * as the reference, then opens a reader on the same bytes. One reader serves all the reads of an
 * entry, so the position one read leaves behind is the starting point of the next.
 */
#include "core/codecs/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/format/layout.h"
#include "test_series.h"

namespace {

using kelva_test::Noise;

constexpr uint32_t kRows = 4096;

// Owns the bytes that an opened reader points into, so it must outlive the reader; aux stays empty
// except for segment codecs.
struct Entry {
  const char* name;
  uint32_t codec;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> aux;
};

// One column entry per codec, of values that codec keeps: steps for run-length, two
// decimals, a smooth curve with noise for the quantised, grid and segment codecs.
std::vector<Entry> entries() {
  Noise r(3);
  std::vector<double> steps(kRows), cents(kRows), wave(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    // The value changes every 37 rows and again at multiples of 501: row 36 gives -1.5 and row 37
    // gives -0.5.
    steps[i] = static_cast<double>((i / 37 + i / 501) % 5) - 1.5;
    cents[i] = std::round(1e4 + 300 * std::sin(i * 0.003) + r.next() * 50) / 100.0;
    wave[i] = 20 + 5 * std::sin(i * 0.01) + r.next() * 0.01;
  }
  std::vector<Entry> out;
  const auto add = [&](const char* name, uint32_t codec, std::vector<uint8_t> p, size_t len) {
    // An encoder that fails with 0 leaves an empty payload, which the test rejects before
    // decoding.
    p.resize(len);
    out.push_back({name, codec, p, {}});
  };
  std::vector<uint8_t> buf(16 * kRows + 1024);
  add("raw", KELVA_CODEC_RAW_STATS, buf,
      raw_stats_encode(wave.data(), kRows, buf.data(), buf.size()));
  size_t len = 0;
  if (rle_encode(steps.data(), kRows, buf.data(), buf.size(), &len) == KELVA_OK) {
    add("run-length", KELVA_CODEC_RLE, buf, len);
  }
  add("decimal", KELVA_CODEC_DECIMAL, buf,
      decimal_encode(cents.data(), kRows, buf.data(), buf.size()));
  add("quant16", KELVA_CODEC_QUANT16, buf,
      quant_encode(wave.data(), kRows, 16, buf.data(), buf.size()));
  add("grid step", KELVA_CODEC_GRID, buf,
      grid_encode(wave.data(), kRows, 1e-3, false, buf.data(), buf.size()));
  add("grid decimal", KELVA_CODEC_GRID, buf,
      grid_encode(cents.data(), kRows, 0.0, true, buf.data(), buf.size()));
  for (uint32_t cubic_limit : {0u, 256u}) {
    std::vector<uint8_t> segs(kRows * PLA_CUBIC_RECORD_SIZE), res(10 * kRows + 16);
    size_t count = 0, res_len = 0;
    uint8_t cubic = 0;
    if (pla_encode(wave.data(), kRows, cubic_limit, segs.data(), segs.size(), &count, 1e-3, &cubic,
                   res.data(), res.size(), &res_len) != KELVA_OK) {
      continue;
    }
    // Trimmed to the records written, because codec_decode takes the record count from the payload
    // length and would read leftover bytes as segments.
    segs.resize(count * (cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE));
    res.resize(res_len);
    // Named by what pla_encode reports in cubic, not by the limit it was given.
    out.push_back({cubic ? "cubic segments" : "linear segments",
                   cubic ? KELVA_CODEC_PLA_CHEB3 : KELVA_CODEC_PLA_LINEAR, segs, res});
  }
  return out;
}

}  // namespace

// Rows read in place, singly and as ranges of any length and start (inside runs, across
// frame edges, going back), give the bits the whole-block decode gives, for every codec;
// segment readers given their residual streams give the restored rows.
TEST(CodecRows, ReadsGiveTheDecodedBits) {
  const std::vector<Entry> all = entries();
  // Six entries and two segment fits; a failed rle_encode or pla_encode adds no entry and shows up
  // here.
  ASSERT_EQ(all.size(), 8u);
  for (const Entry& e : all) {
    SCOPED_TRACE(e.name);
    ASSERT_FALSE(e.payload.empty());
    std::vector<double> want(kRows);
    ASSERT_EQ(codec_decode(e.codec, e.payload.data(), e.payload.size(), e.aux.data(), e.aux.size(),
                           kRows, want.data()),
              KELVA_OK);
    codec_row_reader r;
    ASSERT_EQ(codec_row_reader_open(e.codec, e.payload.data(), e.payload.size(), kRows, &r),
              KELVA_OK);
    if (codec_is_segment(e.codec)) {
      // codec_decode applies the residuals, so the reader needs them too before the bits can
      // agree.
      ASSERT_EQ(pla_row_reader_restore(&r.segments, e.aux.data(), e.aux.size(), kRows), KELVA_OK);
    }
    // The order matters: after rows 0 to 4095, the range from 36 makes a decimal reader go back to
    // row 0, and it also crosses the step at row 37.
    const uint32_t ranges[][2] = {{0, 0},       {0, 4095},    {36, 38},     {37, 37},
                                  {255, 256},   {1000, 2999}, {4000, 4095}, {300, 301},
                                  {4095, 4095}, {1, 1},       {2048, 2100}};
    std::vector<double> got(kRows + 1);
    for (const auto& range : ranges) {
      const uint32_t first = range[0], last = range[1];
      got.assign(kRows + 1, 42.0);
      ASSERT_EQ(codec_read_rows(&r, first, last, got.data()), KELVA_OK);
      // The slot after the range must keep its 42.0; the extra element of got provides one even
      // for the full block.
      EXPECT_EQ(got[last - first + 1], 42.0);
      for (uint32_t i = first; i <= last; ++i) {
        // Comparing bits tells -0.0 from 0.0, which == on doubles would not.
        ASSERT_EQ(kelva::f64_bits(got[i - first]), kelva::f64_bits(want[i]))
            << "rows " << first << "-" << last << " row " << i;
      }
      ASSERT_EQ(kelva::f64_bits(codec_row_value(&r, last)), kelva::f64_bits(want[last]));
    }
    // Runs downwards so that each read goes back; after row 21 the unsigned subtraction wraps to a
    // huge value and ends the loop.
    for (uint32_t row = kRows - 1; row < kRows; row -= 97) {
      ASSERT_EQ(kelva::f64_bits(codec_row_value(&r, row)), kelva::f64_bits(want[row])) << row;
    }
    EXPECT_EQ(codec_read_rows(&r, 5, 4, got.data()), KELVA_ERR_PARAM);
    EXPECT_EQ(codec_read_rows(&r, 0, kRows, got.data()), KELVA_ERR_PARAM);
  }
}
