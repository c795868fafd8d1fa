/*
 * Pins the residual stream codec down from several sides: exact bytes and choice of form, round
 * trips through the whole-array decoder, the piecewise reader and the row cursor, and refusal of
 * short buffers and malformed streams. Most cases go through two helpers that expect KELVA_OK
 * themselves and leave comparing the data to the caller. Generated input comes from fixed seeds,
 * so a failing trial comes back on the next run. Guard values past the end of output buffers, 0xAA
 * for bytes and 77 for residuals, reveal writes beyond the stated size.
 */
#include "core/codecs/residuals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Ten bytes per residual cover the longest varint, and a lone zero costs at most three (00 00 01
// in form 0x20); the extra 16 hold the form byte and keep the capacity above the encoder's minimum
// of 2 for short input. EXPECT is used because gtest's ASSERT macros need a function returning
// void.
Bytes encode(const std::vector<int64_t>& r) {
  Bytes out(10 * r.size() + 16);
  size_t len = 0;
  EXPECT_EQ(residuals_encode_auto(r.data(), r.size(), out.data(), out.size(), &len), KELVA_OK);
  out.resize(len);
  return out;
}

std::vector<int64_t> decode_ok(const Bytes& s, size_t n) {
  std::vector<int64_t> out(n);
  EXPECT_EQ(residuals_decode(s.data(), s.size(), out.data(), n), KELVA_OK);
  return out;
}

TEST(Residuals, ByteExactStreams) {
  struct Case {
    std::vector<int64_t> residuals;
    Bytes stream;
  };
  // Worked bytes: 300 is 0x012C, stored low byte first as 2C 01. 40000 zigzags to 80000, whose
  // 7-bit groups 0, 113 and 4 become 80 F1 04, and -1 zigzags to 1. The run of 1000 is 7 * 128 +
  // 104, hence E8 07.
  const Case cases[] = {
      {{0, 0, 0, 5, -3}, {0x10, 0x00, 0x03, 0x05, 0xFD}},
      {{300, 0}, {0x20, 0x2C, 0x01, 0x00, 0x00, 0x01}},
      {{40000, -1}, {0x00, 0x80, 0xF1, 0x04, 0x01}},
      {std::vector<int64_t>(1000, 0), {0x10, 0x00, 0xE8, 0x07}},
      {{7, 0, 0, -7}, {0x10, 0x07, 0x00, 0x02, 0xF9}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(encode(tc.residuals), tc.stream);
    EXPECT_EQ(decode_ok(tc.stream, tc.residuals.size()), tc.residuals);
  }
}

TEST(Residuals, FormFollowsTheLargestMagnitude) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t extreme;
    uint8_t form;
  };
  // The limits are symmetric: -128 would fit an i8 but its magnitude 128 already selects form
  // 0x20, and -32768 likewise selects the varint form. kMin has no positive counterpart in
  // int64_t, so it catches a magnitude computed by plain negation.
  const Case cases[] = {{127, 0x10},    {-127, 0x10},  {128, 0x20},    {-128, 0x20}, {32767, 0x20},
                        {-32767, 0x20}, {32768, 0x00}, {-32768, 0x00}, {kMax, 0x00}, {kMin, 0x00}};
  for (const Case& tc : cases) {
    const std::vector<int64_t> r = {1, 0, tc.extreme, -1};
    const Bytes s = encode(r);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], tc.form) << tc.extreme;
    EXPECT_EQ(decode_ok(s, r.size()), r) << tc.extreme;
  }
}

TEST(Residuals, RoundTripsGeneratedSequences) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t n = 1 + rng() % 600;
    const int zero_percent = static_cast<int>(rng() % 101);
    const int bits = 1 + static_cast<int>(rng() % 63);
    std::vector<int64_t> r(n);
    for (auto& v : r) {
      if (static_cast<int>(rng() % 100) < zero_percent) {
        v = 0;
      } else {
        // bits is 1 to 63, so the shift is 63 down to 1 and the magnitude stays below 2^63, where
        // negating it cannot overflow. With bits = 7 it is 0 to 127 and the i8 form suffices.
        const int64_t magnitude = static_cast<int64_t>(rng() >> (64 - bits));
        v = (rng() & 1) ? -magnitude : magnitude;
      }
    }
    // The generator above cannot produce the minimum, so some trials plant it; it zigzags to 2^64
    // - 1, a full ten-byte varint.
    if (trial % 97 == 0) r[rng() % n] = std::numeric_limits<int64_t>::min();
    const Bytes s = encode(r);
    // One form byte plus at most ten bytes per residual.
    ASSERT_LE(s.size(), 10 * n + 1);
    ASSERT_EQ(decode_ok(s, n), r) << trial;
    // Any split of the reads gives the same residuals.
    kelva::ResidualReader reader;
    ASSERT_EQ(reader.init(s.data(), s.size()), KELVA_OK);
    std::vector<int64_t> pieces(n);
    for (size_t done = 0; done < n;) {
      // Pieces of 1 to 50 often end inside a run of zeros, so the reader has to carry the rest of
      // the run into the next read. The minimum keeps the last piece from asking for more
      // residuals than the stream holds.
      const size_t take = std::min<size_t>(n - done, 1 + rng() % 50);
      ASSERT_EQ(reader.read(pieces.data() + done, take), KELVA_OK);
      done += take;
    }
    ASSERT_EQ(pieces, r);
  }
}

TEST(Residuals, EncoderStaysWithinItsCapacity) {
  // 40000 forces the varint form: 00, 00 02, D8 04, 09, 00 01, 80 F1 04, 02, which is 12 bytes.
  // Capacities 0 to 11 must therefore fail and 12 must succeed.
  const std::vector<int64_t> r = {0, 0, 300, -5, 0, 40000, 1};
  const Bytes full = encode(r);
  for (size_t cap = 0; cap <= full.size(); ++cap) {
    Bytes out(cap + 8, 0xAA);
    size_t len = 12345;
    const kelva_status_t st = residuals_encode_auto(r.data(), r.size(), out.data(), cap, &len);
    if (cap == full.size()) {
      EXPECT_EQ(st, KELVA_OK);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + len), full);
    } else {
      EXPECT_EQ(st, KELVA_ERR_MEMORY) << cap;
    }
    // Checked after failures too: an encode that runs out of room may not touch anything at or
    // past cap.
    for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << cap;
  }
  size_t len = 99;
  EXPECT_EQ(residuals_encode_auto(r.data(), r.size(), nullptr, 100, &len), KELVA_ERR_MEMORY);
  // With no residuals a null buffer of capacity 0 is accepted, since nothing is written; the call
  // below shows that a null out_len is reported ahead of a null buffer.
  EXPECT_EQ(residuals_encode_auto(r.data(), 0, nullptr, 0, &len), KELVA_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(residuals_encode_auto(r.data(), r.size(), nullptr, 100, nullptr), KELVA_ERR_PARAM);
}

TEST(Residuals, RleBodyIsTheVarintFormWithoutItsFormByte) {
  // 40000 is there to make encode pick the varint form; only then is the rest of full comparable
  // with the body. Here full is 10 bytes and the body 9, so the loop ends with one byte to spare.
  const std::vector<int64_t> r = {0, 0, 40000, -1, 0, 7};
  const Bytes full = encode(r);
  ASSERT_EQ(full[0], 0x00);
  for (size_t cap = 0; cap <= full.size(); ++cap) {
    Bytes out(cap + 1, 0xAA);
    size_t len = 0;
    const kelva_status_t st = residuals_encode_rle(r.data(), r.size(), out.data(), cap, &len);
    if (cap >= full.size() - 1) {
      ASSERT_EQ(st, KELVA_OK);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(full.begin() + 1, full.end()));
    } else {
      EXPECT_EQ(st, KELVA_ERR_MEMORY);
    }
    EXPECT_EQ(out[cap], 0xAA);
  }
}

TEST(Residuals, DecoderCutsRunsAndIgnoresTrailingBytes) {
  // A run of 9 where 4 are owed, then bytes that are never read.
  EXPECT_EQ(decode_ok({0x10, 0x05, 0x00, 0x09, 0xFF, 0xFF}, 4), (std::vector<int64_t>{5, 0, 0, 0}));
  // Runs of length 0 write nothing.
  EXPECT_EQ(decode_ok({0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01}, 2),
            (std::vector<int64_t>{2, 0}));
  // An empty run, then 03, which zigzag maps back to -2, then a run of one zero.
  EXPECT_EQ(decode_ok({0x00, 0x00, 0x00, 0x03, 0x00, 0x01}, 2), (std::vector<int64_t>{-2, 0}));
  int64_t sentinel = 77;
  // Nothing is owed, so even a null stream succeeds and the output keeps its value.
  EXPECT_EQ(residuals_decode(nullptr, 0, &sentinel, 0), KELVA_OK);
  EXPECT_EQ(sentinel, 77);
}

TEST(Residuals, DecoderRejectsMalformedStreams) {
  // Each stream is asked for two residuals. In the varint beyond 64 bits, nine bytes supply 63
  // bits, so the tenth may add only one more, and 0x7F adds seven.
  const Bytes cases[] = {
      {},                  // empty with residuals owed
      {0x30, 0x01},        // unknown form
      {0x11, 0x01},        // unknown form
      {0x10, 0x05},        // one residual short
      {0x20, 0x05},        // half of a 16-bit residual
      {0x10, 0x00},        // run marker without its length
      {0x10, 0x00, 0x80},  // run length cut inside its varint
      {0x00, 0x81},        // residual cut inside its varint
      {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},        // beyond 64 bits
      {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},  // 11 bytes
      {0x10, 0x00, 0x00, 0x00, 0x00},                                            // only empty runs
  };
  for (const Bytes& s : cases) {
    std::vector<int64_t> out(2);
    // An empty vector's data() may or may not be null, so null is passed outright; the call with
    // length 0 further down covers a non-null empty stream.
    EXPECT_EQ(residuals_decode(s.empty() ? nullptr : s.data(), s.size(), out.data(), 2),
              KELVA_ERR_FORMAT);
  }
  int64_t out[1];
  const uint8_t one[] = {0x10, 0x05};
  EXPECT_EQ(residuals_decode(one, 0, out, 1), KELVA_ERR_FORMAT);
  EXPECT_EQ(residuals_decode(one, sizeof one, nullptr, 1), KELVA_ERR_PARAM);
}

TEST(Residuals, EveryTruncationOfAStreamIsRejected) {
  std::mt19937_64 rng(5);
  std::vector<int64_t> r(300);
  for (auto& v : r) v = (rng() % 3 == 0) ? 0 : static_cast<int64_t>(rng() % 2000001) - 1000000;
  for (int64_t scale : {1, 100, 100000}) {
    std::vector<int64_t> scaled = r;
    for (auto& v : scaled) v = v / 1000000 * scale + v % 100;
    const Bytes s = encode(scaled);
    // The encoder's last item is needed to reach the last row, so every proper prefix falls short,
    // whether it is cut between items or inside one.
    for (size_t cut = 0; cut < s.size(); ++cut) {
      std::vector<int64_t> out(r.size());
      ASSERT_EQ(residuals_decode(s.data(), cut, out.data(), out.size()), KELVA_ERR_FORMAT)
          << scale << " " << cut;
    }
  }
}

// Decoding any bytes stays inside the stream and the output, and fails with a status.
TEST(Residuals, DecoderIsSafeOnRandomBytes) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 20000; ++trial) {
    Bytes s(rng() % 24);
    // Extra zero bytes make run markers common, and the first byte is then set to one of the three
    // known forms so that trials get past the form check.
    for (auto& b : s) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    if (!s.empty()) s[0] = static_cast<uint8_t>((rng() % 3) * 0x10);
    const size_t n = rng() % 40;
    std::vector<int64_t> out(n + 1, 77);
    const kelva_status_t st = residuals_decode(s.data(), s.size(), out.data(), n);
    // KELVA_ERR_PARAM cannot occur, because out always has at least the guard element and so is
    // never null.
    ASSERT_TRUE(st == KELVA_OK || st == KELVA_ERR_FORMAT);
    ASSERT_EQ(out[n], 77);
  }
}

// A cursor opens on exactly the streams the decoder takes, with the same status, and then
// gives every row's residual in any order of rows: dense single-byte residuals, runs of
// zeros across the places it notes, empty runs, a last run longer than needed, in each form
// and for row counts below, at and above a block's.
TEST(Residuals, CursorGivesEveryRowInAnyOrder) {
  std::mt19937_64 rng(11);
  for (int64_t largest : {100, 30000, 5000000}) {
    // 257 reaches one row into the second spacing of 256; 4096 fills the 16 places exactly; at
    // 5000 the rows from 4096 on lie beyond them and are reached by a longer walk.
    for (size_t n : {size_t{1}, size_t{257}, size_t{4000}, size_t{4096}, size_t{5000}}) {
      std::vector<int64_t> r(n);
      // The first run crosses the places at rows 256 and 512, the second the one at 3072. Starting
      // from row 256, the cursor must still owe at least the 444 zeros of rows 256 to 699.
      for (size_t i = 0; i < n; ++i) {
        // Zeros over rows 200 to 700 and 3000 to 3100, nonzero almost everywhere else.
        const bool zero = (i >= 200 && i < 700) || (i >= 3000 && i < 3100) || rng() % 50 == 0;
        r[i] = zero ? 0 : static_cast<int64_t>(rng() % (2 * largest)) - largest;
        if (!zero && r[i] == 0) r[i] = 1;
      }
      Bytes s = encode(r);
      // A run of zeros longer than needed, then bytes never read.
      if (largest == 100 && n == 4096) {
        // r is changed before encoding again so that the expected values match the new stream. The
        // appended 0xFF follows the item that yields the last row.
        r.back() = 0;
        s = encode(r);
        s.push_back(0xFF);
      }
      SCOPED_TRACE("largest " + std::to_string(largest) + " n " + std::to_string(n));
      residual_cursor c;
      ASSERT_EQ(residual_cursor_open(s.data(), s.size(), static_cast<uint32_t>(n), &c), KELVA_OK);
      std::vector<uint32_t> rows(n);
      for (uint32_t i = 0; i < n; ++i) rows[i] = i;
      // One cursor serves all three orders without being reopened. The descending pass keeps
      // asking for rows below the last one, so it depends on restarting from the noted places.
      for (int order = 0; order < 3; ++order) {
        if (order == 1) std::reverse(rows.begin(), rows.end());
        if (order == 2) std::shuffle(rows.begin(), rows.end(), rng);
        for (uint32_t row : rows) ASSERT_EQ(residual_cursor_at(&c, row), r[row]) << row;
      }
      // Ranges read at once, from anywhere after or before the cursor.
      const size_t ranges[][2] = {{0, n},   {n / 2, n - n / 2}, {150, 750},
                                  {255, 3}, {n - 1, 1},         {0, 1}};
      for (const auto& range : ranges) {
        // Short columns skip ranges that do not fit: {255, 3}, which straddles the place at row
        // 256, needs 258 rows.
        if (range[0] + range[1] > n) continue;
        std::vector<int64_t> got(range[1] + 1, 77);
        residual_cursor_read(&c, static_cast<uint32_t>(range[0]), static_cast<uint32_t>(range[1]),
                             got.data());
        ASSERT_EQ(got[range[1]], 77);
        for (size_t i = 0; i < range[1]; ++i) {
          ASSERT_EQ(got[i], r[range[0] + i]) << range[0] << "+" << i;
        }
      }
    }
  }
  const Bytes empty_runs = {0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
  residual_cursor c;
  ASSERT_EQ(residual_cursor_open(empty_runs.data(), empty_runs.size(), 2, &c), KELVA_OK);
  // Row 1 is asked for first, so row 0 makes the cursor go back and pass the leading empty run
  // again.
  EXPECT_EQ(residual_cursor_at(&c, 1), 0);
  EXPECT_EQ(residual_cursor_at(&c, 0), 2);
  // Any bytes: the cursor's status is the decoder's.
  for (int trial = 0; trial < 20000; ++trial) {
    Bytes b(1 + rng() % 40);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
    // One of the four possible values, 0x30, is an unknown form, so rejection on opening is
    // compared as well.
    b[0] = static_cast<uint8_t>((rng() % 4) * 0x10);
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 40);
    std::vector<int64_t> out(n);
    const kelva_status_t decoded = residuals_decode(b.data(), b.size(), out.data(), n);
    ASSERT_EQ(residual_cursor_open(b.data(), b.size(), n, &c), decoded);
    // A cursor that failed to open must not be read.
    if (decoded != KELVA_OK) continue;
    for (uint32_t row = n; row-- > 0;) ASSERT_EQ(residual_cursor_at(&c, row), out[row]);
  }
}

}  // namespace
