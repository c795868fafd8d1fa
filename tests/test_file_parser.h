// A test-side parser of the data file layout, written apart from the library so that it can
// judge the library's files: it re-derives the structure from the bytes alone, checks every
// length, offset and block checksum itself, and decodes the timestamp streams.
//
//   file         := header block_record* footer footer_offset:u64
//   header       := "KELVA\0" version:u16 num_cols:u16 reserved:u32 reserved:u64
//                   epsilon:f64 reserved:i64 reserved:i64 reserved[18] descriptor*
//   descriptor   := L:u8 name[L] type:u8 codec:u8 epsilon:f64
//   block_record := reserved:u32 num_rows:u32 ts_first:i64 ts_last:i64 T:u32 ts_section[T]
//                   (codec:u8 P:u32 payload[P] A:u32 aux[A])* crc32c:u32
//   ts_section   := E:u16 (ts:i64 row:u32 offset:u32)[E] L:u32 stream[L]
//   footer       := (offset:u64 size:u32 num_rows:u32 ts_first:i64 ts_last:i64
//                    (min:f64 max:f64 sum:f64 count:u64 num_segments:u32)[num_cols])*
#ifndef KELVA_TESTS_TEST_FILE_PARSER_H
#define KELVA_TESTS_TEST_FILE_PARSER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kelva_test {

// Holds a descriptor as the header stores it. Type and codec stay raw bytes that the parser
// doesn't interpret, so unknown values still parse and a caller can inspect them.
struct ParsedDescriptor {
  std::string name;
  uint8_t type = 0;
  uint8_t codec = 0;
  double epsilon = 0;
};

// Seek entries are copied as stored and not compared with the decoded timestamps; a test that
// cares about their agreement makes that comparison itself.
struct ParsedSeekEntry {
  int64_t ts = 0;
  uint32_t row = 0;
  uint32_t offset = 0;
};

// Payload and aux are kept as undecoded bytes, so the parser needs no knowledge of any codec. The
// codec here comes from the block record, separately from the one in the column's descriptor.
struct ParsedColumn {
  uint8_t codec = 0;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> aux;
};

struct ParsedStats {
  double min = 0, max = 0, sum = 0;
  uint64_t count = 0;
  uint32_t num_segments = 0;
};

struct ParsedIndexEntry {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t num_rows = 0;
  int64_t ts_first = 0, ts_last = 0;
};

// Values that the file stores twice are kept twice: index comes from the footer, while num_rows,
// ts_first and ts_last come from the record. Parsing doesn't compare the two sets, so a caller
// can.
struct ParsedBlock {
  ParsedIndexEntry index;
  std::vector<ParsedStats> stats;  // from the footer
  uint32_t num_rows = 0;           // from the record
  int64_t ts_first = 0, ts_last = 0;
  std::vector<ParsedSeekEntry> seek;
  std::vector<uint8_t> dod_stream;
  std::vector<int64_t> timestamps;  // decoded from dod_stream
  bool timestamp_runs = false;      // dod_stream in run form (version 4)
  std::vector<ParsedColumn> cols;
  // The stored and computed checksums are only recorded. A mismatch doesn't make parse_kelva_file
  // return false, so callers compare the two.
  uint32_t crc_stored = 0;
  uint32_t crc_computed = 0;
};

// After a failed parse this still holds whatever was read before the failure, including earlier
// complete blocks.
struct ParsedFile {
  uint16_t version = 0;
  uint16_t num_cols = 0;
  double epsilon = 0;
  std::vector<ParsedDescriptor> cols;
  // Not a stored field: it is the cursor position after the last descriptor. Two columns with
  // one-letter names give 64 + 2 * 12 = 88.
  uint64_t header_size = 0;
  uint64_t footer_offset = 0;
  std::vector<ParsedBlock> blocks;
};

// Bitwise CRC-32C (reflected 0x82F63B78), deliberately the slowest and plainest form.
inline uint32_t reference_crc32c(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // folded in only for a 1 bit, without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Bounds-checked little-endian reader over borrowed bytes, which must outlive it. The first read
// past the end clears ok_ for good; later reads return 0 or an empty vector and don't move.
// Callers can therefore make a series of reads and test ok() once at the end.
class ByteCursor {
 public:
  ByteCursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return n_ - pos_; }
  // Width is in bytes and must be at most 8, since a larger one would shift past 64 bits. The
  // bytes 34 12 read with width 2 give 0x1234.
  uint64_t uint(int width) {
    if (!need(static_cast<size_t>(width))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += static_cast<size_t>(width);
    return v;
  }
  int64_t i64() { return static_cast<int64_t>(uint(8)); }
  double f64() {
    const uint64_t bits = uint(8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  // The count is checked before the vector is allocated, so a corrupt length can't trigger a huge
  // allocation.
  std::vector<uint8_t> bytes(uint64_t count) {
    if (!need(count)) return {};
    std::vector<uint8_t> out(p_ + pos_, p_ + pos_ + count);
    pos_ += static_cast<size_t>(count);
    return out;
  }
  // Unsigned LEB128 of at most 10 bytes.
  uint64_t varint() {
    uint64_t v = 0;
    for (int k = 0; k < 10; ++k) {
      if (!need(1)) return 0;
      const uint8_t byte = p_[pos_++];
      // Nine bytes supply 63 bits, leaving one for the tenth. A value above 1 there would overflow
      // 64 bits or carry a continuation flag, and both are malformed.
      if (k == 9 && byte > 1) {
        ok_ = false;
        return 0;
      }
      // Low groups come first: AC 02 gives 44 + (2 << 7) = 300.
      v |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
      if ((byte & 0x80) == 0) return v;
    }
    ok_ = false;
    return 0;
  }

 private:
  bool need(uint64_t count) {
    // Compares with the remaining length instead of computing pos_ + count, which could wrap for a
    // huge count. pos_ never exceeds n_, so the subtraction can't.
    if (!ok_ || count > n_ - pos_) ok_ = false;
    return ok_;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Maps 0, 1, 2, 3 to 0, -1, 1, -2: the low bit selects whether the remaining bits are inverted.
inline int64_t unzigzag(uint64_t z) { return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1))); }

// Decodes a delta-of-delta stream of n timestamps; false when it is malformed.
inline bool decode_dod(const std::vector<uint8_t>& stream, uint32_t n, std::vector<int64_t>* out) {
  out->clear();
  if (n == 0) return true;
  ByteCursor c(stream.data(), stream.size());
  // Sums are kept unsigned so that extreme timestamps wrap instead of causing signed overflow.
  uint64_t prev = c.uint(8);
  out->push_back(static_cast<int64_t>(prev));
  uint64_t delta = 0;
  for (uint32_t i = 1; i < n; ++i) {
    const uint64_t step = static_cast<uint64_t>(unzigzag(c.varint()));
    // The first varint is the difference itself and later ones change it. After 1000, the steps
    // 10, 0, 5 give 1010, 1020, 1035.
    delta = i == 1 ? step : delta + step;
    prev += delta;
    out->push_back(static_cast<int64_t>(prev));
  }
  // A short stream feeds zeros into the loop above, so the output means something only when this
  // returns true.
  return c.ok();
}

// The run form of version-4 blocks: after the first difference, a 0x00 byte and a varint r
// stand for r rows that repeat the previous step; any other varint is a delta-of-delta.
inline bool decode_dod_runs(const std::vector<uint8_t>& stream, uint32_t n,
                            std::vector<int64_t>* out) {
  out->clear();
  if (n == 0) return true;
  ByteCursor c(stream.data(), stream.size());
  uint64_t prev = c.uint(8);
  out->push_back(static_cast<int64_t>(prev));
  uint64_t delta = 0;
  while (out->size() < n && c.ok()) {
    // The second row always carries a plain difference, even when it is 0; the 0x00 marker has its
    // run meaning only from the third row on.
    if (out->size() == 1) {
      delta = static_cast<uint64_t>(unzigzag(c.varint()));
    } else if (c.left() > 0 && stream[stream.size() - c.left()] == 0) {
      // Steps over the marker that the condition above only peeked at.
      c.uint(1);
      const uint64_t run = c.varint();
      // An empty run, or one reaching past row n, is malformed. Checking before the loop also
      // bounds how much is appended.
      if (run == 0 || run > n - out->size()) return false;
      // With 1000 and 1010 decoded, a run of 2 appends 1020 and 1030; delta stays 10 for whatever
      // follows.
      for (uint64_t k = 0; k < run; ++k) out->push_back(static_cast<int64_t>(prev += delta));
      continue;
    } else {
      delta += static_cast<uint64_t>(unzigzag(c.varint()));
    }
    prev += delta;
    out->push_back(static_cast<int64_t>(prev));
  }
  return c.ok() && out->size() == n;
}

// Parses the whole file; on failure returns false and says why in *error.
inline bool parse_kelva_file(const std::vector<uint8_t>& file, ParsedFile* out,
                             std::string* error) {
  *out = ParsedFile{};
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  // 64 fixed header bytes plus the 8-byte footer offset. This also guarantees that the magic
  // comparison has 6 bytes and that the tail can be read.
  if (file.size() < 72) return fail("shorter than header plus footer offset");
  ByteCursor h(file.data(), file.size());
  const std::vector<uint8_t> magic = h.bytes(6);
  if (std::memcmp(magic.data(), "KELVA\0", 6) != 0) return fail("bad magic");
  out->version = static_cast<uint16_t>(h.uint(2));
  out->num_cols = static_cast<uint16_t>(h.uint(2));
  if (h.uint(4) != 0) return fail("reserved word not 0");
  if (h.uint(8) != 0) return fail("row total field not 0");
  out->epsilon = h.f64();
  if (h.i64() != 0 || h.i64() != 0) return fail("timestamp fields not 0");
  for (uint8_t b : h.bytes(18)) {
    if (b != 0) return fail("reserved bytes not 0");
  }
  if (out->num_cols < 1 || out->num_cols > 64) return fail("column count out of range");
  for (uint16_t c = 0; c < out->num_cols; ++c) {
    ParsedDescriptor d;
    const uint64_t len = h.uint(1);
    if (len > 63) return fail("name longer than 63 bytes");
    const std::vector<uint8_t> name = h.bytes(len);
    d.name.assign(name.begin(), name.end());
    d.type = static_cast<uint8_t>(h.uint(1));
    d.codec = static_cast<uint8_t>(h.uint(1));
    d.epsilon = h.f64();
    out->cols.push_back(d);
  }
  // One check covers the whole descriptor loop because a cursor failure sticks.
  if (!h.ok()) return fail("header cut short");
  out->header_size = h.pos();

  ByteCursor tail(file.data() + file.size() - 8, 8);
  out->footer_offset = tail.uint(8);
  const uint64_t per_block = 32 + 36 * static_cast<uint64_t>(out->num_cols);
  // Both bounds are needed before footer_len is computed, or its subtraction could wrap. An offset
  // equal to header_size is allowed and means a file without blocks.
  if (out->footer_offset < out->header_size || out->footer_offset > file.size() - 8) {
    return fail("footer offset outside the file");
  }
  const uint64_t footer_len = file.size() - 8 - out->footer_offset;
  // The footer stores no block count, so it follows from the length: with 2 columns an entry takes
  // 32 + 72 = 104 bytes, and 312 bytes mean 3 blocks.
  if (footer_len % per_block != 0) return fail("footer length not a whole number of blocks");
  const uint64_t num_blocks = footer_len / per_block;

  ByteCursor f(file.data() + out->footer_offset, static_cast<size_t>(footer_len));
  // Each block must start where the previous one ended, the first right after the header and the
  // last ending at the footer. This rules out gaps and overlaps.
  uint64_t expected_offset = out->header_size;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    ParsedBlock blk;
    blk.index.offset = f.uint(8);
    blk.index.size = static_cast<uint32_t>(f.uint(4));
    blk.index.num_rows = static_cast<uint32_t>(f.uint(4));
    blk.index.ts_first = f.i64();
    blk.index.ts_last = f.i64();
    for (uint16_t c = 0; c < out->num_cols; ++c) {
      ParsedStats s;
      s.min = f.f64();
      s.max = f.f64();
      s.sum = f.f64();
      s.count = f.uint(8);
      s.num_segments = static_cast<uint32_t>(f.uint(4));
      blk.stats.push_back(s);
    }
    if (blk.index.offset != expected_offset)
      return fail("block " + std::to_string(b) + " not where the previous one ends");
    // 32 is the 28 bytes of fixed fields plus the checksum, which keeps size - 4 from wrapping
    // below. The offset was matched first, so the sum can't wrap either.
    if (blk.index.size < 32 || blk.index.offset + blk.index.size > out->footer_offset) {
      return fail("block " + std::to_string(b) + " outside the block area");
    }
    expected_offset = blk.index.offset + blk.index.size;

    const uint8_t* rec = file.data() + blk.index.offset;
    const size_t body = blk.index.size - 4;
    blk.crc_computed = reference_crc32c(rec, body);
    ByteCursor crc_at(rec + body, 4);
    blk.crc_stored = static_cast<uint32_t>(crc_at.uint(4));

    // The cursor stops before the checksum, so an oversized column length can't consume it.
    ByteCursor r(rec, body);
    // Version 4 may mark a block's timestamps as in run form; nothing else is defined.
    const uint64_t flags = r.uint(4);
    if (flags > (out->version >= 4 ? 1u : 0u)) return fail("block flags not defined");
    blk.timestamp_runs = flags == 1;
    blk.num_rows = static_cast<uint32_t>(r.uint(4));
    blk.ts_first = r.i64();
    blk.ts_last = r.i64();
    const uint64_t ts_len = r.uint(4);
    const std::vector<uint8_t> section = r.bytes(ts_len);
    if (!r.ok()) return fail("timestamp section cut short");
    // A separate cursor confines the seek table and stream to the section, so a bad inner length
    // can't run into the columns.
    ByteCursor t(section.data(), section.size());
    const uint64_t entries = t.uint(2);
    for (uint64_t e = 0; e < entries; ++e) {
      ParsedSeekEntry se;
      se.ts = t.i64();
      se.row = static_cast<uint32_t>(t.uint(4));
      se.offset = static_cast<uint32_t>(t.uint(4));
      blk.seek.push_back(se);
    }
    const uint64_t stream_len = t.uint(4);
    blk.dod_stream = t.bytes(stream_len);
    // The parts must fill the section exactly: one seek entry and a 20-byte stream need 2 + 16 + 4
    // + 20 = 42 bytes.
    if (!t.ok() || t.left() != 0) return fail("timestamp section length mismatch");
    const bool decoded = blk.timestamp_runs
                             ? decode_dod_runs(blk.dod_stream, blk.num_rows, &blk.timestamps)
                             : decode_dod(blk.dod_stream, blk.num_rows, &blk.timestamps);
    if (!decoded) {
      return fail("malformed timestamp stream");
    }
    for (uint16_t c = 0; c < out->num_cols; ++c) {
      ParsedColumn col;
      col.codec = static_cast<uint8_t>(r.uint(1));
      col.payload = r.bytes(r.uint(4));
      col.aux = r.bytes(r.uint(4));
      blk.cols.push_back(col);
    }
    // Tested before left(), since a failed read also leaves bytes behind and would be reported as
    // the wrong fault.
    if (!r.ok()) return fail("column entries cut short");
    if (r.left() != 0) return fail("bytes between the last column entry and the checksum");
    out->blocks.push_back(std::move(blk));
  }
  if (!f.ok()) return fail("footer cut short");
  if (expected_offset != out->footer_offset) return fail("gap before the footer");
  return true;
}

// Returns an empty vector when the file can't be opened, which parse_kelva_file then rejects as
// too short.
inline std::vector<uint8_t> read_whole_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  std::fclose(f);
  return bytes;
}

// The values of a raw-with-statistics payload (48-byte statistics header, then n f64).
inline std::vector<double> raw_payload_values(const std::vector<uint8_t>& payload) {
  std::vector<double> out;
  if (payload.size() < 48) return out;
  // The value count comes from the length alone: a 72-byte payload holds (72 - 48) / 8 = 3 values.
  // A remainder under 8 bytes is ignored.
  ByteCursor c(payload.data() + 48, payload.size() - 48);
  while (c.left() >= 8) out.push_back(c.f64());
  return out;
}

}  // namespace kelva_test

#endif  // KELVA_TESTS_TEST_FILE_PARSER_H
