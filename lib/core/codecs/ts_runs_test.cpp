#include "core/codecs/ts_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/codecs/dod.h"
#include "test_series.h"

namespace {

std::vector<int64_t> regular(size_t n, int64_t start, int64_t step) {
  std::vector<int64_t> ts(n);
  for (size_t i = 0; i < n; ++i) ts[i] = start + static_cast<int64_t>(i) * step;
  return ts;
}

size_t plain_size(const std::vector<int64_t>& ts) {
  std::vector<uint8_t> out(10 * ts.size() + 16);
  size_t len = 0;
  EXPECT_EQ(dod_encode(ts.data(), ts.size(), out.data(), out.size(), &len), KELVA_OK);
  return len;
}

}  // namespace

// Every kind of series round-trips exactly; runs of equal steps cost a marker and a length.
TEST(TsRuns, RoundTripsAndRunsAreShort) {
  kelva_test::Noise noise(5);
  std::vector<int64_t> gapped = regular(4096, 1'000'000'000, 1'000'000);
  for (size_t i = 2000; i < gapped.size(); ++i) gapped[i] += 5'000'000;  // one gap
  std::vector<int64_t> jitter(1000);
  int64_t t = 0;
  for (int64_t& x : jitter) x = t += 1000 + static_cast<int64_t>(noise.next() * 50);
  const int64_t big = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<int64_t> ts;
    size_t expected_size;  // 0: not checked
  } cases[] = {
      {"one", {42}, 8},
      {"two", {42, 43}, 9},
      {"regular 4096", regular(4096, 1'700'000'000'000'000'000, 1'000'000'000), 8 + 5 + 1 + 2},
      {"one gap", gapped, 0},
      {"jitter", jitter, 0},
      {"extremes", {big, -big - 1, 0, big, big, big}, 0},
      {"descending", regular(300, 0, -7), 8 + 1 + 1 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = ts_runs_size(c.ts.data(), c.ts.size());
    if (c.expected_size != 0) {
      EXPECT_EQ(size, c.expected_size);
    }
    std::vector<uint8_t> out(size + 1, 0xA5);
    size_t len = 0;
    ASSERT_EQ(ts_runs_encode(c.ts.data(), c.ts.size(), out.data(), size, &len), KELVA_OK);
    EXPECT_EQ(len, size);
    EXPECT_EQ(out[size], 0xA5);
    std::vector<int64_t> back(c.ts.size());
    ASSERT_EQ(ts_runs_decode(out.data(), len, back.size(), back.data()), KELVA_OK);
    EXPECT_EQ(back, c.ts);
    if (size > 0) {
      EXPECT_EQ(ts_runs_encode(c.ts.data(), c.ts.size(), out.data(), size - 1, &len),
                KELVA_ERR_MEMORY);
    }
  }
  // Irregular steps have no runs to collapse: the plain stream is as small.
  EXPECT_GE(ts_runs_size(jitter.data(), jitter.size()), plain_size(jitter));
  EXPECT_LT(ts_runs_size(gapped.data(), gapped.size()) * 100, plain_size(gapped));
}

TEST(TsRuns, MalformedStreamsAreRefused) {
  const std::vector<int64_t> ts = regular(1000, 5, 3);
  std::vector<uint8_t> good(ts_runs_size(ts.data(), ts.size()));
  size_t len = 0;
  ASSERT_EQ(ts_runs_encode(ts.data(), ts.size(), good.data(), good.size(), &len), KELVA_OK);
  std::vector<int64_t> out(1000);
  for (size_t cut = 0; cut < len; ++cut) {
    EXPECT_EQ(ts_runs_decode(good.data(), cut, 1000, out.data()), KELVA_ERR_FORMAT) << cut;
  }
  // More rows than the runs hold, a run longer than the rows owed, a run of zero rows.
  std::vector<int64_t> more(1001);
  EXPECT_EQ(ts_runs_decode(good.data(), len, 1001, more.data()), KELVA_ERR_FORMAT);
  EXPECT_EQ(ts_runs_decode(good.data(), len, 999, out.data()), KELVA_ERR_FORMAT);
  std::vector<uint8_t> zero_run = good;
  zero_run[len - 2] = 0x00;  // the run's length varint (998 takes two bytes)
  zero_run[len - 1] = 0x00;
  EXPECT_EQ(ts_runs_decode(zero_run.data(), len, 1000, out.data()), KELVA_ERR_FORMAT);
  EXPECT_EQ(ts_runs_decode(nullptr, 0, 1, out.data()), KELVA_ERR_PARAM);
  EXPECT_EQ(ts_runs_decode(nullptr, 0, 0, nullptr), KELVA_OK);
}

// The plain stream transcoded from the runs is byte for byte, entry for entry, the one the
// plain encoder writes for the same timestamps.
TEST(TsRuns, TranscodesToThePlainStreamExactly) {
  std::mt19937_64 rng(8);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = 1 + rng() % 4096;
    std::vector<int64_t> ts(n);
    int64_t t = static_cast<int64_t>(rng() % 1000000) - 500000;
    int64_t step = static_cast<int64_t>(rng() % 3000);
    for (size_t i = 0; i < n; ++i) {
      ts[i] = t;
      if (rng() % 300 == 0) step += static_cast<int64_t>(rng() % 7) - 3;
      t += step + (rng() % 900 == 0 ? 5 : 0);
    }
    std::vector<uint8_t> runs(ts_runs_size(ts.data(), n) + 8);
    size_t runs_len = 0;
    ASSERT_EQ(ts_runs_encode(ts.data(), n, runs.data(), runs.size(), &runs_len), KELVA_OK);
    std::vector<uint8_t> want(10 * n + 16), got(10 * n + 16);
    dod_seek_entry want_index[DOD_MAX_SEEK_ENTRIES], got_index[DOD_MAX_SEEK_ENTRIES];
    size_t want_len = 0, got_len = 0;
    uint16_t want_entries = 0, got_entries = 0;
    ASSERT_EQ(dod_encode_indexed(ts.data(), n, want.data(), want.size(), &want_len, want_index,
                                 &want_entries),
              KELVA_OK);
    ASSERT_EQ(ts_runs_to_dod(runs.data(), runs_len, n, got.data(), got.size(), &got_len, got_index,
                             &got_entries),
              KELVA_OK);
    ASSERT_EQ(got_len, want_len) << trial;
    ASSERT_EQ(std::memcmp(got.data(), want.data(), want_len), 0) << trial;
    ASSERT_EQ(got_entries, want_entries);
    for (uint16_t k = 0; k < want_entries; ++k) {
      EXPECT_EQ(got_index[k].ts, want_index[k].ts);
      EXPECT_EQ(got_index[k].row, want_index[k].row);
      EXPECT_EQ(got_index[k].offset, want_index[k].offset);
    }
    // Cut short, the runs are refused, never read past.
    if (runs_len > 9) {
      EXPECT_NE(ts_runs_to_dod(runs.data(), runs_len - 1 - rng() % (runs_len - 9), n, got.data(),
                               got.size(), &got_len, got_index, &got_entries),
                KELVA_OK);
    }
  }
}

// The index rebuilt from the runs has the plain encoder's entries; a chunk called evenly
// spaced gives every row of it by arithmetic, and every chunk the plain stream shows evenly
// spaced is called so; a range decode is the slice of the whole decode.
TEST(TsRuns, IndexAndRangesComeStraightFromTheRuns) {
  std::mt19937_64 rng(9);
  std::vector<int64_t> gapped = regular(4096, 1'000'000'000, 1'000'000);
  for (size_t i = 700; i < gapped.size(); ++i) gapped[i] += 3;  // a step change inside a chunk
  std::vector<int64_t> edge = regular(513, -40, 9);             // last chunk of one row
  // Rows 256 on move by one: the step changes on the entry row 256, ending chunk 0, and
  // back on row 257, in chunk 1; chunk 2 is row 512 alone.
  edge[256] += 1;
  for (size_t i = 257; i < edge.size(); ++i) edge[i] += 1;
  const int64_t big = std::numeric_limits<int64_t>::max();
  std::vector<std::vector<int64_t>> series = {
      {42},
      {42, 43},
      regular(4096, 1'700'000'000'000'000'000, 1'000'000'000),
      regular(300, 0, -7),
      gapped,
      edge,
      regular(600, -big, big / 600),  // steps near the top of the range
      {big, -big - 1, 0, big, big, big},
  };
  for (int trial = 0; trial < 100; ++trial) {
    const size_t n = 1 + rng() % 4096;
    std::vector<int64_t> ts(n);
    int64_t t = static_cast<int64_t>(rng() % 1000000) - 500000;
    int64_t step = static_cast<int64_t>(rng() % 3000);
    for (size_t i = 0; i < n; ++i) {
      ts[i] = t;
      if (rng() % 300 == 0) step += static_cast<int64_t>(rng() % 7) - 3;
      t += step + (rng() % 900 == 0 ? 5 : 0);
    }
    series.push_back(ts);
  }
  for (size_t s = 0; s < series.size(); ++s) {
    SCOPED_TRACE(s);
    const std::vector<int64_t>& ts = series[s];
    const size_t n = ts.size();
    std::vector<uint8_t> runs(ts_runs_size(ts.data(), n));
    size_t runs_len = 0;
    ASSERT_EQ(ts_runs_encode(ts.data(), n, runs.data(), runs.size(), &runs_len), KELVA_OK);
    std::vector<uint8_t> plain(10 * n + 16);
    size_t plain_len = 0;
    dod_seek_entry want[DOD_MAX_SEEK_ENTRIES], got[DOD_MAX_SEEK_ENTRIES];
    uint16_t want_entries = 0, got_entries = 0;
    ASSERT_EQ(dod_encode_indexed(ts.data(), n, plain.data(), plain.size(), &plain_len, want,
                                 &want_entries),
              KELVA_OK);
    uint32_t even = 0;
    int64_t steps[DOD_MAX_SEEK_ENTRIES];
    ASSERT_EQ(ts_runs_index(runs.data(), runs_len, n, got, &got_entries, &even, steps), KELVA_OK);
    ASSERT_EQ(got_entries, want_entries);
    const uint32_t expected_even[] = {1, 1, 0xFFFF, 0b11, 0xFFFF & ~uint32_t{1 << 2}, 0b100};
    if (s < std::size(expected_even)) {
      EXPECT_EQ(even, expected_even[s]);
    }
    for (uint16_t k = 0; k < got_entries; ++k) {
      EXPECT_EQ(got[k].ts, want[k].ts) << k;
      EXPECT_EQ(got[k].row, want[k].row) << k;
      const uint32_t end = k + 1 < got_entries ? got[k + 1].row : static_cast<uint32_t>(n - 1);
      int64_t first_ts = 0, plain_step = 0;
      const bool plain_even =
          dod_chunk_step(plain.data(), plain_len, static_cast<uint32_t>(n), ts.back(), want,
                         want_entries, k, &first_ts, &plain_step);
      if ((even >> k & 1) != 0) {
        for (uint32_t r = got[k].row; r <= end; ++r) {
          ASSERT_EQ(ts[r], got[k].ts + static_cast<int64_t>(r - got[k].row) * steps[k]) << r;
        }
      } else {
        EXPECT_FALSE(plain_even && plain_step > 0) << k;
      }
    }
    std::vector<int64_t> part(n);
    for (int i = 0; i < 20; ++i) {
      uint32_t a = static_cast<uint32_t>(rng() % n), b = static_cast<uint32_t>(rng() % n);
      if (a > b) std::swap(a, b);
      ASSERT_EQ(ts_runs_decode_range(runs.data(), runs_len, n, a, b, part.data()), KELVA_OK);
      ASSERT_TRUE(std::equal(ts.begin() + a, ts.begin() + b + 1, part.begin())) << a << ".." << b;
    }
    // Cut short, the run list is refused whole, never read past.
    for (size_t cut = 0; cut < runs_len; cut += 1 + runs_len / 16) {
      EXPECT_EQ(ts_runs_index(runs.data(), cut, n, got, &got_entries, &even, steps),
                n == 1 && cut >= 8 ? KELVA_OK : KELVA_ERR_FORMAT)
          << cut;
    }
  }
  uint16_t entries = 0;
  uint32_t even = 0;
  int64_t steps[DOD_MAX_SEEK_ENTRIES];
  dod_seek_entry index[DOD_MAX_SEEK_ENTRIES];
  int64_t out[4];
  const uint8_t stream[9] = {1, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(ts_runs_index(stream, 9, 0, index, &entries, &even, steps), KELVA_ERR_PARAM);
  EXPECT_EQ(ts_runs_decode_range(stream, 9, 2, 1, 0, out), KELVA_ERR_PARAM);
  EXPECT_EQ(ts_runs_decode_range(stream, 9, 2, 0, 2, out), KELVA_ERR_PARAM);
  ASSERT_EQ(ts_runs_decode_range(stream, 9, 2, 1, 1, out), KELVA_OK);
  EXPECT_EQ(out[0], 2);
}
