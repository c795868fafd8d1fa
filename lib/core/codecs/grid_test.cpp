#include "core/codecs/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/entropy.h"
#include "core/codecs/grid_packed.h"
#include "core/codecs/raw_stats.h"
#include "test_series.h"

namespace {

using kelva_test::Noise;

std::vector<uint8_t> encode(const std::vector<double>& v, double eps, bool exact,
                            grid_frames frames = GRID_FRAMES_SMALLER) {
  std::vector<uint8_t> out(grid_capacity(v.size()));
  const size_t len = grid_encode_as(v.data(), v.size(), eps, exact, frames, out.data(), out.size());
  out.resize(len);
  return out;
}

struct Shape {
  const char* name;
  std::function<double(size_t, Noise&)> value;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"smooth", [](size_t i, Noise&) { return 20.0 + 5.0 * std::sin(i * 0.01); }},
      {"noisy", [](size_t, Noise& r) { return r.next() * 100.0 + 50.0; }},
      {"stepped", [](size_t i, Noise&) { return static_cast<double>((i / 300) % 7) * 1.25; }},
      {"constant", [](size_t, Noise&) { return -3.5; }},
      {"two decimals", [](size_t, Noise& r) { return std::round(r.next() * 1e6) / 100.0; }},
      {"integers", [](size_t i, Noise& r) { return std::floor(r.next() * 1000.0) + i; }},
      // One decimal, but every 40th reading interpolated: exceptions to the decimal grid.
      {"interpolated decimals",
       [](size_t i, Noise& r) {
         const double v = std::round((300.0 + std::sin(i * 0.01) * 20.0) * 10.0) / 10.0;
         return i % 40 == 39 ? v + r.next() * 0.1 : v;
       }},
      // Quiet with rare outliers of every size: long extra bits, wide differences.
      {"spikes",
       [](size_t i, Noise& r) {
         const double v = 1.0 + (i / 500) * 0.25;
         return i % 97 == 3 ? v + std::ldexp(r.next(), static_cast<int>(i % 40)) : v;
       }},
      // Tiny values of both signs: bit-grid indices on either side of zero.
      {"near zero", [](size_t i, Noise& r) { return (r.next() - 0.5) * 1e-310 * (i % 5); }},
  };
  return all;
}

std::vector<double> make(const Shape& s, size_t n, uint64_t seed = 7) {
  Noise r(seed);
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = s.value(i, r);
  return v;
}

}  // namespace

// Every shape, at bounds that are a fraction of its range and exactly: decoded values lie
// within the bound the payload reports (0 when exact, bit for bit), the header holds the
// statistics of the values written, and any row range decodes as the whole does.
TEST(Grid, RoundTripsWithinTheBound) {
  for (const Shape& shape : shapes()) {
    for (size_t n : {size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{4096}}) {
      const std::vector<double> v = make(shape, n);
      double lo = v[0], hi = v[0];
      for (double x : v) lo = std::fmin(lo, x), hi = std::fmax(hi, x);
      for (double fraction : {0.0, 1e-3, 1e-2}) {
        for (grid_frames frames : {GRID_FRAMES_PACKED, GRID_FRAMES_CODED, GRID_FRAMES_BANDED}) {
          SCOPED_TRACE(std::string(shape.name) + " n=" + std::to_string(n) + " fraction=" +
                       std::to_string(fraction) + " frames " + std::to_string(frames));
          const bool exact = fraction == 0.0;
          const double eps = exact ? 0.0 : std::fmax(fraction * (hi - lo), 1e-300);
          const std::vector<uint8_t> payload = encode(v, eps, exact, frames);
          ASSERT_FALSE(payload.empty());
          EXPECT_EQ(grid_is_coded(payload.data(), payload.size()), frames == GRID_FRAMES_CODED);
          EXPECT_EQ(grid_is_banded(payload.data(), payload.size()), frames == GRID_FRAMES_BANDED);
          // Full-mantissa values sit on no decimal grid and go to the bit grid.
          const std::string name = shape.name;
          if (exact && n > 1) {
            const bool bits = name == "smooth" || name == "noisy" || name == "near zero";
            EXPECT_EQ(payload[48] & ~(GRID_CODED_FLAG | GRID_BANDED_FLAG),
                      bits ? GRID_MODE_BITS : GRID_MODE_DECIMAL);
          }
          EXPECT_EQ(grid_error_bound(payload.data(), payload.size()), exact ? 0.0 : eps);
          std::vector<double> back(n);
          ASSERT_EQ(grid_decode(payload.data(), payload.size(), back.data(), n), KELVA_OK);
          for (size_t i = 0; i < n; ++i) {
            if (exact) {
              ASSERT_EQ(kelva::f64_bits(back[i]), kelva::f64_bits(v[i])) << i;
            } else {
              ASSERT_LE(std::fabs(back[i] - v[i]), eps) << i;
            }
          }
          raw_stats_hdr hdr;
          ASSERT_EQ(raw_stats_parse_hdr(payload.data(), payload.size(), &hdr), KELVA_OK);
          double sum, mn, mx, sum_sq;
          uint64_t nonzero;
          kelva_stats_reduce(v.data(), n, &sum, &mn, &mx, &sum_sq, &nonzero);
          EXPECT_EQ(hdr.sum, sum);
          EXPECT_EQ(hdr.min, mn);
          EXPECT_EQ(hdr.max, mx);
          EXPECT_EQ(hdr.count, n);
          const size_t ranges[][2] = {{0, 1}, {250, 20}, {256, 1}, {n / 3, n - n / 3}, {n - 1, 1}};
          for (const auto& r : ranges) {
            if (r[0] + r[1] > n) continue;
            std::vector<double> part(r[1] + 1, 42.0);
            ASSERT_EQ(grid_decode_range(payload.data(), payload.size(), n, r[0], r[1], part.data()),
                      KELVA_OK);
            EXPECT_EQ(part[r[1]], 42.0);
            for (size_t i = 0; i < r[1]; ++i) ASSERT_EQ(part[i], back[r[0] + i]);
          }
        }
      }
    }
  }
}

// Data on the step grid come back exactly, and a smooth series takes a small fraction of
// raw's 8 bytes a value.
TEST(Grid, OnGridDataIsLosslessAndSmoothDataIsSmall) {
  Noise r(3);
  std::vector<double> ints(4096);
  for (size_t i = 0; i < ints.size(); ++i) ints[i] = std::floor(r.next() * 200.0) - 100.0;
  const std::vector<uint8_t> payload = encode(ints, 0.5, false);
  std::vector<double> back(ints.size());
  ASSERT_EQ(grid_decode(payload.data(), payload.size(), back.data(), back.size()), KELVA_OK);
  EXPECT_EQ(back, ints);

  const std::vector<double> smooth = make(shapes()[0], 4096);
  const std::vector<uint8_t> small = encode(smooth, 0.01, false);  // 1e-3 of the range
  ASSERT_FALSE(small.empty());
  EXPECT_LT(small.size(), 4096u);  // under a byte a value

  // Exactly, a smooth curve's packed frames take third differences, and come back bit for
  // bit.
  const std::vector<uint8_t> exact = encode(smooth, 0.0, true, GRID_FRAMES_PACKED);
  ASSERT_FALSE(exact.empty());
  EXPECT_EQ(exact[48], GRID_MODE_BITS);
  EXPECT_EQ(exact[GRID_HDR_SIZE] >> 6, 3);
  std::vector<double> curve(4096);
  ASSERT_EQ(grid_decode(exact.data(), exact.size(), curve.data(), curve.size()), KELVA_OK);
  EXPECT_EQ(curve, smooth);

  // Coded frames take higher differences and pay for each by its probability: the same
  // curve exactly in under half the packed bytes, and at 1e-2 of its range in under two
  // bits a value; the smaller layout is the one kept.
  struct Case {
    double eps;
    bool exact;
    double most_per_value;
  } cases[] = {{0.0, true, 0.5 * exact.size() / 4096.0}, {0.1, false, 0.2}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> coded = encode(smooth, c.eps, c.exact, GRID_FRAMES_CODED);
    const std::vector<uint8_t> packed = encode(smooth, c.eps, c.exact, GRID_FRAMES_PACKED);
    ASSERT_FALSE(coded.empty());
    EXPECT_LT(coded.size(), c.most_per_value * 4096) << c.eps;
    EXPECT_EQ(encode(smooth, c.eps, c.exact), coded);
    EXPECT_LT(coded.size(), packed.size());
    ASSERT_EQ(grid_decode(coded.data(), coded.size(), curve.data(), curve.size()), KELVA_OK);
    for (size_t i = 0; i < curve.size(); ++i) ASSERT_LE(std::fabs(curve[i] - smooth[i]), c.eps);
  }
  // A constant block codes every frame as an empty body.
  const std::vector<double> flat(4096, 2.5);
  EXPECT_LT(encode(flat, 0.0, true, GRID_FRAMES_CODED).size(), GRID_HDR_SIZE + 30u);
}

TEST(Grid, RefusesWhatItCannotStore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> smooth = make(shapes()[0], 300);
  struct Case {
    const char* what;
    std::vector<double> values;
    double eps;
    bool exact;
  } cases[] = {
      {"NaN", {1.0, nan}, 0.1, false},
      {"infinity", {1.0, -inf}, 0.1, false},
      {"too fine a grid", {0.0, 1e300}, 1e-300, false},
      {"too far apart for the bit grid", {-1.0000012345678, 2.0000012345678}, 0.0, true},
      {"negative zero", {-0.0, 1.0}, 0.0, true},
      {"beyond exact integers", {1e17, 1.0}, 0.0, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(grid_capacity(c.values.size()));
    EXPECT_EQ(grid_encode(c.values.data(), c.values.size(), c.eps, c.exact, out.data(), out.size()),
              0u)
        << c.what;
  }
  std::vector<uint8_t> out(grid_capacity(smooth.size()));
  EXPECT_EQ(grid_encode(smooth.data(), 0, 0.1, false, out.data(), out.size()), 0u);
  const size_t len = grid_encode(smooth.data(), smooth.size(), 0.1, false, out.data(), out.size());
  ASSERT_GT(len, 0u);
  EXPECT_EQ(grid_encode(smooth.data(), smooth.size(), 0.1, false, out.data(), len - 1), 0u);
  EXPECT_EQ(grid_encode(smooth.data(), smooth.size(), 0.1, false, out.data(), len), len);
}

// NaN and infinities among finite values are exceptions on every grid: they read back bit
// for bit (a NaN's payload too), whole, by range and through a row reader, the other rows
// as the grid gives them, and the header holds the statistics of the values written. A
// block with more than one row in 16 not finite is refused.
TEST(Grid, NonFiniteRowsAreKeptAsExceptions) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = kelva::f64_from_bits(0x7FF8000000000123ull);  // a quiet NaN, payload 0x123
  const double odd_values[] = {nan, inf, -inf};
  struct Case {
    size_t shape;  // index into shapes()
    double eps;
    uint8_t mode;
  } cases[] = {
      {0, 0.05, GRID_MODE_STEP},    // smooth, under a bound
      {0, 0.0, GRID_MODE_BITS},     // smooth, exactly
      {4, 0.0, GRID_MODE_DECIMAL},  // two decimals
      {6, 0.0, GRID_MODE_DECIMAL},  // interpolated decimals: misfits and odd values together
  };
  const size_t n = 1000;
  // The first rows (no finite row before them), both sides of a frame edge, the last row.
  const size_t odd_rows[] = {0, 1, 2, 255, 256, 600, 999};
  for (const Case& c : cases) {
    const std::vector<double> clean = make(shapes()[c.shape], n);
    std::vector<double> v = clean;
    for (size_t k = 0; k < std::size(odd_rows); ++k) v[odd_rows[k]] = odd_values[k % 3];
    for (grid_frames frames : {GRID_FRAMES_PACKED, GRID_FRAMES_CODED, GRID_FRAMES_BANDED}) {
      SCOPED_TRACE(std::string(shapes()[c.shape].name) + " frames " + std::to_string(frames));
      const std::vector<uint8_t> p = encode(v, c.eps, c.eps == 0.0, frames);
      ASSERT_FALSE(p.empty());
      // Their indices follow the rows around them: the frames cost little more than they
      // do without them (repeating a neighbour's index costs 20 % on smooth doubles), plus
      // each exception's 10 bytes.
      const size_t clean_size = encode(clean, c.eps, c.eps == 0.0, frames).size();
      EXPECT_LT(p.size(), clean_size + clean_size / 10 + std::size(odd_rows) * 10);
      EXPECT_EQ(p[48] & ~(GRID_CODED_FLAG | GRID_BANDED_FLAG), c.mode);
      EXPECT_EQ(grid_error_bound(p.data(), p.size()), c.eps);
      std::vector<double> back(n);
      ASSERT_EQ(grid_decode(p.data(), p.size(), back.data(), n), KELVA_OK);
      for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i]) || c.eps == 0.0) {
          ASSERT_EQ(kelva::f64_bits(back[i]), kelva::f64_bits(v[i])) << i;
        } else {
          ASSERT_LE(std::fabs(back[i] - v[i]), c.eps) << i;
        }
      }
      std::vector<double> part(10);
      ASSERT_EQ(grid_decode_range(p.data(), p.size(), n, 250, 10, part.data()), KELVA_OK);
      EXPECT_EQ(std::memcmp(part.data(), back.data() + 250, sizeof(double) * 10), 0);
      grid_row_reader r;
      ASSERT_EQ(grid_row_reader_open(p.data(), p.size(), n, &r), KELVA_OK);
      std::vector<double> rows(n);
      grid_read_rows(&r, 0, n, rows.data());
      EXPECT_EQ(std::memcmp(rows.data(), back.data(), sizeof(double) * n), 0);
      raw_stats_hdr hdr;
      ASSERT_EQ(raw_stats_parse_hdr(p.data(), p.size(), &hdr), KELVA_OK);
      std::vector<uint8_t> raw_hdr(RAW_STATS_HDR_SIZE);
      raw_stats_write_hdr(v.data(), n, raw_hdr.data());
      EXPECT_EQ(std::memcmp(p.data(), raw_hdr.data(), RAW_STATS_HDR_SIZE), 0);
    }
  }
  // 100 rows of 1600 not finite are taken, 101 are not, on either grid.
  std::vector<double> v = make(shapes()[0], 1600);
  for (size_t i = 0; i < 100; ++i) v[i * 16 + 5] = odd_values[i % 3];
  EXPECT_FALSE(encode(v, 0.05, false).empty());
  EXPECT_FALSE(encode(v, 0.0, true).empty());
  v[6] = nan;
  EXPECT_TRUE(encode(v, 0.05, false).empty());
  EXPECT_TRUE(encode(v, 0.0, true).empty());
}

// Cut or altered payloads are refused or decode to something, never past their bytes
// (the sanitizers watch the reads).
TEST(Grid, HostilePayloadsStayInBounds) {
  const std::vector<double> v = make(shapes()[1], 1000);
  const std::vector<uint8_t> good = encode(v, 0.5, false, GRID_FRAMES_PACKED);
  std::vector<double> out(1000);
  for (size_t cut = 1; cut < good.size(); ++cut) {
    const std::vector<uint8_t> part(good.begin(), good.begin() + cut);
    EXPECT_EQ(grid_decode(part.data(), part.size(), out.data(), 1000), KELVA_ERR_FORMAT) << cut;
  }
  struct Patch {
    const char* what;
    size_t offset;
    uint8_t byte;
  } patches[] = {
      {"mode", 48, 3},
      {"decimal places", 48, 1},  // mode 1 with places byte 0 is valid; see the next
      {"frame rows zero", 50, 0},
      {"order 3", GRID_HDR_SIZE, 0xC0},
      {"width 63", GRID_HDR_SIZE, 0x3F},
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bad = good;
    bad[p.offset] = p.byte;
    if (p.offset == 50) bad[51] = 0;
    const kelva_status_t s = grid_decode(bad.data(), bad.size(), out.data(), 1000);
    if (std::string(p.what) == "decimal places") {
      bad[49] = 8;
      EXPECT_EQ(grid_decode(bad.data(), bad.size(), out.data(), 1000), KELVA_ERR_FORMAT);
      continue;
    }
    EXPECT_EQ(s, KELVA_ERR_FORMAT) << p.what;
  }
  // An exception list whose row is past the rows, or out of order.
  {
    std::vector<double> decimals(300);
    for (size_t i = 0; i < decimals.size(); ++i) decimals[i] = i * 0.5;
    decimals[100] = 1.0 / 3.0;
    decimals[200] = 2.0 / 3.0;
    std::vector<uint8_t> p = encode(decimals, 0.0, true, GRID_FRAMES_CODED);
    ASSERT_FALSE(p.empty());
    std::vector<double> back(300);
    ASSERT_EQ(grid_decode(p.data(), p.size(), back.data(), 300), KELVA_OK);
    EXPECT_EQ(back, decimals);
    const size_t list = p.size() - 2 * 10 - 2;
    ASSERT_EQ(kelva::load_u16_le(p.data() + list), 2);
    std::vector<uint8_t> bad = p;
    kelva::store_u16_le(bad.data() + list + 2 + 10, 300);  // past the rows
    EXPECT_EQ(grid_decode(bad.data(), bad.size(), back.data(), 300), KELVA_ERR_FORMAT);
    bad = p;
    kelva::store_u16_le(bad.data() + list + 2 + 10, 100);  // not ascending
    EXPECT_EQ(grid_decode(bad.data(), bad.size(), back.data(), 300), KELVA_ERR_FORMAT);
    EXPECT_EQ(grid_check(bad.data(), bad.size(), 300), KELVA_ERR_FORMAT);
    EXPECT_EQ(grid_check(p.data(), p.size(), 300), KELVA_OK);
  }
  // A lying row count: more rows than the frames hold, fewer is fine.
  EXPECT_EQ(grid_decode(good.data(), good.size(), out.data(), 1000), KELVA_OK);
  std::vector<double> more(5000);
  EXPECT_EQ(grid_decode(good.data(), good.size(), more.data(), 5000), KELVA_ERR_FORMAT);
  EXPECT_EQ(grid_decode_range(good.data(), good.size(), 1000, 999, 2, out.data()), KELVA_ERR_PARAM);
  EXPECT_EQ(grid_decode(nullptr, 0, out.data(), 1), KELVA_ERR_PARAM);
  EXPECT_EQ(grid_error_bound(good.data(), 10), std::numeric_limits<double>::infinity());
}

// A row reader gives the bits grid_decode_range gives for any rows: single rows and ranges
// across frame edges, the last frame (whose fields end the payload's frames), exceptions,
// and payloads of more frames than the reader lists; coded frames with the code table built
// per read or kept by the reader. Opening checks as grid_check does.
TEST(Grid, RowReaderMatchesRangeDecoding) {
  for (const Shape& s : shapes()) {
    for (size_t n : {size_t{1}, size_t{300}, size_t{4096}, size_t{5000}}) {
      for (int variant = 0; variant < 14; ++variant) {
        // Bit-packed frames, then entropy-coded and banded ones read in the same ways.
        const int kind = variant < 8 ? variant : variant - 6;
        const bool exact = kind % 2 == 1;
        const grid_frames frames = variant < 2   ? GRID_FRAMES_PACKED
                                   : variant < 8 ? GRID_FRAMES_CODED
                                                 : GRID_FRAMES_BANDED;
        const std::vector<double> v = make(s, n);
        const std::vector<uint8_t> p = encode(v, exact ? 0.0 : 1e-3, exact, frames);
        ASSERT_FALSE(p.empty()) << s.name;
        grid_row_reader r;
        ASSERT_EQ(grid_row_reader_open(p.data(), p.size(), static_cast<uint32_t>(n), &r), KELVA_OK);
        // Readers that list their frames keep the table of coded ones: 0.8 KB to 2.6 KB.
        const size_t table_size = grid_row_reader_table_size(&r);
        const bool keeps = frames == GRID_FRAMES_CODED && n <= 4096;
        EXPECT_EQ(table_size != 0, keeps) << s.name << " n " << n;
        EXPECT_LE(table_size, 544u + 2048u);
        std::vector<uint32_t> table(table_size / sizeof(uint32_t), 0xDEADBEEFu);
        if (kind >= 4 && keeps) grid_row_reader_keep_table(&r, table.data());
        // And their seek points (banded frames' too), with the table kept or not.
        const size_t seek_size = grid_row_reader_seek_size(&r);
        const bool seeks_kept = frames != GRID_FRAMES_PACKED && n <= 4096;
        EXPECT_EQ(seek_size != 0, seeks_kept) << s.name << " n " << n;
        std::vector<uint64_t> seeks(seek_size / sizeof(uint64_t), 0xDEADBEEFu);
        if ((kind == 3 || kind >= 6) && seeks_kept) grid_row_reader_keep_seeks(&r, seeks.data());
        std::vector<double> want(n);
        ASSERT_EQ(grid_decode(p.data(), p.size(), want.data(), n), KELVA_OK);
        std::vector<double> got(n);
        // The seek points are recorded by a first read of every row, or else built by the
        // first read of a few.
        if (kind == 7) {
          grid_read_rows(&r, 0, static_cast<uint32_t>(n), got.data());
          for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(kelva::f64_bits(got[i]), kelva::f64_bits(want[i]));
        }
        for (size_t row = 0; row < n; row += (row % 256 == 255 ? 1 : 37)) {
          grid_read_rows(&r, static_cast<uint32_t>(row), 1, got.data());
          ASSERT_EQ(kelva::f64_bits(got[0]), kelva::f64_bits(want[row])) << s.name << " " << row;
        }
        const size_t ranges[][2] = {{0, n},     {n - 1, 1}, {n / 3, n - n / 3}, {255, 2},
                                    {256, 513}, {64, 64},   {191, 3},           {1000, 200},
                                    {66, 1},    {129, 190}, {450, 7},           {4094, 2}};
        for (const auto& range : ranges) {
          const size_t first = range[0];
          if (first >= n) continue;
          const size_t count = first + range[1] <= n ? range[1] : n - first;
          std::fill(got.begin(), got.end(), -1.0);
          grid_read_rows(&r, static_cast<uint32_t>(first), static_cast<uint32_t>(count),
                         got.data());
          for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(kelva::f64_bits(got[i]), kelva::f64_bits(want[first + i]))
                << s.name << " n " << n << " from " << first << " row " << first + i;
          }
        }
      }
    }
  }
  const std::vector<double> v = make(shapes()[0], 1000);
  for (grid_frames frames : {GRID_FRAMES_PACKED, GRID_FRAMES_CODED, GRID_FRAMES_BANDED}) {
    const std::vector<uint8_t> p = encode(v, 1e-3, false, frames);
    grid_row_reader r;
    for (size_t cut : {size_t{10}, size_t{GRID_HDR_SIZE + 3}, p.size() / 2, p.size() - 1}) {
      EXPECT_EQ(grid_row_reader_open(p.data(), cut, 1000, &r), KELVA_ERR_FORMAT) << cut;
    }
    EXPECT_EQ(grid_row_reader_open(p.data(), p.size(), 1001, &r), KELVA_ERR_FORMAT);
  }
  grid_row_reader r;
  EXPECT_EQ(grid_row_reader_open(nullptr, 0, 1, &r), KELVA_ERR_PARAM);
}

namespace {

// Payloads built field by field from the grammar, and decoded again by a plain reading of
// it (one bit at a time), independent of the codec's own unpacking.
struct HandFrame {
  unsigned order;
  unsigned width;
  std::vector<int64_t> seeds;
  int64_t ref;
  std::vector<uint64_t> fields;
  bool zigzag = false;  // banded: field f stands for ref + unzigzag(f)
};

void put_varint(std::vector<uint8_t>* out, uint64_t v) {
  uint8_t buf[kelva::kMaxVarintBytes];
  out->insert(out->end(), buf, buf + kelva::varint_put_u64(buf, v));
}

// How hand_payload lays out its payload beyond the frames' widths and orders.
struct HandLayout {
  uint8_t mode = GRID_MODE_STEP;
  uint8_t places = 0;
  double step = 1.0;
  double base = 0.0;
  size_t frame_rows = GRID_FRAME_ROWS;
  unsigned seed_bits = 40;  // magnitude of the seeds and of ref, as random bits
  unsigned ref_bits = 30;
  std::vector<std::pair<uint16_t, double>> exceptions;  // rows ascending
  // Banded frames: group g of frame f at width group_widths[(f * 32 + g) % size], the
  // widths coded with rice (3: one width a frame, the first group's).
  bool banded = false;
  std::vector<unsigned> group_widths;
  unsigned rice = 0;
  bool zigzag = false;  // banded fields zigzagged around ref
};

// A little-endian bit stream, as the width code and the fields are written.
struct HandBits {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
  void put(uint64_t v, unsigned count) {
    for (unsigned b = 0; b < count; ++b, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> b) & 1) bytes.back() |= static_cast<uint8_t>(1u << (bits % 8));
    }
  }
  void align() { bits = bytes.size() * 8; }
};

// The width code of a banded frame's groups.
void put_widths(HandBits* out, const std::vector<unsigned>& w, unsigned rice) {
  for (size_t g = 0; g < w.size(); ++g) {
    if (g == 0) {
      out->put(w[0], 6);
      continue;
    }
    if (rice == 3) continue;
    const int64_t d = static_cast<int64_t>(w[g]) - static_cast<int64_t>(w[g - 1]);
    const uint64_t z = kelva::zigzag_encode(d);
    if ((z >> rice) >= 16) {
      out->put(0xFFFF, 16);
      out->put(w[g], 6);
    } else {
      out->put((uint64_t{1} << (z >> rice)) - 1, static_cast<unsigned>(z >> rice) + 1);
      out->put(z, rice);
    }
  }
}

// A grid payload of n rows (by default on the step grid of base 0, step 1: a row's value is
// its index as a double) in frames of 256, frame f of width widths[f] and order orders[f],
// random fields.
std::vector<uint8_t> hand_payload(size_t n, const std::vector<unsigned>& widths,
                                  const std::vector<unsigned>& orders, uint64_t seed,
                                  std::vector<HandFrame>* frames,
                                  const HandLayout& layout = HandLayout()) {
  Noise r(seed);
  const auto bits = [&](unsigned w) {
    const uint64_t u =
        static_cast<uint64_t>(r.next() * 0x1p53) << 11 ^ static_cast<uint64_t>(r.next() * 0x1p53);
    return w == 0 ? 0 : u >> (64 - w);
  };
  std::vector<uint8_t> p(GRID_HDR_SIZE, 0);
  const std::vector<double> zeros(n, 0.0);
  raw_stats_write_hdr(zeros.data(), n, p.data());
  p[48] = static_cast<uint8_t>(layout.mode | (layout.banded ? GRID_BANDED_FLAG : 0u));
  p[49] = layout.places;
  kelva::store_u16_le(p.data() + 50, static_cast<uint16_t>(layout.frame_rows));
  kelva::store_f64_le(p.data() + 52, layout.step);
  kelva::store_f64_le(p.data() + 60, layout.base);
  const auto centred = [&](unsigned w) {
    return static_cast<int64_t>(bits(w) - (uint64_t{1} << (w - 1)));
  };
  frames->clear();
  for (size_t row = 0, f = 0; row < n; row += layout.frame_rows, ++f) {
    const size_t k = std::min<size_t>(layout.frame_rows, n - row);
    HandFrame h;
    h.width = widths[f % widths.size()];
    h.order = std::min<size_t>(orders[f % orders.size()], k);
    if (layout.banded) {
      // length, head, seeds, ref, widths, groups.
      std::vector<uint8_t> body = {
          static_cast<uint8_t>(h.order << 6 | layout.rice << 4 | (layout.zigzag ? 0x08 : 0))};
      h.zigzag = layout.zigzag;
      for (unsigned s = 0; s < h.order; ++s) {
        h.seeds.push_back(centred(layout.seed_bits));
        put_varint(&body, kelva::zigzag_encode(h.seeds.back()));
      }
      h.ref = centred(layout.ref_bits);
      put_varint(&body, kelva::zigzag_encode(h.ref));
      std::vector<unsigned> w((k - h.order + 7) / 8);
      for (size_t g = 0; g < w.size(); ++g) {
        w[g] = layout.rice == 3 && g > 0
                   ? w[0]
                   : layout.group_widths[(f * 32 + g) % layout.group_widths.size()];
      }
      HandBits bits_out;
      put_widths(&bits_out, w, layout.rice);
      for (size_t j = 0; j + h.order < k; ++j) {
        if (j % 8 == 0) bits_out.align();
        h.fields.push_back(bits(w[j / 8]));
        bits_out.put(h.fields.back(), w[j / 8]);
      }
      body.insert(body.end(), bits_out.bytes.begin(), bits_out.bytes.end());
      put_varint(&p, body.size());
      p.insert(p.end(), body.begin(), body.end());
      frames->push_back(h);
      continue;
    }
    p.push_back(static_cast<uint8_t>(h.order << 6 | h.width));
    for (unsigned s = 0; s < h.order; ++s) {
      h.seeds.push_back(centred(layout.seed_bits));
      put_varint(&p, kelva::zigzag_encode(h.seeds.back()));
    }
    h.ref = centred(layout.ref_bits);
    put_varint(&p, kelva::zigzag_encode(h.ref));
    std::vector<uint8_t> packed(((k - h.order) * h.width + 7) / 8, 0);
    for (size_t j = 0; j + h.order < k; ++j) {
      h.fields.push_back(bits(h.width));
      for (unsigned b = 0; b < h.width; ++b) {
        const size_t at = j * h.width + b;
        if ((h.fields.back() >> b) & 1) packed[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
      }
    }
    p.insert(p.end(), packed.begin(), packed.end());
    frames->push_back(h);
  }
  p.push_back(static_cast<uint8_t>(layout.exceptions.size()));
  p.push_back(static_cast<uint8_t>(layout.exceptions.size() >> 8));
  for (const auto& [row, value] : layout.exceptions) {
    uint8_t e[10];
    kelva::store_u16_le(e, row);
    kelva::store_f64_le(e + 2, value);
    p.insert(p.end(), e, e + sizeof e);
  }
  // Exactly as long as the payload, so that the sanitizers see a read past its end.
  return std::vector<uint8_t>(p.begin(), p.end());
}

// The values of the hand-built frames as the grammar defines them.
std::vector<double> hand_values(const std::vector<HandFrame>& frames) {
  std::vector<double> out;
  for (const HandFrame& h : frames) {
    const size_t k = h.fields.size() + h.order;
    std::vector<uint64_t> q(k);
    for (size_t i = 0; i < k; ++i) {
      if (i < h.order) {
        // Seeds: q[0], q[1] - q[0], the second difference at row 2.
        if (i == 0) q[0] = static_cast<uint64_t>(h.seeds[0]);
        if (i == 1) q[1] = q[0] + static_cast<uint64_t>(h.seeds[1]);
        if (i == 2) q[2] = 2 * q[1] - q[0] + static_cast<uint64_t>(h.seeds[2]);
        continue;
      }
      const uint64_t u = h.fields[i - h.order];
      const uint64_t d = (h.zigzag ? static_cast<uint64_t>(kelva::zigzag_decode(u)) : u) +
                         static_cast<uint64_t>(h.ref);
      if (h.order == 0) q[i] = d;
      if (h.order == 1) q[i] = q[i - 1] + d;
      if (h.order == 2) q[i] = 2 * q[i - 1] - q[i - 2] + d;
      if (h.order == 3) q[i] = 3 * q[i - 1] - 3 * q[i - 2] + q[i - 3] + d;
    }
    for (uint64_t x : q) out.push_back(0.0 + static_cast<double>(static_cast<int64_t>(x)) * 1.0);
  }
  return out;
}

}  // namespace

// Every field width and difference order, in frames of every position (the last one short
// and ending the payload's frames), decodes as the grammar says: whole, by range and row
// by row through a reader, by the vector kernel where there is one and by the portable
// decoder.
TEST(Grid, EveryWidthAndOrderDecodesAsWritten) {
  std::vector<unsigned> widths;
  for (unsigned w = 0; w <= GRID_MAX_WIDTH; ++w) widths.push_back(w);
  for (int vector = 0; vector < 2; ++vector) {
    grid_packed_use_vector(vector == 1);
    for (unsigned order = 0; order <= 3; ++order) {
      for (size_t start = 0; start < widths.size(); start += 16) {
        const std::vector<unsigned> some(widths.begin() + start,
                                         widths.begin() + std::min(start + 16, widths.size()));
        for (size_t n : {size_t{4096}, size_t{4000}, size_t{3}}) {
          SCOPED_TRACE("order " + std::to_string(order) + " widths from " + std::to_string(start) +
                       " n " + std::to_string(n));
          std::vector<HandFrame> frames;
          // Seeds of up to 8 varint bytes in some frames, of 9 and 10 in others.
          HandLayout layout;
          layout.seed_bits = n == 4000 ? 63 : 40;
          const std::vector<uint8_t> p =
              hand_payload(n, some, {order}, start * 4 + order, &frames, layout);
          const std::vector<double> want = hand_values(frames);
          ASSERT_EQ(want.size(), n);
          std::vector<double> got(n + 1, 42.0);
          ASSERT_EQ(grid_decode(p.data(), p.size(), got.data(), n), KELVA_OK);
          EXPECT_EQ(got[n], 42.0);
          for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
          grid_row_reader r;
          ASSERT_EQ(grid_row_reader_open(p.data(), p.size(), static_cast<uint32_t>(n), &r),
                    KELVA_OK);
          for (size_t row = 0; row < n; row += 61) {
            double one = 42.0;
            grid_read_rows(&r, static_cast<uint32_t>(row), 1, &one);
            ASSERT_EQ(one, want[row]) << "row " << row;
          }
          const size_t first = n / 3;
          const size_t count = n - first - (n > 10 ? 7 : 0);
          std::fill(got.begin(), got.end(), 42.0);
          grid_read_rows(&r, static_cast<uint32_t>(first), static_cast<uint32_t>(count),
                         got.data());
          EXPECT_EQ(got[count], 42.0);
          for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[i], want[first + i]) << first + i;
        }
      }
    }
  }
}

// The vector kernel gives the portable decoder's bits on the same payloads: random widths
// and orders frame by frame, all three grids, small and large indices (the kernel converts
// those differently), partial and short frames and exceptions; whole, by range, row by row,
// in pieces of a frame and summarised.
TEST(Grid, VectorKernelMatchesPortableDecoder) {
  if (!grid_packed_use_vector(true)) GTEST_SKIP() << "no vector kernel on this processor";
  Noise r(77);
  const auto pick = [&](size_t below) { return static_cast<size_t>(r.next() * below); };
  const unsigned magnitudes[] = {4, 12, 24, 40, 52, 63};
  for (int trial = 0; trial < 240; ++trial) {
    HandLayout layout;
    layout.mode = static_cast<uint8_t>(trial % 3);
    layout.places = static_cast<uint8_t>(pick(8));
    layout.step = 0.001 + r.next();
    layout.base = r.next() * 200.0 - 100.0;
    layout.frame_rows = trial % 4 == 3 ? 1 + pick(GRID_FRAME_ROWS) : GRID_FRAME_ROWS;
    layout.seed_bits = magnitudes[pick(6)];
    layout.ref_bits = magnitudes[pick(6)];
    const size_t n = trial % 5 == 0 ? 1 + pick(600) : 4096 - pick(300);
    for (size_t row = pick(40); row < n; row += 1 + pick(200)) {
      layout.exceptions.push_back({static_cast<uint16_t>(row), r.next() * 1e6});
    }
    std::vector<unsigned> widths(16), orders(16);
    for (size_t f = 0; f < 16; ++f) {
      widths[f] = static_cast<unsigned>(pick(GRID_MAX_WIDTH + 1));
      orders[f] = static_cast<unsigned>(pick(4));
    }
    std::vector<HandFrame> frames;
    const std::vector<uint8_t> p = hand_payload(n, widths, orders, trial, &frames, layout);
    SCOPED_TRACE("trial " + std::to_string(trial));
    grid_row_reader reader;
    ASSERT_EQ(grid_row_reader_open(p.data(), p.size(), static_cast<uint32_t>(n), &reader),
              KELVA_OK);
    const size_t first = pick(n);
    const size_t count = 1 + pick(n - first);
    const uint32_t piece = static_cast<uint32_t>(pick(n / 64 + 1) * 64);
    const uint32_t piece_rows = static_cast<uint32_t>(std::min<size_t>(64, n - piece));
    std::vector<double> got[2][4];
    row_summary sums[2];
    for (int vector = 0; vector < 2; ++vector) {
      grid_packed_use_vector(vector == 1);
      std::vector<double>* out = got[vector];
      out[0].assign(n, 0.0);
      ASSERT_EQ(grid_decode(p.data(), p.size(), out[0].data(), n), KELVA_OK);
      out[1].assign(count, 0.0);
      ASSERT_EQ(grid_decode_range(p.data(), p.size(), n, first, count, out[1].data()), KELVA_OK);
      out[2].assign(piece_rows + n / 97 + 1, 0.0);
      if (piece_rows > 0) grid_read_rows(&reader, piece, piece_rows, out[2].data());
      for (size_t row = 0, at = piece_rows; row < n; row += 97, ++at) {
        grid_read_rows(&reader, static_cast<uint32_t>(row), 1, &out[2][at]);
      }
      grid_summarise_rows(&reader, static_cast<uint32_t>(first), static_cast<uint32_t>(count),
                          &sums[vector]);
      out[3] = {sums[vector].sum, sums[vector].min, sums[vector].max};
    }
    for (int part = 0; part < 4; ++part) {
      ASSERT_EQ(got[0][part].size(), got[1][part].size());
      for (size_t i = 0; i < got[0][part].size(); ++i) {
        ASSERT_EQ(kelva::f64_bits(got[0][part][i]), kelva::f64_bits(got[1][part][i]))
            << "part " << part << " at " << i;
      }
    }
  }
  grid_packed_use_vector(true);
}

// Coded payloads: a malformed section or frame is refused wherever it is read; any other
// bytes decode to some values without reading past the payload (the sanitizers watch), and
// a row reader that opens gives what the decoder gives.
TEST(Grid, HostileCodedPayloadsStayInBounds) {
  const std::vector<double> v = make(shapes()[5], 700);  // decimal grid, wide alphabet
  const std::vector<uint8_t> good = encode(v, 0.0, true, GRID_FRAMES_CODED);
  ASSERT_TRUE(grid_is_coded(good.data(), good.size()));
  std::vector<double> out(700), again(700);
  for (size_t cut = 1; cut < good.size(); ++cut) {
    const std::vector<uint8_t> part(good.begin(), good.begin() + cut);
    EXPECT_EQ(grid_decode(part.data(), part.size(), out.data(), 700), KELVA_ERR_FORMAT) << cut;
  }
  // The section: order:u8, then origin, mult and S as varints, then S frequencies; the
  // first frame's length follows them.
  const size_t sec = GRID_CODED_EXACT_HDR_SIZE;
  const auto skip_varint = [&](size_t at) {
    while (good[at] & 0x80) ++at;
    return at + 1;
  };
  const size_t at_symbols = skip_varint(skip_varint(sec + 1));
  ASSERT_LT(good[at_symbols], 0x80);
  const size_t symbols = good[at_symbols];
  size_t first_frame = at_symbols + 1;
  for (size_t s = 0; s < symbols; ++s) first_frame = skip_varint(first_frame);
  // The even rows' state, little endian, then the odd rows'.
  const size_t state_top = skip_varint(first_frame) + 3;
  struct Patch {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } patches[] = {
      {"order 8", sec, {8}},
      {"too many symbols", at_symbols, {GRID_CODED_SYMBOLS + 1}},
      {"frequencies short of the scale", at_symbols, {static_cast<uint8_t>(symbols - 1)}},
      {"frame of seven bytes", first_frame, {7}},
      {"frame past the payload", first_frame, {0xFF, 0x7F}},
      {"state below its range", state_top - 1, {0x00, 0x00}},
      {"state above its range", state_top, {0x80}},
      {"odd rows' state above its range", state_top + 4, {0x80}},
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bad = good;
    std::copy(p.bytes.begin(), p.bytes.end(), bad.begin() + p.offset);
    EXPECT_EQ(grid_decode(bad.data(), bad.size(), out.data(), 700), KELVA_ERR_FORMAT) << p.what;
    EXPECT_EQ(grid_check(bad.data(), bad.size(), 700), KELVA_ERR_FORMAT) << p.what;
  }
  // Every byte after the header flipped in turn, and runs of random bytes.
  Noise r(11);
  for (size_t at = sec; at < good.size(); ++at) {
    for (int trial = 0; trial < 2; ++trial) {
      std::vector<uint8_t> bad = good;
      if (trial == 0) {
        bad[at] ^= 0xFF;
      } else {
        for (size_t i = at; i < bad.size() && i < at + 16; ++i) {
          bad[i] = static_cast<uint8_t>(r.next() * 256);
        }
      }
      const kelva_status_t s = grid_decode(bad.data(), bad.size(), out.data(), 700);
      ASSERT_TRUE(s == KELVA_OK || s == KELVA_ERR_FORMAT) << at;
      grid_row_reader reader;
      ASSERT_EQ(grid_row_reader_open(bad.data(), bad.size(), 700, &reader), s) << at;
      if (s != KELVA_OK) continue;
      // Seek points recorded on these bytes take a read to the same values.
      std::vector<uint64_t> seeks(grid_row_reader_seek_size(&reader) / sizeof(uint64_t));
      if (trial == 1) grid_row_reader_keep_seeks(&reader, seeks.data());
      grid_read_rows(&reader, 0, 700, again.data());
      for (size_t i = 0; i < 700; ++i) {
        ASSERT_EQ(kelva::f64_bits(again[i]), kelva::f64_bits(out[i])) << at << " " << i;
      }
      // Single rows decode through the narrow table, whole blocks through the wide one.
      for (uint32_t row : {0u, 64u, 200u, 255u, 256u, 699u}) {
        double one = 42.0;
        grid_read_rows(&reader, row, 1, &one);
        ASSERT_EQ(kelva::f64_bits(one), kelva::f64_bits(out[row])) << at << " " << row;
      }
    }
  }
}

namespace {

// Indices whose differences of the given order are small and random: summed up that many
// times (wrapping), so that the encoder takes that order.
std::vector<int64_t> indices_of_order(unsigned order, size_t n, uint64_t seed) {
  Noise r(seed);
  std::vector<uint64_t> u(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = r.next();
    // Mostly small steps, now and then a wide one (extra bits of every length).
    u[i] = x < 0.97 ? static_cast<uint64_t>(static_cast<int64_t>(x * 13) - 6)
                    : static_cast<uint64_t>(r.next() * 0x1p62);
  }
  for (unsigned k = 0; k < order; ++k) {
    for (size_t i = 1; i < n; ++i) u[i] += u[i - 1];
  }
  return std::vector<int64_t>(u.begin(), u.end());
}

}  // namespace

// Seek points: a frame read from any row to any row, starting at the seek point before it,
// gives the indices that decoding it from its start gives, for blocks of every difference
// order, scale and a short last frame.
TEST(Grid, CodedSeekPointsDecodeAsFromTheStart) {
  for (unsigned order = 0; order <= GRID_CODED_MAX_ORDER; ++order) {
    for (size_t n : {size_t{700}, size_t{4096}}) {
      const std::vector<int64_t> q = indices_of_order(order, n, 5 + order);
      std::vector<uint8_t> out(16 * n + 4096);
      const size_t len =
          grid_coded_encode(q.data(), n, 256, GRID_CODED_MAX_ORDER, out.data(), out.size());
      ASSERT_NE(len, 0u);
      grid_coded_section section;
      ASSERT_TRUE(grid_coded_read_section(out.data(), out.data() + len, &section));
      ASSERT_EQ(section.order, order);
      grid_coded_table_space space;
      grid_coded_table table;
      grid_coded_table_build(&section, space.entry, nullptr, &table);
      const size_t seek_size = grid_coded_seek_size(order);
      EXPECT_EQ(seek_size, 3 * (16 + 8 * order));
      const uint8_t* p = section.frames;
      for (size_t row = 0; row < n; row += 256) {
        const size_t k = n - row < 256 ? n - row : 256;
        grid_coded_frame f;
        ASSERT_TRUE(grid_coded_read_frame(p, out.data() + len, &f));
        p = f.next;
        int64_t whole[256];
        grid_coded_indices(&table, &f, k, whole);
        for (size_t i = 0; i < k; ++i) ASSERT_EQ(whole[i], q[row + i]) << order << " " << row + i;
        std::vector<uint64_t> seeks(seek_size / sizeof(uint64_t), 0xDEADBEEFu);
        grid_coded_seek_build(&table, &f, k, seeks.data());
        for (size_t from = 0; from < k; ++from) {
          const size_t next_point = (from / 64 + 1) * 64;
          for (size_t to : {from + 1, from + 2, from + 63, next_point, next_point + 1, k}) {
            if (to > k) continue;
            int64_t got[256];
            grid_coded_indices_from(&table, &f, seeks.data(), from, to, got);
            for (size_t i = from; i < to; ++i) {
              ASSERT_EQ(got[i - from], whole[i])
                  << "order " << order << " rows " << from << "-" << to << " row " << row + i;
            }
          }
        }
      }
    }
  }
}

// Banded frames of every order, width code and group width (0 to 56 side by side in a
// frame, short last groups and frames), fields plain or zigzagged, decode as the grammar
// says: whole, by range, and through a reader keeping its seek points, from each of them;
// by the vector kernel where there is one and by the portable decoder.
TEST(Grid, BandedFramesDecodeAsWritten) {
  const std::vector<std::vector<unsigned>> patterns = {
      {0},
      {GRID_MAX_WIDTH},
      {3, 3, 4, 2, 2, 9, 0, 1},
      {0, 56, 1, 55, 8, 9, 7, 16, 17, 31, 33, 24, 25}};
  const size_t firsts[] = {0, 1, 63, 64, 65, 66, 67, 127, 128, 131, 191, 192, 195, 255, 323, 999};
  for (int vector = 0; vector < 2; ++vector) {
    grid_packed_use_vector(vector == 1);
    for (unsigned order = 0; order <= 3; ++order) {
      for (size_t pattern = 0; pattern < patterns.size(); ++pattern) {
        for (unsigned rice = 0; rice <= 3; ++rice) {
          for (size_t n : {size_t{4096}, size_t{1000}, size_t{3}, size_t{300}}) {
            SCOPED_TRACE("order " + std::to_string(order) + " pattern " + std::to_string(pattern) +
                         " rice " + std::to_string(rice) + " n " + std::to_string(n));
            HandLayout layout;
            layout.banded = true;
            layout.group_widths = patterns[pattern];
            layout.rice = rice;
            layout.zigzag = (order + pattern + rice) % 2 == 1;
            layout.seed_bits = n == 1000 ? 63 : 40;  // seeds of 9 and 10 varint bytes
            std::vector<HandFrame> frames;
            const std::vector<uint8_t> p =
                hand_payload(n, {0}, {order}, pattern * 16 + rice * 4 + order, &frames, layout);
            const std::vector<double> want = hand_values(frames);
            ASSERT_EQ(want.size(), n);
            EXPECT_TRUE(grid_is_banded(p.data(), p.size()));
            EXPECT_EQ(grid_check(p.data(), p.size(), n), KELVA_OK);
            std::vector<double> got(n + 1, 42.0);
            ASSERT_EQ(grid_decode(p.data(), p.size(), got.data(), n), KELVA_OK);
            EXPECT_EQ(got[n], 42.0);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
            grid_row_reader r;
            ASSERT_EQ(grid_row_reader_open(p.data(), p.size(), static_cast<uint32_t>(n), &r),
                      KELVA_OK);
            std::vector<uint64_t> seeks(grid_row_reader_seek_size(&r) / sizeof(uint64_t));
            ASSERT_FALSE(seeks.empty());
            grid_row_reader_keep_seeks(&r, seeks.data());
            // Seek points built by a first read of a few rows, or recorded by one of all.
            if (rice % 2 == 0) grid_read_rows(&r, 0, static_cast<uint32_t>(n), got.data());
            for (size_t first : firsts) {
              if (first >= n) continue;
              for (size_t count : {size_t{1}, size_t{70}}) {
                const size_t c = std::min(count, n - first);
                std::fill(got.begin(), got.end(), 42.0);
                grid_read_rows(&r, static_cast<uint32_t>(first), static_cast<uint32_t>(c),
                               got.data());
                EXPECT_EQ(got[c], 42.0);
                for (size_t i = 0; i < c; ++i) ASSERT_EQ(got[i], want[first + i]) << first + i;
                std::fill(got.begin(), got.end(), 42.0);
                ASSERT_EQ(grid_decode_range(p.data(), p.size(), n, first, c, got.data()), KELVA_OK);
                for (size_t i = 0; i < c; ++i) ASSERT_EQ(got[i], want[first + i]) << first + i;
              }
            }
          }
        }
      }
    }
  }
  grid_packed_use_vector(true);
}

// Banded payloads whose bytes lie (a frame length that is not what its widths and head
// take, widths past the largest, a cut anywhere, both frame flags, any byte of a frame
// changed) are refused by checking, or decode to some values, alike for every way of
// reading them and never outside the payload.
TEST(Grid, HostileBandedPayloadsStayInBounds) {
  HandLayout layout;
  layout.banded = true;
  layout.group_widths = {5, 6, 4, 9};
  layout.rice = 1;
  std::vector<HandFrame> frames;
  const std::vector<uint8_t> good = hand_payload(600, {0}, {0}, 5, &frames, layout);
  std::vector<double> out(600);
  ASSERT_EQ(grid_check(good.data(), good.size(), 600), KELVA_OK);
  for (size_t cut = 1; cut < good.size(); ++cut) {
    const std::vector<uint8_t> part(good.begin(), good.begin() + cut);
    EXPECT_EQ(grid_check(part.data(), part.size(), 600), KELVA_ERR_FORMAT) << cut;
    EXPECT_EQ(grid_decode(part.data(), part.size(), out.data(), 600), KELVA_ERR_FORMAT) << cut;
  }
  // The first frame: length, head (order 0: no seeds), ref, then the width code.
  uint64_t length = 0;
  const uint8_t* const frame = good.data() + GRID_HDR_SIZE;
  const uint8_t* const head = kelva::varint_get_u64(frame, good.data() + good.size(), &length);
  ASSERT_NE(head, nullptr);
  uint64_t ref = 0;
  const uint8_t* const widths = kelva::varint_get_u64(head + 1, head + length, &ref);
  ASSERT_NE(widths, nullptr);
  const size_t at_length = GRID_HDR_SIZE;
  const size_t at_head = static_cast<size_t>(head - good.data());
  const size_t at_widths = static_cast<size_t>(widths - good.data());
  ASSERT_EQ(head - frame, 2);  // a two-byte length
  struct Patch {
    const char* what;
    size_t offset;
    uint8_t mask;
    uint8_t value;
  } patches[] = {
      {"length one more", at_length, 0xFF, static_cast<uint8_t>(good[at_length] + 1)},
      {"length one less", at_length, 0xFF, static_cast<uint8_t>(good[at_length] - 1)},
      {"length past the payload", at_length + 1, 0xFF, 0x7F},
      {"head's low bit", at_head, 0x07, 0x01},
      {"head's third bit", at_head, 0x07, 0x04},
      {"first width 57", at_widths, 0x3F, 57},
      {"first width wider", at_widths, 0x3F, 6},
      {"both frame flags", 48, 0xC0, 0xC0},
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bad = good;
    bad[p.offset] = static_cast<uint8_t>((bad[p.offset] & ~p.mask) | p.value);
    EXPECT_EQ(grid_check(bad.data(), bad.size(), 600), KELVA_ERR_FORMAT) << p.what;
    EXPECT_EQ(grid_decode(bad.data(), bad.size(), out.data(), 600), KELVA_ERR_FORMAT) << p.what;
  }
  // A broken frame past the rows asked for fails decoding as it fails checking.
  {
    std::vector<uint8_t> bad = good;
    const uint8_t* at = bad.data() + GRID_HDR_SIZE;
    for (int f = 0; f < 2; ++f) {
      uint64_t skip = 0;
      at = kelva::varint_get_u64(at, bad.data() + bad.size(), &skip);
      ASSERT_NE(at, nullptr);
      at += skip;
    }
    uint64_t third = 0;
    const uint8_t* const head3 = kelva::varint_get_u64(at, bad.data() + bad.size(), &third);
    ASSERT_NE(head3, nullptr);
    uint64_t ref3 = 0;  // order 0: the head, then ref
    const uint8_t* const widths3 = kelva::varint_get_u64(head3 + 1, head3 + third, &ref3);
    ASSERT_NE(widths3, nullptr);
    const size_t at_width3 = static_cast<size_t>(widths3 - bad.data());
    bad[at_width3] = static_cast<uint8_t>((bad[at_width3] & ~0x3Fu) | 57u);
    EXPECT_EQ(grid_check(bad.data(), bad.size(), 600), KELVA_ERR_FORMAT);
    EXPECT_EQ(grid_check(bad.data(), bad.size(), 200), KELVA_ERR_FORMAT);
    EXPECT_EQ(grid_decode(bad.data(), bad.size(), out.data(), 200), KELVA_ERR_FORMAT);
  }
  // Any value of any byte of the first frame: checking, the row reader and decoding agree,
  // and whatever passes decodes the same through each of them.
  const size_t frame_end = at_head + static_cast<size_t>(length);
  for (size_t at = GRID_HDR_SIZE; at < frame_end; at += 3) {
    for (unsigned value : {0x00u, 0x01u, 0x3Fu, 0x80u, 0xFFu}) {
      std::vector<uint8_t> bad = good;
      bad[at] = static_cast<uint8_t>(value);
      const kelva_status_t checked = grid_check(bad.data(), bad.size(), 600);
      std::vector<double> all(600);
      ASSERT_EQ(grid_decode(bad.data(), bad.size(), all.data(), 600), checked) << at;
      grid_row_reader r;
      ASSERT_EQ(grid_row_reader_open(bad.data(), bad.size(), 600, &r), checked) << at;
      if (checked != KELVA_OK) continue;
      std::vector<uint64_t> seeks(grid_row_reader_seek_size(&r) / sizeof(uint64_t));
      grid_row_reader_keep_seeks(&r, seeks.data());
      for (uint32_t first : {0u, 70u, 130u, 200u, 599u}) {
        double one = 42.0;
        grid_read_rows(&r, first, 1, &one);
        ASSERT_EQ(kelva::f64_bits(one), kelva::f64_bits(all[first])) << at << " row " << first;
      }
    }
  }
}

namespace {

// The heads of the frames of a banded payload of n rows.
std::vector<uint8_t> banded_heads(const std::vector<uint8_t>& p, size_t n) {
  const uint8_t mode = p[48] & 3u;
  const uint8_t* at =
      p.data() + (mode == GRID_MODE_STEP ? GRID_HDR_SIZE : GRID_CODED_EXACT_HDR_SIZE);
  const uint8_t* const end = p.data() + p.size();
  const size_t rows = kelva::load_u16_le(p.data() + 50);
  std::vector<uint8_t> heads;
  for (size_t row = 0; row < n && at < end; row += rows) {
    uint64_t length = 0;
    at = kelva::varint_get_u64(at, end, &length);
    if (at == nullptr) break;
    heads.push_back(*at);
    at += length;
  }
  return heads;
}

}  // namespace

// The writer zigzags a banded frame's fields around their centre where its differences
// spread around it (spikes up and down, a walk's steps with jumps both ways), and
// keeps them above the smallest where they lie on one side of it (a counter's bursts);
// either way the values come back as written, by the vector kernel and the portable
// decoder, whole and through a reader keeping seek points. With the zigzag bit set by hand,
// a payload means the differences around ref.
TEST(Grid, BandedFieldsZigzagAroundTheirCentre) {
  struct Case {
    const char* name;
    std::function<double(size_t, Noise&, double)> value;  // row, noise, the value before
    bool exact;
    bool zigzag;  // every frame's fields zigzagged, or none
  } cases[] = {
      {"noise with spikes both ways",
       [](size_t i, Noise& r, double) {
         const double spike = i % 90 == 5 ? 50.0 : i % 90 == 50 ? -50.0 : 0.0;
         return 20.0 + r.next() * 0.05 + spike;
       },
       false, true},
      {"walk of two decimals with jumps both ways",
       [](size_t i, Noise& r, double before) {
         const double jump = i % 60 == 1 ? 5.0 : i % 60 == 31 ? -5.0 : 0.0;
         return std::round((before + (r.next() - 0.5) * 0.06 + jump) * 100.0) / 100.0;
       },
       true, true},
      {"counter with bursts",
       [](size_t i, Noise& r, double before) {
         return before + std::floor(r.next() * 4.0) + (i % 50 == 7 ? 1000.0 : 0.0);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Noise r(11);
    std::vector<double> v(4096);
    for (size_t i = 0; i < v.size(); ++i) v[i] = c.value(i, r, i == 0 ? 100.0 : v[i - 1]);
    const std::vector<uint8_t> p = encode(v, c.exact ? 0.0 : 0.001, c.exact, GRID_FRAMES_BANDED);
    ASSERT_FALSE(p.empty());
    const std::vector<uint8_t> heads = banded_heads(p, v.size());
    ASSERT_EQ(heads.size(), 16u);
    for (uint8_t head : heads) EXPECT_EQ((head & 0x08) != 0, c.zigzag) << int{head};
    for (int vector = 0; vector < 2; ++vector) {
      grid_packed_use_vector(vector == 1);
      std::vector<double> back(v.size());
      ASSERT_EQ(grid_decode(p.data(), p.size(), back.data(), v.size()), KELVA_OK);
      grid_row_reader reader;
      ASSERT_EQ(grid_row_reader_open(p.data(), p.size(), 4096, &reader), KELVA_OK);
      std::vector<uint64_t> seeks(grid_row_reader_seek_size(&reader) / sizeof(uint64_t));
      grid_row_reader_keep_seeks(&reader, seeks.data());
      std::vector<double> read(v.size());
      grid_read_rows(&reader, 0, 4096, read.data());
      grid_read_rows(&reader, 700, 100, read.data() + 700);  // from a seek point
      for (size_t i = 0; i < v.size(); ++i) {
        if (c.exact) {
          ASSERT_EQ(kelva::f64_bits(back[i]), kelva::f64_bits(v[i])) << i;
        } else {
          ASSERT_LE(std::fabs(back[i] - v[i]), 0.001) << i;
        }
        ASSERT_EQ(kelva::f64_bits(read[i]), kelva::f64_bits(back[i])) << i;
      }
    }
    grid_packed_use_vector(true);
  }
  // A hand-built payload, then the same bytes with the bit set on every frame's head.
  HandLayout layout;
  layout.banded = true;
  layout.group_widths = {5, 0, 13, 30};
  layout.rice = 2;
  for (unsigned order = 0; order <= 3; ++order) {
    std::vector<HandFrame> frames;
    std::vector<uint8_t> p = hand_payload(1000, {0}, {order}, 3 + order, &frames, layout);
    const std::vector<uint8_t> before = banded_heads(p, 1000);
    // Set the bit on every head in place: frame lengths and layout unchanged.
    const uint8_t* at = p.data() + GRID_HDR_SIZE;
    for (HandFrame& h : frames) {
      uint64_t length = 0;
      at = kelva::varint_get_u64(at, p.data() + p.size(), &length);
      ASSERT_NE(at, nullptr);
      p[static_cast<size_t>(at - p.data())] |= 0x08;
      at += length;
      h.zigzag = true;
    }
    ASSERT_EQ(banded_heads(p, 1000).size(), before.size());
    const std::vector<double> want = hand_values(frames);
    ASSERT_EQ(grid_check(p.data(), p.size(), 1000), KELVA_OK);
    for (int vector = 0; vector < 2; ++vector) {
      grid_packed_use_vector(vector == 1);
      std::vector<double> got(1000);
      ASSERT_EQ(grid_decode(p.data(), p.size(), got.data(), 1000), KELVA_OK);
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << order << " " << i;
    }
    grid_packed_use_vector(true);
  }
}

// A row range's count, sum and extremes, reduced frame by frame, are those of its decoded
// rows (the sum up to the order of additions), for both frame layouts and ranges inside a
// frame, across frame edges and over the whole block.
TEST(Grid, SummarisesRowRangesInPlace) {
  for (const Shape& s : shapes()) {
    for (grid_frames frames : {GRID_FRAMES_PACKED, GRID_FRAMES_CODED, GRID_FRAMES_BANDED}) {
      const std::vector<double> v = make(s, 4096);
      const std::vector<uint8_t> p = encode(v, 1e-3, false, frames);
      ASSERT_FALSE(p.empty()) << s.name;
      grid_row_reader r;
      ASSERT_EQ(grid_row_reader_open(p.data(), p.size(), 4096, &r), KELVA_OK);
      std::vector<double> rows(4096);
      grid_read_rows(&r, 0, 4096, rows.data());
      const uint32_t ranges[][2] = {{0, 1}, {5, 100}, {250, 10}, {255, 514}, {0, 4096}, {4095, 1}};
      for (const auto& range : ranges) {
        row_summary got;
        grid_summarise_rows(&r, range[0], range[1], &got);
        double sum = 0, mn = rows[range[0]], mx = rows[range[0]], scale = 0;
        for (uint32_t i = range[0]; i < range[0] + range[1]; ++i) {
          sum += rows[i];
          mn = std::fmin(mn, rows[i]);
          mx = std::fmax(mx, rows[i]);
          scale += std::fabs(rows[i]);
        }
        SCOPED_TRACE(std::string(s.name) + " from " + std::to_string(range[0]));
        EXPECT_EQ(got.count, range[1]);
        EXPECT_EQ(got.min, mn);
        EXPECT_EQ(got.max, mx);
        EXPECT_LE(std::fabs(got.sum - sum), 1e-12 * scale);
      }
    }
  }
}
