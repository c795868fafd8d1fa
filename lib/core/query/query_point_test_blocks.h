// Test-side block provider for the row-level query tests: block records assembled here
// from payloads the codecs encode, served from memory, with counters of every block fetch
// and release and switches that make a block fail to load or lose its statistics.
#ifndef KELVA_CORE_QUERY_QUERY_POINT_TEST_BLOCKS_H
#define KELVA_CORE_QUERY_QUERY_POINT_TEST_BLOCKS_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/crc32.h"
#include "core/codecs/decimal.h"
#include "core/codecs/dod.h"
#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
#include "core/format/layout.h"
#include "core/query/engine.h"

namespace qtest {

// Turns test values into block records and answers the block_provider callbacks from them. The
// column builders encode values into a payload and keep the originals in `written`; add_block has
// build_record pack timestamps and columns into one record. After that, data_op hands out the
// record bytes, while index_op answers from the kept timestamps and stats_op from `written`.
// Statistics therefore describe what the caller wrote, not what the payload decodes to.
struct Column {
  uint32_t codec = KELVA_CODEC_RAW_STATS;
  std::vector<uint8_t> payload;
  // The builders below leave this empty, so a test that needs it fills it before add_block.
  // build_record stores its length even when that is zero.
  std::vector<uint8_t> aux;
  // What the caller wrote, for the footer statistics.
  std::vector<double> written;
};

inline Column raw_column(const std::vector<double>& values) {
  Column c;
  c.codec = KELVA_CODEC_RAW_STATS;
  // The payload size follows from the row count alone, so the encoder has to fill the buffer
  // exactly.
  c.payload.resize(raw_stats_payload_size(values.size()));
  EXPECT_EQ(raw_stats_encode(values.data(), static_cast<uint32_t>(values.size()), c.payload.data(),
                             c.payload.size()),
            c.payload.size());
  c.written = values;
  return c;
}

inline Column quant_column(const std::vector<double>& values, uint8_t bits) {
  Column c;
  // Every width other than 8 is labelled QUANT16, while `bits` itself goes to the encoder, so pass
  // 8 or 16.
  c.codec = bits == 8 ? KELVA_CODEC_QUANT8 : KELVA_CODEC_QUANT16;
  c.payload.resize(quant_payload_size(values.size(), bits));
  EXPECT_EQ(quant_encode(values.data(), static_cast<uint32_t>(values.size()), bits,
                         c.payload.data(), c.payload.size()),
            c.payload.size());
  c.written = values;
  return c;
}

inline Column decimal_column(const std::vector<double>& values) {
  Column c;
  c.codec = KELVA_CODEC_DECIMAL;
  // The encoded length is known only afterwards: encode into a buffer of the largest size, then
  // cut it to `len`, or build_record would store the unused tail as payload.
  c.payload.resize(decimal_payload_size(values.size(), 4));
  const size_t len = decimal_encode(values.data(), static_cast<uint32_t>(values.size()),
                                    c.payload.data(), c.payload.size());
  // EXPECT does not stop the test: a zero length is reported and the column goes on with an empty
  // payload.
  EXPECT_GT(len, 0u);
  c.payload.resize(len);
  c.written = values;
  return c;
}

inline Column rle_column(const std::vector<double>& values) {
  Column c;
  c.codec = KELVA_CODEC_RLE;
  c.payload.resize(RLE_CAPACITY(values.size()));
  // Starts at zero so that an encoder failing before it sets the length leaves an empty payload,
  // not one of random size.
  size_t len = 0;
  EXPECT_EQ(rle_encode(values.data(), static_cast<uint32_t>(values.size()), c.payload.data(),
                       c.payload.size(), &len),
            KELVA_OK);
  c.payload.resize(len);
  c.written = values;
  return c;
}

// One segment as a test writes it down. The 16-bit length limits a segment to 65535 rows.
struct Line {
  double slope;
  double intercept;
  uint16_t length;
};

// Linear segments; `written` is what the segments model, offset by `noise` per row when
// given (to stand for values the segments keep within a bound of).
inline Column linear_column(const std::vector<Line>& lines, const std::vector<double>& noise = {}) {
  Column c;
  c.codec = KELVA_CODEC_PLA_LINEAR;
  c.payload.resize(lines.size() * PLA_LINEAR_RECORD_SIZE);
  for (size_t i = 0; i < lines.size(); ++i) {
    pla_linear_segment seg{lines[i].slope, lines[i].intercept, lines[i].length};
    pla_store_linear(c.payload.data() + i * PLA_LINEAR_RECORD_SIZE, &seg);
    // k counts from 0 within each segment, not within the block: with lengths 3 and 2, the fourth
    // written value is the second segment at k = 0.
    for (uint32_t k = 0; k < lines[i].length; ++k) {
      c.written.push_back(pla_linear_model(&seg, k));
    }
  }
  // Noise changes only `written`; the payload still holds the bare segments. Rows past the end of
  // a shorter `noise` stay on the model, and surplus noise is ignored.
  for (size_t i = 0; i < noise.size() && i < c.written.size(); ++i) c.written[i] += noise[i];
  return c;
}

struct Cubic {
  cheb3_coeffs coeffs;
  uint16_t length;
};

// Takes no noise, so `written` is exactly what the segments model.
inline Column cubic_column(const std::vector<Cubic>& cubics) {
  Column c;
  c.codec = KELVA_CODEC_PLA_CHEB3;
  c.payload.resize(cubics.size() * PLA_CUBIC_RECORD_SIZE);
  for (size_t i = 0; i < cubics.size(); ++i) {
    pla_cubic_segment seg{cubics[i].coeffs, cubics[i].length};
    pla_store_cubic(c.payload.data() + i * PLA_CUBIC_RECORD_SIZE, &seg);
    for (uint32_t k = 0; k < cubics[i].length; ++k) c.written.push_back(pla_cubic_model(&seg, k));
  }
  return c;
}

// ts and cols stay beside the encoded record because the index and statistics callbacks read them;
// editing the record bytes changes neither answer.
struct Block {
  std::vector<int64_t> ts;
  std::vector<Column> cols;
  std::vector<uint8_t> record;
};

// Assembles a block record: fixed head, timestamp section with its seek index, the column
// entries and the checksum word.
inline std::vector<uint8_t> build_record(const std::vector<int64_t>& ts,
                                         const std::vector<Column>& cols) {
  std::vector<uint8_t> stream(dod_max_stream_size(ts.size()) + 16);
  size_t stream_len = 0;
  dod_seek_entry seek[DOD_MAX_SEEK_ENTRIES];
  uint16_t seek_count = 0;
  EXPECT_EQ(dod_encode_indexed(ts.data(), ts.size(), stream.data(), stream.size(), &stream_len,
                               seek, &seek_count),
            KELVA_OK);
  // Section layout: 2-byte entry count, 16 bytes per seek entry, 4-byte stream length, stream.
  // With two entries they sit at 2 and 18, the length at 34 and the stream at 38.
  std::vector<uint8_t> section(2 + 16 * seek_count + 4 + stream_len);
  kelva::store_u16_le(section.data(), seek_count);
  for (uint16_t i = 0; i < seek_count; ++i) {
    dod_seek_entry_store(section.data() + 2 + 16 * i, &seek[i]);
  }
  kelva::store_u32_le(section.data() + 2 + 16 * seek_count, static_cast<uint32_t>(stream_len));
  std::memcpy(section.data() + 6 + 16 * seek_count, stream.data(), stream_len);

  // The head takes 28 bytes and the checksum 4. Each column adds 9 bytes of framing: one for the
  // codec and four for each of the two lengths, so 80 payload bytes without aux take 89.
  size_t total = 28 + section.size() + 4;
  for (const Column& c : cols) total += 9 + c.payload.size() + c.aux.size();
  std::vector<uint8_t> rec(total);
  uint8_t* p = rec.data();
  kelva::store_u32_le(p, 0);
  kelva::store_u32_le(p + 4, static_cast<uint32_t>(ts.size()));
  // front() and back() need an element, so a block without rows stores 0 for both times.
  kelva::store_i64_le(p + 8, ts.empty() ? 0 : ts.front());
  kelva::store_i64_le(p + 16, ts.empty() ? 0 : ts.back());
  kelva::store_u32_le(p + 24, static_cast<uint32_t>(section.size()));
  p += 28;
  std::memcpy(p, section.data(), section.size());
  p += section.size();
  for (const Column& c : cols) {
    *p = static_cast<uint8_t>(c.codec);
    kelva::store_u32_le(p + 1, static_cast<uint32_t>(c.payload.size()));
    p += 5;
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!c.payload.empty()) std::memcpy(p, c.payload.data(), c.payload.size());
    p += c.payload.size();
    kelva::store_u32_le(p, static_cast<uint32_t>(c.aux.size()));
    p += 4;
    if (!c.aux.empty()) std::memcpy(p, c.aux.data(), c.aux.size());
    p += c.aux.size();
  }
  // p has now advanced to the last word, and the checksum covers all bytes before it. Bytes
  // changed later through FakeProvider::record no longer match unless the test stores a new
  // checksum.
  kelva::store_u32_le(p, kelva_crc32c_of(rec.data(), total - 4));
  return rec;
}

// Timestamps start, start + step, ...
inline std::vector<int64_t> even_ts(int64_t start, int64_t step, size_t n) {
  std::vector<int64_t> ts(n);
  for (size_t i = 0; i < n; ++i) ts[i] = start + step * static_cast<int64_t>(i);
  return ts;
}

class FakeProvider {
 public:
  explicit FakeProvider(std::vector<std::string> names, double eps = 0.0) {
    names_ = std::move(names);
    // add_block adds to total_rows, so the counts have to start from zero.
    std::memset(&p_, 0, sizeof p_);
    cols_.resize(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) {
      std::memset(&cols_[i], 0, sizeof cols_[i]);
      // snprintf cuts a name that is too long and still terminates it.
      std::snprintf(cols_[i].name, sizeof cols_[i].name, "%s", names_[i].c_str());
    }
    p_.ctx = this;
    p_.num_cols = static_cast<uint32_t>(names_.size());
    p_.epsilon_b = eps;
    for (uint32_t c = 0; c < KELVA_MAX_COLUMNS; ++c) p_.col_epsilon[c] = eps;
    // cols_ got its final size above; resizing it later would leave this pointer dangling.
    p_.columns = cols_.data();
    p_.get_block_index = &FakeProvider::index_op;
    p_.get_block_data = &FakeProvider::data_op;
    p_.release_block = &FakeProvider::release_op;
    p_.get_col_stats = &FakeProvider::stats_op;
    eng_.provider = &p_;
  }

  // p_.ctx, p_.columns and eng_.provider point into this object, so a copy would go on serving the
  // original's blocks.
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Grows blocks_, fetches_ and fail_ together, since all three are indexed by block number. Time
  // order is not checked, which lets a test add blocks out of order.
  void add_block(const std::vector<int64_t>& ts, std::vector<Column> cols) {
    Block b;
    b.ts = ts;
    b.cols = std::move(cols);
    b.record = build_record(b.ts, b.cols);
    blocks_.push_back(std::move(b));
    fetches_.push_back(0);
    fail_.push_back(KELVA_OK);
    p_.num_blocks = static_cast<uint32_t>(blocks_.size());
    p_.total_rows += ts.size();
  }

  void set_col_epsilon(uint32_t col, double eps) { p_.col_epsilon[col] = eps; }
  // Call before the first query on a cache: column tables already published there are used without
  // asking the provider again.
  void drop_stats() { p_.get_col_stats = nullptr; }
  // Fails every later fetch of b until set back to KELVA_OK; its index entry and statistics still
  // answer.
  void fail_block(uint32_t b, kelva_status_t s) { fail_[b] = s; }
  std::vector<uint8_t>& record(uint32_t b) { return blocks_[b].record; }
  const Block& block(uint32_t b) const { return blocks_[b]; }
  int fetches(uint32_t b) const { return fetches_[b]; }
  // Zero once every successful fetch has been released; failed fetches owe no release.
  int open_blocks() const { return opened_ - released_; }
  const engine* eng() const { return &eng_; }
  block_provider* provider() { return &p_; }

 private:
  static FakeProvider* self(void* ctx) { return static_cast<FakeProvider*>(ctx); }

  static kelva_status_t index_op(void* ctx, uint32_t b, block_index_entry* out) {
    FakeProvider* f = self(ctx);
    if (b >= f->blocks_.size()) return KELVA_ERR_NOTFOUND;
    const Block& blk = f->blocks_[b];
    out->offset = 0;
    out->size = static_cast<uint32_t>(blk.record.size());
    out->num_rows = static_cast<uint32_t>(blk.ts.size());
    out->ts_first = blk.ts.empty() ? 0 : blk.ts.front();
    out->ts_last = blk.ts.empty() ? 0 : blk.ts.back();
    return KELVA_OK;
  }

  static kelva_status_t data_op(void* ctx, uint32_t b, const uint8_t** data, uint32_t* len) {
    FakeProvider* f = self(ctx);
    if (b >= f->blocks_.size()) return KELVA_ERR_NOTFOUND;
    // Counted before the failure switch, so fetches() includes failed attempts, whereas opened_
    // counts only blocks handed out.
    ++f->fetches_[b];
    if (f->fail_[b] != KELVA_OK) return f->fail_[b];
    ++f->opened_;
    *data = f->blocks_[b].record.data();
    *len = static_cast<uint32_t>(f->blocks_[b].record.size());
    return KELVA_OK;
  }

  // Only the total is kept; the bytes stay owned by blocks_, so there is nothing to free.
  static void release_op(void* ctx, uint32_t, const uint8_t*) { ++self(ctx)->released_; }

  static kelva_status_t stats_op(void* ctx, uint32_t b, uint32_t col, col_block_stats* out) {
    FakeProvider* f = self(ctx);
    if (b >= f->blocks_.size() || col >= f->blocks_[b].cols.size()) return KELVA_ERR_NOTFOUND;
    const std::vector<double>& w = f->blocks_[b].cols[col].written;
    // The extremes start from w[0], so a column without values reports no statistics.
    if (w.empty()) return KELVA_ERR_NOTFOUND;
    out->min = w[0];
    out->max = w[0];
    out->sum = 0;
    for (double v : w) {
      // fmin and fmax pass over NaN, but the sum does not: {NaN, 3, 1} gives min 1, max 3 and a
      // NaN sum. Only a column of nothing but NaN has NaN extremes.
      out->min = std::fmin(out->min, v);
      out->max = std::fmax(out->max, v);
      out->sum += v;
    }
    // Counts written values, not timestamps. If the two differ, the running totals treat the
    // column as unusable.
    out->count = w.size();
    out->num_segments = 0;
    return KELVA_OK;
  }

  std::vector<std::string> names_;
  std::vector<column_descriptor> cols_;
  std::vector<Block> blocks_;
  std::vector<int> fetches_;
  std::vector<kelva_status_t> fail_;
  int opened_ = 0;
  int released_ = 0;
  block_provider p_;
  engine eng_;
};

}  // namespace qtest

#endif  // KELVA_CORE_QUERY_QUERY_POINT_TEST_BLOCKS_H
