#include "core/codecs/dod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint8_t kCanary = 0xA5;

// Output buffer with guard bytes behind the capacity handed to the encoder.
struct Guarded {
  explicit Guarded(size_t cap) : bytes(cap + 32, kCanary), capacity(cap) {}
  uint8_t* data() { return bytes.data(); }
  bool guard_intact() const {
    for (size_t i = capacity; i < bytes.size(); ++i) {
      if (bytes[i] != kCanary) return false;
    }
    return true;
  }
  std::vector<uint8_t> bytes;
  size_t capacity;
};

struct Encoded {
  std::vector<uint8_t> stream;
  std::vector<dod_seek_entry> index;
};

Encoded encode(const std::vector<int64_t>& ts) {
  Encoded e;
  e.stream.resize(dod_max_stream_size(ts.size()) + 1);
  size_t len = 0;
  dod_seek_entry index[DOD_MAX_SEEK_ENTRIES];
  uint16_t count = 0;
  EXPECT_EQ(dod_encode_indexed(ts.data(), ts.size(), e.stream.data(), e.stream.size(), &len, index,
                               &count),
            KELVA_OK);
  e.stream.resize(len);
  e.index.assign(index, index + count);
  return e;
}

std::vector<int64_t> constant_step(size_t n, int64_t t0, int64_t step) {
  std::vector<int64_t> ts(n);
  for (size_t i = 0; i < n; ++i) ts[i] = t0 + static_cast<int64_t>(i) * step;
  return ts;
}

TEST(Dod, ConstantStepStreamAndIndexAreByteExact) {
  const int64_t t0 = 1'700'000'000'000'000'000;
  const auto ts = constant_step(4096, t0, 1'000'000);
  const Encoded e = encode(ts);

  ASSERT_EQ(e.stream.size(), 8u + 3u + 4094u);
  uint8_t first[8];
  for (int i = 0; i < 8; ++i) first[i] = static_cast<uint8_t>(static_cast<uint64_t>(t0) >> (8 * i));
  EXPECT_EQ(std::memcmp(e.stream.data(), first, 8), 0);
  // zigzag(1 000 000) = 2 000 000 = 0x1E8480.
  EXPECT_EQ(e.stream[8], 0x80);
  EXPECT_EQ(e.stream[9], 0x89);
  EXPECT_EQ(e.stream[10], 0x7A);
  for (size_t i = 11; i < e.stream.size(); ++i) ASSERT_EQ(e.stream[i], 0x00) << i;

  ASSERT_EQ(e.index.size(), 16u);
  for (uint32_t k = 0; k < 16; ++k) {
    const uint32_t row = 256 * k;
    EXPECT_EQ(e.index[k].row, row);
    EXPECT_EQ(e.index[k].ts, ts[row]);
    // Row r >= 2 has its one-byte varint at 8 + 3 + (r - 2).
    EXPECT_EQ(e.index[k].offset, row == 0 ? 0u : row + 9);
  }

  // The plain form writes the same bytes.
  std::vector<uint8_t> plain(e.stream.size());
  size_t len = 0;
  ASSERT_EQ(dod_encode(ts.data(), ts.size(), plain.data(), plain.size(), &len), KELVA_OK);
  EXPECT_EQ(len, e.stream.size());
  EXPECT_EQ(plain, e.stream);
}

TEST(Dod, ZeroAndOneTimestamp) {
  uint8_t out[16];
  size_t len = 99;
  dod_seek_entry index[DOD_MAX_SEEK_ENTRIES];
  uint16_t count = 99;
  ASSERT_EQ(dod_encode_indexed(nullptr, 0, out, sizeof out, &len, index, &count), KELVA_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(count, 0u);
  int64_t decoded = 7;
  EXPECT_EQ(dod_decode(out, 0, 0, &decoded), KELVA_OK);
  EXPECT_EQ(decoded, 7);

  const int64_t one = -42;
  ASSERT_EQ(dod_encode_indexed(&one, 1, out, 8, &len, index, &count), KELVA_OK);
  EXPECT_EQ(len, 8u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(index[0].ts, -42);
  EXPECT_EQ(index[0].row, 0u);
  EXPECT_EQ(index[0].offset, 0u);
  ASSERT_EQ(dod_decode(out, 8, 1, &decoded), KELVA_OK);
  EXPECT_EQ(decoded, -42);
  ASSERT_EQ(dod_decode_range(out, 8, 1, index, 1, 0, 0, &decoded), KELVA_OK);
  EXPECT_EQ(decoded, -42);
}

TEST(Dod, EncoderParamsAndCapacity) {
  const int64_t ts[3] = {10, 20, 35};
  uint8_t out[32];
  size_t len = 0;
  dod_seek_entry index[DOD_MAX_SEEK_ENTRIES];
  uint16_t count = 0;
  EXPECT_EQ(dod_encode_indexed(ts, 3, nullptr, 32, &len, index, &count), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_encode_indexed(ts, 3, out, 32, nullptr, index, &count), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_encode_indexed(ts, 3, out, 32, &len, nullptr, &count), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_encode_indexed(ts, 3, out, 32, &len, index, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_encode_indexed(nullptr, 3, out, 32, &len, index, &count), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_encode(ts, 3, nullptr, 32, &len), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_encode(ts, 3, out, 32, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_encode(nullptr, 3, out, 32, &len), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_encode(ts, 1, out, 7, &len), KELVA_ERR_MEMORY);

  // Large varints near the end of the buffer: every capacity below the stream's length
  // fails without touching the out-parameters or the bytes past the capacity.
  const std::vector<int64_t> wide = {kMin, kMax, kMin, 0, kMax, kMax, -1, 1};
  const Encoded full = encode(wide);
  for (size_t capacity = 0; capacity <= full.stream.size(); ++capacity) {
    Guarded buffer(capacity);
    size_t got_len = 12345;
    uint16_t got_count = 777;
    const kelva_status_t status = dod_encode_indexed(wide.data(), wide.size(), buffer.data(),
                                                     capacity, &got_len, index, &got_count);
    EXPECT_TRUE(buffer.guard_intact()) << capacity;
    if (capacity < full.stream.size()) {
      EXPECT_EQ(status, KELVA_ERR_MEMORY) << capacity;
      EXPECT_EQ(got_len, 12345u);
      EXPECT_EQ(got_count, 777u);
    } else {
      ASSERT_EQ(status, KELVA_OK);
      EXPECT_EQ(got_len, full.stream.size());
      EXPECT_EQ(std::memcmp(buffer.data(), full.stream.data(), got_len), 0);
    }
  }
}

TEST(Dod, ConstantStepNeedsExactCapacity) {
  const auto ts = constant_step(4096, 0, 1'000'000);
  const size_t needed = 8 + 3 + 4094;
  size_t len = 0;
  Guarded exact(needed);
  EXPECT_EQ(dod_encode(ts.data(), ts.size(), exact.data(), needed, &len), KELVA_OK);
  EXPECT_EQ(len, needed);
  EXPECT_TRUE(exact.guard_intact());
  Guarded short_by_one(needed - 1);
  len = 5;
  EXPECT_EQ(dod_encode(ts.data(), ts.size(), short_by_one.data(), needed - 1, &len),
            KELVA_ERR_MEMORY);
  EXPECT_EQ(len, 5u);
  EXPECT_TRUE(short_by_one.guard_intact());
}

// Timestamp shapes for the round trip, each with its own generator.
std::vector<int64_t> make_series(int shape, size_t n, std::mt19937_64& rng) {
  std::vector<int64_t> ts(n);
  int64_t t = static_cast<int64_t>(rng());
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case 0:  // arbitrary 64-bit values
        ts[i] = static_cast<int64_t>(rng());
        break;
      case 1:  // only the extremes and their neighbours
        ts[i] = std::array<int64_t, 6>{kMin, kMax, kMin + 1, kMax - 1, 0, -1}[rng() % 6];
        break;
      case 2:  // descending with jitter
        t = static_cast<int64_t>(static_cast<uint64_t>(t) - 1000 - rng() % 50);
        ts[i] = t;
        break;
      case 3:  // runs of equal neighbours
        if (rng() % 8 == 0) t = static_cast<int64_t>(static_cast<uint64_t>(t) + rng() % 1000);
        ts[i] = t;
        break;
      case 4:  // nanosecond clock with jitter and rare huge gaps
        t = static_cast<int64_t>(static_cast<uint64_t>(t) + 1'000'000 + rng() % 3 -
                                 (rng() % 100 == 0 ? (uint64_t{1} << 62) : 0));
        ts[i] = t;
        break;
      default:  // a regular clock interrupted by single outliers
        t = static_cast<int64_t>(static_cast<uint64_t>(t) + 10);
        ts[i] = rng() % 200 == 0 ? static_cast<int64_t>(rng()) : t;
        break;
    }
  }
  return ts;
}

TEST(Dod, RoundTripsEveryShapeBitForBit) {
  std::mt19937_64 rng(20261218);
  const size_t sizes[] = {1, 2, 3, 255, 256, 257, 600, 4096, 9000};
  for (int shape = 0; shape < 6; ++shape) {
    for (size_t n : sizes) {
      const auto ts = make_series(shape, n, rng);
      const Encoded e = encode(ts);
      ASSERT_LE(e.stream.size(), dod_max_stream_size(n));

      // Index: row 0 and every 256th row, capped at 32 entries.
      const size_t expect_entries = std::min<size_t>((n - 1) / 256 + 1, DOD_MAX_SEEK_ENTRIES);
      ASSERT_EQ(e.index.size(), expect_entries);
      for (size_t k = 0; k < e.index.size(); ++k) {
        EXPECT_EQ(e.index[k].row, 256 * k);
        EXPECT_EQ(e.index[k].ts, ts[256 * k]);
      }

      std::vector<int64_t> decoded(n, 0);
      ASSERT_EQ(dod_decode(e.stream.data(), e.stream.size(), n, decoded.data()), KELVA_OK);
      ASSERT_EQ(decoded, ts) << "shape " << shape << " n " << n;

      for (int trial = 0; trial < 20; ++trial) {
        uint32_t a = static_cast<uint32_t>(rng() % n);
        uint32_t b = static_cast<uint32_t>(rng() % n);
        if (a > b) std::swap(a, b);
        std::vector<int64_t> part(b - a + 1, 0);
        ASSERT_EQ(dod_decode_range(e.stream.data(), e.stream.size(), static_cast<uint32_t>(n),
                                   e.index.data(), static_cast<uint16_t>(e.index.size()), a, b,
                                   part.data()),
                  KELVA_OK);
        ASSERT_TRUE(std::equal(part.begin(), part.end(), ts.begin() + a))
            << "shape " << shape << " rows " << a << ".." << b;
      }
    }
  }
}

TEST(Dod, DecodeRangeAroundEntryRows) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> ts(600);
  int64_t t = 1000;
  for (auto& v : ts) v = t += 1 + static_cast<int64_t>(rng() % 5000);
  const Encoded e = encode(ts);
  ASSERT_EQ(e.index.size(), 3u);
  const uint32_t ranges[][2] = {{250, 270}, {256, 260}, {257, 300}, {520, 599},
                                {0, 0},     {256, 256}, {599, 599}, {0, 599}};
  for (const auto& r : ranges) {
    std::vector<int64_t> part(r[1] - r[0] + 1, 0);
    // With and without the index the values are those of the whole decode.
    for (uint16_t entries : {static_cast<uint16_t>(e.index.size()), uint16_t{0}}) {
      ASSERT_EQ(dod_decode_range(e.stream.data(), e.stream.size(), 600, e.index.data(), entries,
                                 r[0], r[1], part.data()),
                KELVA_OK);
      EXPECT_TRUE(std::equal(part.begin(), part.end(), ts.begin() + r[0])) << r[0] << ".." << r[1];
    }
  }
}

TEST(Dod, DecodeRangeRejectsBadArguments) {
  const auto ts = constant_step(10, 100, 7);
  const Encoded e = encode(ts);
  int64_t out[10];
  const uint8_t* s = e.stream.data();
  const size_t len = e.stream.size();
  const dod_seek_entry* ix = e.index.data();
  EXPECT_EQ(dod_decode_range(s, len, 0, ix, 1, 0, 0, out), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_decode_range(nullptr, len, 10, ix, 1, 0, 0, out), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_decode_range(s, len, 10, ix, 1, 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_decode_range(s, len, 10, ix, 1, 5, 4, out), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_decode_range(s, len, 10, ix, 1, 0, 10, out), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_decode_range(s, len, 10, nullptr, 1, 0, 3, out), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_decode_range(s, 7, 10, ix, 1, 0, 0, out), KELVA_ERR_FORMAT);
}

TEST(Dod, DecodeRejectsMissingPointersAndShortStreams) {
  const auto ts = constant_step(5, 0, 3);
  const Encoded e = encode(ts);
  int64_t out[5];
  EXPECT_EQ(dod_decode(nullptr, 13, 5, out), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_decode(e.stream.data(), e.stream.size(), 5, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_decode(e.stream.data(), 7, 1, out), KELVA_ERR_FORMAT);
  // A ten-byte varint decodes alike whether or not bytes follow it; a tenth byte that
  // continues is refused either way.
  for (uint8_t tenth : {uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0x81}}) {
    std::vector<uint8_t> wide(8, 0);
    for (int i = 0; i < 9; ++i) wide.push_back(0x80);
    wide.push_back(tenth);
    for (size_t padding : {size_t{0}, size_t{16}}) {
      std::vector<uint8_t> stream = wide;
      stream.resize(wide.size() + padding, 0);
      int64_t two[2] = {};
      const kelva_status_t status = dod_decode(stream.data(), stream.size(), 2, two);
      if (tenth & 0x80) {
        EXPECT_EQ(status, KELVA_ERR_FORMAT);
      } else {
        ASSERT_EQ(status, KELVA_OK);
        EXPECT_EQ(two[1], int64_t{1} << 62);  // the value 2^63 unzigzags to 2^62
      }
    }
  }

  // Bytes after the last varint that is needed are ignored.
  std::vector<uint8_t> longer = e.stream;
  longer.push_back(0xFF);
  ASSERT_EQ(dod_decode(longer.data(), longer.size(), 5, out), KELVA_OK);
  EXPECT_TRUE(std::equal(out, out + 5, ts.begin()));
}

// Every cut of a valid stream is refused by both decoders, and a stored count larger than
// the stream can hold is refused before anything is written.
TEST(Dod, TruncatedStreamsAndLyingCounts) {
  const std::vector<int64_t> ts = {5, kMax, kMin, 17, 17, 18, -3, 1'000'000'000'000, 0};
  const Encoded e = encode(ts);
  std::vector<int64_t> out(ts.size());
  for (size_t cut = 0; cut < e.stream.size(); ++cut) {
    EXPECT_EQ(dod_decode(e.stream.data(), cut, ts.size(), out.data()), KELVA_ERR_FORMAT) << cut;
    if (cut >= 8) {
      EXPECT_EQ(
          dod_decode_range(e.stream.data(), cut, static_cast<uint32_t>(ts.size()), e.index.data(),
                           1, 0, static_cast<uint32_t>(ts.size() - 1), out.data()),
          KELVA_ERR_FORMAT)
          << cut;
    }
  }

  const auto steady = constant_step(4096, 0, 1);
  const Encoded small = encode(steady);
  std::vector<int64_t> sentinel(1u << 16, 0x5EED);
  EXPECT_EQ(dod_decode(small.stream.data(), small.stream.size(), 1u << 16, sentinel.data()),
            KELVA_ERR_FORMAT);
  EXPECT_EQ(sentinel[0], 0x5EED);
  EXPECT_EQ(dod_decode(small.stream.data(), small.stream.size(), UINT64_MAX, sentinel.data()),
            KELVA_ERR_FORMAT);
  EXPECT_EQ(
      dod_decode_range(small.stream.data(), small.stream.size(), UINT32_MAX, small.index.data(), 16,
                       UINT32_MAX - 2, UINT32_MAX - 1, sentinel.data()),
      KELVA_ERR_FORMAT);
  EXPECT_EQ(sentinel[0], 0x5EED);
}

// A seek entry whose offset or timestamp disagrees with the stream is refused rather than
// turned into wrong timestamps; entries that are out of order or past the rows are safe.
TEST(Dod, DecodeRangeDistrustsTheIndex) {
  const auto ts = constant_step(1000, 50, 10);
  const Encoded e = encode(ts);
  ASSERT_EQ(e.index.size(), 4u);
  std::vector<int64_t> out(1000);

  struct Case {
    const char* what;
    int entry;
    int64_t ts_delta;
    int64_t offset_delta;
  };
  const Case cases[] = {{"offset ahead", 2, 0, 1},
                        {"offset behind", 2, 0, -1},
                        {"timestamp off", 2, 1, 0},
                        {"offset past stream", 3, 0, 1 << 20}};
  for (const Case& c : cases) {
    std::vector<dod_seek_entry> bad = e.index;
    bad[c.entry].ts += c.ts_delta;
    bad[c.entry].offset = static_cast<uint32_t>(bad[c.entry].offset + c.offset_delta);
    const uint32_t first = bad[c.entry].row + 3;
    EXPECT_EQ(dod_decode_range(e.stream.data(), e.stream.size(), 1000, bad.data(), 4, first,
                               first + 10, out.data()),
              KELVA_ERR_FORMAT)
        << c.what;
  }

  // Descending rows or rows beyond the block stop the walk early or are never chosen; the
  // values still come out right.
  std::vector<dod_seek_entry> shuffled = {e.index[0], e.index[3], e.index[1], e.index[2]};
  ASSERT_EQ(dod_decode_range(e.stream.data(), e.stream.size(), 1000, shuffled.data(), 4, 600, 700,
                             out.data()),
            KELVA_OK);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 101, ts.begin() + 600));
  std::vector<dod_seek_entry> beyond = e.index;
  beyond.push_back({123, 5000, 7});
  ASSERT_EQ(dod_decode_range(e.stream.data(), e.stream.size(), 1000, beyond.data(), 5, 990, 999,
                             out.data()),
            KELVA_OK);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, ts.begin() + 990));
}

TEST(Dod, FindRangeTable) {
  const dod_seek_entry index[4] = {{1000, 0, 0}, {2000, 256, 0}, {3000, 512, 0}, {4000, 768, 0}};
  struct Case {
    int64_t t_start, t_end;
    uint32_t first, last;
  };
  // A t_start equal to an entry's timestamp starts one entry earlier, since rows before
  // that entry may share its timestamp.
  const Case cases[] = {
      {2000, 3000, 0, 767},   {2001, 3000, 256, 767}, {1500, 0, 0, 999},    {0, 2500, 0, 511},
      {5000, 6000, 768, 999}, {500, 700, 0, 999},     {0, 0, 0, 999},       {1000, 1000, 0, 255},
      {4000, 0, 512, 999},    {4001, 0, 768, 999},    {kMin, kMax, 0, 999}, {3500, 2500, 512, 511},
  };
  for (const Case& c : cases) {
    uint32_t first = 77, last = 77;
    ASSERT_EQ(dod_find_range(index, 4, 1000, c.t_start, c.t_end, &first, &last), KELVA_OK);
    EXPECT_EQ(first, c.first) << c.t_start << ", " << c.t_end;
    EXPECT_EQ(last, c.last) << c.t_start << ", " << c.t_end;
  }

  uint32_t first = 77, last = 77;
  ASSERT_EQ(dod_find_range(nullptr, 0, 0, 0, 0, &first, &last), KELVA_OK);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
  ASSERT_EQ(dod_find_range(nullptr, 0, 50, 10, 20, &first, &last), KELVA_OK);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 49u);
  EXPECT_EQ(dod_find_range(index, 4, 1000, 0, 0, nullptr, &last), KELVA_ERR_PARAM);
  EXPECT_EQ(dod_find_range(index, 4, 1000, 0, 0, &first, nullptr), KELVA_ERR_PARAM);

  // Equal timestamps across an entry row: rows 200 .. 300 all hold 5000.
  std::vector<int64_t> ties(1000);
  for (size_t i = 0; i < ties.size(); ++i)
    ties[i] = i < 200 ? 1 + int64_t(i) : i <= 300 ? 5000 : 5000 + int64_t(i);
  const Encoded tied = encode(ties);
  ASSERT_EQ(dod_find_range(tied.index.data(), 4, 1000, 5000, 5000, &first, &last), KELVA_OK);
  EXPECT_LE(first, 200u);
  EXPECT_GE(last, 300u);

  // A full index of 32 entries does not bound the rows after its final entry.
  const auto long_block = constant_step(10000, 1, 1);
  const Encoded full = encode(long_block);
  ASSERT_EQ(full.index.size(), 32u);
  ASSERT_EQ(dod_find_range(full.index.data(), 32, 10000, 9000, 9500, &first, &last), KELVA_OK);
  EXPECT_LE(first, 8999u);
  EXPECT_EQ(last, 9999u);

  // A hostile row near 2^32 neither wraps the end of the range nor leaves the block.
  const dod_seek_entry huge[2] = {{0, 0, 0}, {10, UINT32_MAX - 3, 0}};
  ASSERT_EQ(dod_find_range(huge, 2, 1000, 0, 20, &first, &last), KELVA_OK);
  EXPECT_EQ(last, 999u);
}

// The candidate range always covers the rows of an ascending block inside the window.
TEST(Dod, FindRangeCoversTheWindow) {
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t n = 1 + rng() % 4096;
    std::vector<int64_t> ts(n);
    // Steps of 0 to 2 give many ties, some of them across entry rows.
    int64_t t = 1 + static_cast<int64_t>(rng() % 1000);
    for (auto& v : ts) v = t += static_cast<int64_t>(rng() % 3 == 0 ? 1 : 0);
    const Encoded e = encode(ts);
    const int64_t a =
        rng() % 2 ? ts[rng() % n] : 1 + static_cast<int64_t>(rng() % (ts.back() + 10));
    const int64_t b = a + static_cast<int64_t>(rng() % 2000);
    uint32_t first = 0, last = 0;
    ASSERT_EQ(dod_find_range(e.index.data(), static_cast<uint16_t>(e.index.size()),
                             static_cast<uint32_t>(n), a, b, &first, &last),
              KELVA_OK);
    for (size_t i = 0; i < n; ++i) {
      if (ts[i] >= a && ts[i] <= b) {
        ASSERT_GE(i, first);
        ASSERT_LE(i, last);
      }
    }
  }
}

TEST(Dod, VarintReader) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t consumed;
    uint64_t value;
  };
  const Case cases[] = {
      {{0x00}, 1, 0},
      {{0x7F, 0xFF}, 1, 127},
      {{0x80, 0x01}, 2, 128},
      {{0x80, 0x89, 0x7A}, 3, 2'000'000},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 10, uint64_t{1} << 63},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 10, UINT64_MAX},
      // Bits 1 to 6 of a tenth byte carry nothing.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E}, 10, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, 0, 0},
      {{0x80, 0x80}, 0, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 0xDEAD;
    const size_t consumed = kelva_varint_read_u64(c.bytes.data(), c.bytes.size(), &value);
    EXPECT_EQ(consumed, c.consumed) << c.bytes.size();
    EXPECT_EQ(value, c.consumed != 0 ? c.value : 0xDEADu);
  }
  // The count of bytes available binds, not the bytes behind it.
  const uint8_t two[] = {0x80, 0x01};
  uint64_t value = 0;
  EXPECT_EQ(kelva_varint_read_u64(two, 1, &value), 0u);
}

TEST(Dod, SeekEntryRecordLayout) {
  const dod_seek_entry entry = {-2, 0x01020304u, 0xA0B0C0D0u};
  uint8_t bytes[DOD_SEEK_ENTRY_SIZE];
  dod_seek_entry_store(bytes, &entry);
  const uint8_t expect[DOD_SEEK_ENTRY_SIZE] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(std::memcmp(bytes, expect, sizeof bytes), 0);
  dod_seek_entry back = {};
  dod_seek_entry_load(bytes, &back);
  EXPECT_EQ(back.ts, entry.ts);
  EXPECT_EQ(back.row, entry.row);
  EXPECT_EQ(back.offset, entry.offset);
  EXPECT_EQ(dod_max_stream_size(0), 0u);
  EXPECT_EQ(dod_max_stream_size(1), 8u);
  EXPECT_EQ(dod_max_stream_size(4096), 8u + 10u * 4095u);
  EXPECT_EQ(dod_max_stream_size(UINT64_MAX), UINT64_MAX);
}

}  // namespace

// Wherever a chunk is reported evenly spaced, its decoded rows are exactly base + j * step;
// a chunk holding one uneven row, or the start of a block whose first step differs, is not.
TEST(Dod, ChunkStepHoldsExactlyWhereTheRowsAreEven) {
  std::mt19937_64 rng(3);
  int reported = 0;
  int refused = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 4096);
    std::vector<int64_t> ts(n);
    const int64_t step = trial % 3 == 0 ? 0 : static_cast<int64_t>(rng() % 5000) + 1;
    int64_t t = trial % 5 == 0 ? kMax - 3 * static_cast<int64_t>(n) * 5000 : -7000 + trial;
    for (uint32_t i = 0; i < n; ++i) {
      ts[i] = t;
      t += step;
      // Now and then one row lands late, or the step changes for good.
      if (rng() % 700 == 0) t += 1 + static_cast<int64_t>(rng() % 3);
      if (rng() % 2000 == 0) t += 1000;
    }
    const Encoded e = encode(ts);
    std::vector<int64_t> all(n);
    ASSERT_EQ(dod_decode(e.stream.data(), e.stream.size(), n, all.data()), KELVA_OK);
    const uint16_t kept = static_cast<uint16_t>(e.index.size());
    for (uint16_t k = 0; k < kept; ++k) {
      int64_t base = 0, per_row = 0;
      const uint32_t first = e.index[k].row;
      const uint32_t last = k + 1 < kept ? e.index[k + 1].row : n - 1;
      // Even: every row of the chunk repeats the step before it, and the entry row's own
      // varint (after row 0) takes one byte.
      bool even = true;
      const int64_t entering =
          first > 0 ? all[first] - all[first - 1] : (last > 0 ? all[1] - all[0] : 0);
      for (uint32_t r = first + 1; r <= last; ++r) even = even && all[r] - all[r - 1] == entering;
      if (first > 1) {
        const int64_t dd = entering - (all[first - 1] - all[first - 2]);
        even = even && dd >= -64 && dd <= 63;
      }
      const bool got = dod_chunk_step(e.stream.data(), e.stream.size(), n, ts[n - 1],
                                      e.index.data(), kept, k, &base, &per_row);
      SCOPED_TRACE(std::to_string(trial) + " chunk " + std::to_string(k));
      if (got) {
        ++reported;
        for (uint32_t r = first; r <= last; ++r) {
          ASSERT_EQ(base + static_cast<int64_t>(r - first) * per_row, all[r]) << r;
        }
      } else {
        ++refused;
      }
      // Rows that repeat the step before them are always recognised.
      if (even) {
        EXPECT_TRUE(got);
      }
    }
    int64_t base = 0, per_row = 0;
    EXPECT_FALSE(dod_chunk_step(e.stream.data(), e.stream.size(), n, ts[n - 1], e.index.data(),
                                kept, kept, &base, &per_row));
    EXPECT_FALSE(
        dod_chunk_step(e.stream.data(), 7, n, ts[n - 1], e.index.data(), kept, 0, &base, &per_row));
  }
  EXPECT_GT(reported, 0);
  EXPECT_GT(refused, 0);
}

// A chunk spanning more than int64 holds (rows from near the smallest time to near the
// largest, in steps of 7e16) gets its true step, not the wrapped span divided by its rows.
TEST(Dod, ChunkStepOfASpanBeyondInt64) {
  std::vector<int64_t> ts(257);
  ts[0] = -9000000000000000000LL;
  for (size_t i = 1; i < ts.size(); ++i) ts[i] = ts[i - 1] + 70000000000000000LL;
  const Encoded e = encode(ts);
  const uint16_t kept = static_cast<uint16_t>(e.index.size());
  int64_t base = 0, per_row = 0;
  ASSERT_TRUE(dod_chunk_step(e.stream.data(), e.stream.size(), static_cast<uint32_t>(ts.size()),
                             ts.back(), e.index.data(), kept, 0, &base, &per_row));
  EXPECT_EQ(base, ts[0]);
  EXPECT_EQ(per_row, 70000000000000000LL);
}
