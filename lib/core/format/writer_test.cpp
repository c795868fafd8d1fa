/*
 * Exercises the format writer against an in-memory sink and compares what arrives there with the
 * file layout, byte by byte or field by field. A test initialises the writer, writes the header,
 * then blocks, then the footer, and reads the collected bytes back at computed offsets. The
 * writer's public tables and counters are checked against the same bytes, so the index and the
 * file cannot drift apart unnoticed. Other tests refuse single callback calls or pass bad
 * arguments, and check that the byte count and the index still describe what the sink holds.
 */
#include "core/format/writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/crc32.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A memory sink that can refuse its k-th call (counting from 1), all-or-nothing.
struct Sink {
  Bytes bytes;
  // Refused calls are counted too, so an unchanged value shows that the writer did not even try to
  // write.
  int calls = 0;
  int fail_at = 0;  // 0: never fails
  kelva_status_t failure = KELVA_ERR_IO;
};

kelva_status_t sink_write(const void* data, uint64_t length, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  // The count is raised first, so the first call is number 1 and a fail_at of 0 matches none. Only
  // the one call fails: a writer that carried on after the refusal would have its later bytes
  // accepted, which leaves a gap that a comparison with a clean run shows.
  if (++sink->calls == sink->fail_at) return sink->failure;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  sink->bytes.insert(sink->bytes.end(), p, p + length);
  return KELVA_OK;
}

column_descriptor column(const char* name, uint32_t type = KELVA_COL_FLOAT64) {
  column_descriptor d{};
  // The descriptor starts zeroed and the last byte of name is left out of the copy, so the name is
  // terminated however long the argument is.
  std::strncpy(d.name, name, sizeof d.name - 1);
  d.type = type;
  return d;
}

// Hand-made block contents: the bytes are opaque to the writer, so any pattern serves.
struct BlockFixture {
  Bytes ts_section = {0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC};  // E = 0, L = 3, 3 stream bytes
  // Backing store for the pointers in block, with room for 4 columns. The fixture has to outlive
  // each write, and a copy of it would still point into the buffers of the original.
  Bytes payloads[4];
  Bytes aux[4];
  encoded_block block{};

  BlockFixture(uint32_t num_cols, uint32_t num_rows, int64_t ts_first, int64_t ts_last) {
    block.ts_first = ts_first;
    block.ts_last = ts_last;
    block.num_rows = num_rows;
    block.ts_section = ts_section.data();
    block.ts_section_len = static_cast<uint32_t>(ts_section.size());
    for (uint32_t c = 0; c < num_cols; ++c) {
      // The length and the fill byte both depend on the column: column 0 gets 48 bytes of 0x10,
      // column 1 gets 56 bytes of 0x11. Mixed-up columns therefore show in the sizes as well as in
      // the contents.
      payloads[c].assign(48 + 8 * c, static_cast<uint8_t>(0x10 + c));
      set_column(c, KELVA_CODEC_RAW_STATS, payloads[c], {});
      // The statistics also differ by column, apart from the count, which matches the block's row
      // count. Later calls of set_column leave them alone.
      col_block_stats& s = block.cols[c].stats;
      s.min = -1.5 - c;
      s.max = 2.5 + c;
      s.sum = 10.0 * (c + 1);
      s.count = num_rows;
      s.num_segments = 0;
    }
  }
  // Both buffers come by value, so the constructor can pass payloads[c] itself: the copy is made
  // before the move overwrites the slot. The pointers are taken after the moves, because a move
  // replaces the buffer they would refer to.
  void set_column(uint32_t c, uint32_t codec, Bytes payload, Bytes auxiliary) {
    payloads[c] = std::move(payload);
    aux[c] = std::move(auxiliary);
    encoded_column& col = block.cols[c];
    col.codec = codec;
    col.payload = payloads[c].empty() ? nullptr : payloads[c].data();
    col.payload_len = static_cast<uint32_t>(payloads[c].size());
    // An empty stream becomes a null pointer with length 0, which the writer accepts. It emits the
    // zero length but makes no callback call for the stream itself.
    col.aux = aux[c].empty() ? nullptr : aux[c].data();
    col.aux_len = static_cast<uint32_t>(aux[c].size());
  }
};

class FmtWriterTest : public ::testing::Test {
 protected:
  // About 1.3 MiB of fixed tables: too big for the stack.
  std::unique_ptr<fmt_writer> writer = std::make_unique<fmt_writer>();
  // The writer keeps the address of this member as its user pointer. Tests that start over assign
  // a new Sink to it, which clears the contents but keeps the address valid.
  Sink sink;

  // Takes the writer to the point where blocks can follow. The descriptors may go away on return
  // because init copies them. The function returns void because ASSERT_EQ leaves it with a plain
  // return.
  void open(std::vector<column_descriptor> cols, double epsilon = 0.5) {
    ASSERT_EQ(fmt_writer_init(writer.get(), cols.data(), static_cast<uint32_t>(cols.size()),
                              sink_write, &sink, epsilon),
              KELVA_OK);
    ASSERT_EQ(fmt_writer_write_header(writer.get()), KELVA_OK);
  }
  // Cuts block b out of the sink by its index entry, so a wrong offset or size shows up as wrong
  // bytes. The result is a copy and stays valid when the sink grows; b must be below num_blocks.
  Bytes record(uint32_t b) const {
    const block_index_entry& e = writer->blocks[b];
    return Bytes(sink.bytes.begin() + static_cast<long>(e.offset),
                 sink.bytes.begin() + static_cast<long>(e.offset + e.size));
  }
};

TEST_F(FmtWriterTest, EmptyFileIsByteExact) {
  open({column("v")}, 0.5);
  ASSERT_EQ(fmt_writer_write_footer(writer.get()), KELVA_OK);

  // 64 fixed header bytes, 12 for the column (name length, one name byte, type, codec, 8-byte
  // bound) and 8 for the footer offset make 84. Without blocks the footer has no entries, so it
  // starts at 76, right behind the header.
  Bytes expected(84, 0);
  // Six bytes take in the terminating zero, which is part of the magic.
  std::memcpy(expected.data(), "KELVA", 6);
  expected[6] = 3;  // version
  expected[8] = 1;  // one column
  kelva::store_f64_le(&expected[22], 0.5);
  expected[64] = 1;  // name length
  expected[65] = 'v';
  // type 0, codec 0 and the column's own bound 0.0 are zero bytes at 66..75
  kelva::store_u64_le(&expected[76], 76);  // footer offset
  EXPECT_EQ(sink.bytes, expected);
  EXPECT_EQ(writer->bytes_written, 84u);
}

TEST_F(FmtWriterTest, HeaderCarriesColumnsAndTheirBounds) {
  const column_descriptor cols[2] = {column("temp", KELVA_COL_INT32),
                                     column("rh", KELVA_COL_FLOAT32)};
  ASSERT_EQ(fmt_writer_init(writer.get(), cols, 2, sink_write, &sink, 0.25), KELVA_OK);
  EXPECT_EQ(writer->col_epsilon[0], 0.0);
  // The owner fills the per-column bounds between init and header.
  writer->col_epsilon[0] = 0.125;
  writer->col_epsilon[1] = -1.0;  // written unchanged
  ASSERT_EQ(fmt_writer_write_header(writer.get()), KELVA_OK);
  const Bytes& f = sink.bytes;
  // An entry takes 11 bytes besides its name. The first covers 64 to 78 and the second 79 to 91,
  // which gives the positions used below and a total of 92.
  ASSERT_EQ(f.size(), 64u + (11 + 4) + (11 + 2));
  EXPECT_EQ(0, std::memcmp(f.data(), "KELVA\0", 6));
  EXPECT_EQ(kelva::load_u16_le(&f[6]), 3);
  EXPECT_EQ(kelva::load_u16_le(&f[8]), 2);
  EXPECT_EQ(kelva::load_f64_le(&f[22]), 0.25);
  // Bytes 22 to 29 hold the global bound and are skipped. The rest of the range includes the total
  // rows and both timestamps, which the header leaves at 0.
  for (size_t i = 10; i < 64; ++i) {
    if (i < 22 || i >= 30) {
      EXPECT_EQ(f[i], 0) << "reserved byte " << i;
    }
  }
  EXPECT_EQ(f[64], 4);
  EXPECT_EQ(std::string(f.begin() + 65, f.begin() + 69), "temp");
  EXPECT_EQ(f[69], KELVA_COL_INT32);
  EXPECT_EQ(f[70], 0);  // codec byte of an unrouted descriptor
  EXPECT_EQ(kelva::load_f64_le(&f[71]), 0.125);
  EXPECT_EQ(f[79], 2);
  EXPECT_EQ(std::string(f.begin() + 80, f.begin() + 82), "rh");
  EXPECT_EQ(f[82], KELVA_COL_FLOAT32);
  EXPECT_EQ(kelva::load_f64_le(&f[84]), -1.0);
}

TEST_F(FmtWriterTest, LongNamesAreCutTo63Bytes) {
  const std::string name63(63, 'a');
  column_descriptor unterminated{};
  std::memset(unterminated.name, 'b', sizeof unterminated.name);  // 64 bytes, no zero
  open({column(name63.c_str()), unterminated});
  // Init clears the descriptors and copies at most 63 bytes, so the last byte stays zero even when
  // the source has no terminator.
  EXPECT_EQ(writer->cols[1].name[63], '\0');
  const Bytes& f = sink.bytes;
  ASSERT_EQ(f[64], 63);
  EXPECT_EQ(std::string(f.begin() + 65, f.begin() + 128), name63);
  // The first entry is 11 + 63 = 74 bytes long, so the second starts at 138.
  const size_t second = 64 + 11 + 63;
  ASSERT_EQ(f[second], 63);
  EXPECT_EQ(std::string(f.begin() + second + 1, f.begin() + second + 64), std::string(63, 'b'));
  EXPECT_EQ(f.size(), second + 11 + 63);
}

TEST_F(FmtWriterTest, BlockRecordLayoutAndChecksum) {
  open({column("a"), column("b")});
  const uint64_t header_size = sink.bytes.size();
  BlockFixture fx(2, 100, -5, 990);
  // Codec 1 with 3 cubic segments of 34 bytes and a residual stream; column b stays raw.
  fx.set_column(0, KELVA_CODEC_PLA_CHEB3, Bytes(3 * 34, 0x5A), Bytes{1, 2, 3, 4, 5});
  ASSERT_EQ(fmt_writer_write_block(writer.get(), &fx.block), KELVA_OK);

  ASSERT_EQ(writer->num_blocks, 1u);
  EXPECT_EQ(writer->blocks[0].offset, header_size);
  EXPECT_EQ(writer->bytes_written, sink.bytes.size());
  const Bytes r = record(0);
  // 28 fixed bytes, 9 of timestamps, 116 for column a, 65 for column b and 4 for the checksum: 222
  // in all. The 9 in each column entry is the codec byte plus two 4-byte lengths.
  ASSERT_EQ(r.size(), 28 + 9 + (9 + 102 + 5) + (9 + 56) + 4);
  EXPECT_EQ(kelva::load_u32_le(&r[0]), 0u);
  EXPECT_EQ(kelva::load_u32_le(&r[4]), 100u);
  EXPECT_EQ(kelva::load_i64_le(&r[8]), -5);
  EXPECT_EQ(kelva::load_i64_le(&r[16]), 990);
  EXPECT_EQ(kelva::load_u32_le(&r[24]), 9u);
  EXPECT_TRUE(std::equal(fx.ts_section.begin(), fx.ts_section.end(), r.begin() + 28));
  size_t at = 28 + 9;
  EXPECT_EQ(r[at], KELVA_CODEC_PLA_CHEB3);
  EXPECT_EQ(kelva::load_u32_le(&r[at + 1]), 102u);
  // The auxiliary length follows the payload, so it sits 1 + 4 + 102 bytes into the entry, and the
  // stream itself starts 4 bytes later.
  EXPECT_EQ(kelva::load_u32_le(&r[at + 5 + 102]), 5u);
  EXPECT_EQ(r[at + 9 + 102], 1);
  at += 9 + 102 + 5;
  EXPECT_EQ(r[at], KELVA_CODEC_RAW_STATS);
  EXPECT_EQ(kelva::load_u32_le(&r[at + 1]), 56u);
  EXPECT_EQ(kelva::load_u32_le(&r[at + 5 + 56]), 0u);  // raw: no auxiliary stream
  at += 9 + 56;
  ASSERT_EQ(at + 4, r.size());  // the checksum follows the last entry directly

  const uint32_t stored = kelva::load_u32_le(&r[r.size() - 4]);
  EXPECT_EQ(stored, kelva_crc32c_of(r.data(), r.size() - 4));
  // Inverts each of the 218 covered bytes in turn. A CRC-32 detects any change confined to one
  // byte, so the equality above can only hold if the stored value was computed over exactly these
  // bytes.
  for (size_t i = 0; i + 4 < r.size(); ++i) {
    Bytes flipped = r;
    flipped[i] ^= 0xFF;
    ASSERT_NE(kelva_crc32c_of(flipped.data(), flipped.size() - 4), stored) << "byte " << i;
  }
}

TEST_F(FmtWriterTest, FooterIndexesEveryBlock) {
  open({column("a"), column("b")});
  // The row counts include both limits, 4096 and 1. The blocks are out of time order on purpose of
  // coverage: the smallest timestamp comes from the second and the largest from the third, so
  // neither can be taken from the first block alone.
  const struct {
    uint32_t rows;
    int64_t first, last;
  } blocks[] = {{4096, 100, 5000}, {1, -7, -7}, {17, 6000, 9000}};
  for (const auto& b : blocks) {
    BlockFixture fx(2, b.rows, b.first, b.last);
    // Set for column 1 only, so that swapped statistics rows would be noticed.
    fx.block.cols[1].stats.num_segments = 9;
    ASSERT_EQ(fmt_writer_write_block(writer.get(), &fx.block), KELVA_OK);
  }
  const uint64_t footer_offset = sink.bytes.size();
  ASSERT_EQ(fmt_writer_write_footer(writer.get()), KELVA_OK);
  const Bytes& f = sink.bytes;
  // Each block has a 32-byte entry plus 36 bytes per column, 104 here; with the 8-byte footer
  // offset the footer takes 320 bytes.
  ASSERT_EQ(f.size(), footer_offset + 3 * (32 + 36 * 2) + 8);
  EXPECT_EQ(kelva::load_u64_le(&f[f.size() - 8]), footer_offset);
  EXPECT_EQ(writer->total_rows, 4096u + 1 + 17);
  EXPECT_EQ(writer->ts_min, -7);
  EXPECT_EQ(writer->ts_max, 9000);

  // The header ends at 88. Each record is 163 bytes, as the fixture's payloads do not depend on
  // the row count, so the blocks start at 88, 251 and 414 and the footer at 577.
  uint64_t expected_offset = 64 + 2 * (11 + 1);  // block 0 starts right after the header
  const uint8_t* p = &f[footer_offset];
  for (uint32_t b = 0; b < 3; ++b, p += 32 + 36 * 2) {
    EXPECT_EQ(kelva::load_u64_le(p), expected_offset);
    const uint32_t size = kelva::load_u32_le(p + 8);
    EXPECT_EQ(size, writer->blocks[b].size);
    EXPECT_EQ(kelva::load_u32_le(p + 12), blocks[b].rows);
    EXPECT_EQ(kelva::load_i64_le(p + 16), blocks[b].first);
    EXPECT_EQ(kelva::load_i64_le(p + 24), blocks[b].last);
    for (uint32_t c = 0; c < 2; ++c) {
      const uint8_t* s = p + 32 + 36 * c;
      EXPECT_EQ(kelva::load_f64_le(s), -1.5 - c);
      EXPECT_EQ(kelva::load_f64_le(s + 8), 2.5 + c);
      EXPECT_EQ(kelva::load_f64_le(s + 16), 10.0 * (c + 1));
      EXPECT_EQ(kelva::load_u64_le(s + 24), blocks[b].rows);
      EXPECT_EQ(kelva::load_u32_le(s + 32), c == 1 ? 9u : 0u);
    }
    expected_offset += size;  // records lie back to back
  }
  EXPECT_EQ(expected_offset, footer_offset);
}

// Flagged statistics take the upper half of the count's word, which only version 6 footers
// have: under an older header the footer is refused before any byte goes out.
TEST_F(FmtWriterTest, FlaggedStatisticsNeedAHeaderOfVersion6) {
  for (const uint16_t version : {kelva::kCodedGridFormatVersion, kelva::kStatsFlagsFormatVersion}) {
    sink = Sink{};
    const column_descriptor cols[2] = {column("a"), column("b")};
    ASSERT_EQ(fmt_writer_init(writer.get(), cols, 2, sink_write, &sink, 0.5), KELVA_OK);
    // Has to come after init, which resets the version, and before the header, which writes it
    // out. The footer check uses this same field.
    writer->version = version;
    ASSERT_EQ(fmt_writer_write_header(writer.get()), KELVA_OK);
    BlockFixture fx(2, 300, 1, 2);
    fx.block.cols[1].stats.flags = kelva::kStatsFromDecodedValues;
    // A block with flagged statistics is accepted under either version; the flags are not part of
    // the record and only matter once the footer is written.
    ASSERT_EQ(fmt_writer_write_block(writer.get(), &fx.block), KELVA_OK);
    const uint64_t footer_offset = sink.bytes.size();
    if (version < kelva::kStatsFlagsFormatVersion) {
      EXPECT_EQ(fmt_writer_write_footer(writer.get()), KELVA_ERR_PARAM);
      EXPECT_EQ(sink.bytes.size(), footer_offset);
      continue;
    }
    ASSERT_EQ(fmt_writer_write_footer(writer.get()), KELVA_OK);
    // Skips the 32-byte block entry to reach column 0; column 1 follows 36 bytes later.
    const uint8_t* s = &sink.bytes[footer_offset + 32];
    EXPECT_EQ(kelva::load_u64_le(s + 24), 300u);  // unflagged: the same bytes as before
    // The word is little-endian, so the count is in its first 4 bytes and the flags are in the
    // next 4, at 28. The segment count keeps its place at 32.
    EXPECT_EQ(kelva::load_u32_le(s + 36 + 24), 300u);
    EXPECT_EQ(kelva::load_u32_le(s + 36 + 28), kelva::kStatsFromDecodedValues);
    EXPECT_EQ(kelva::load_u32_le(s + 36 + 32), 0u);
  }
}

TEST_F(FmtWriterTest, BlockAfter512IsRefusedBeforeAnyByte) {
  open({column("v")});
  BlockFixture fx(1, 10, 0, 9);
  for (int b = 0; b < 512; ++b)
    ASSERT_EQ(fmt_writer_write_block(writer.get(), &fx.block), KELVA_OK);
  const size_t before = sink.bytes.size();
  const int calls = sink.calls;
  EXPECT_EQ(fmt_writer_write_block(writer.get(), &fx.block), KELVA_ERR_FULL);
  EXPECT_EQ(sink.bytes.size(), before);
  EXPECT_EQ(sink.calls, calls);
  EXPECT_EQ(writer->num_blocks, 512u);

  // A refused block does not spoil the writer: the file can still be closed, with 512 entries of
  // 68 bytes.
  ASSERT_EQ(fmt_writer_write_footer(writer.get()), KELVA_OK);
  const Bytes& f = sink.bytes;
  const uint64_t footer_offset = kelva::load_u64_le(&f[f.size() - 8]);
  EXPECT_EQ(footer_offset, before);
  EXPECT_EQ((f.size() - 8 - footer_offset) / (32 + 36), 512u);
  EXPECT_EQ((f.size() - 8 - footer_offset) % (32 + 36), 0u);
}

// Refusing the k-th callback call, for every k that falls inside the header, a block or the
// footer: the status comes back unchanged, the byte count is what the sink holds, and a
// block that did not finish is not in the index.
TEST_F(FmtWriterTest, FailingSinkLeavesTruePositionAndNoPartialBlock) {
  column_descriptor cols[2] = {column("a"), column("b")};
  BlockFixture fx(2, 64, 10, 20);
  // Column a has an auxiliary stream and column b has none, so a block makes 5 calls for the first
  // and 4 for the second.
  fx.set_column(0, KELVA_CODEC_PLA_LINEAR, Bytes(18 * 2, 7), Bytes{9, 9});
  // Count the calls a clean run makes.
  {
    ASSERT_EQ(fmt_writer_init(writer.get(), cols, 2, sink_write, &sink, 0), KELVA_OK);
    ASSERT_EQ(fmt_writer_write_header(writer.get()), KELVA_OK);
    ASSERT_EQ(fmt_writer_write_block(writer.get(), &fx.block), KELVA_OK);
    ASSERT_EQ(fmt_writer_write_block(writer.get(), &fx.block), KELVA_OK);
    ASSERT_EQ(fmt_writer_write_footer(writer.get()), KELVA_OK);
  }
  const Bytes clean = sink.bytes;
  const int total_calls = sink.calls;
  // A clean run makes 82 calls: 19 for the header, 16 for each block and 31 for the footer. With k
  // = 35 the checksum of the first block is refused, so its whole body is in the sink and yet no
  // block may be indexed.
  for (int k = 1; k <= total_calls; ++k) {
    sink = Sink{};
    sink.fail_at = k;
    // Alternates between two statuses, so a writer that replaced the sink's status with a fixed
    // one would fail on half of the calls.
    sink.failure = static_cast<kelva_status_t>(k % 2 == 0 ? KELVA_ERR_IO : 42);
    ASSERT_EQ(fmt_writer_init(writer.get(), cols, 2, sink_write, &sink, 0), KELVA_OK);
    kelva_status_t status = fmt_writer_write_header(writer.get());
    uint32_t blocks_done = 0;
    for (int b = 0; b < 2 && status == KELVA_OK; ++b) {
      status = fmt_writer_write_block(writer.get(), &fx.block);
      if (status == KELVA_OK) ++blocks_done;
    }
    if (status == KELVA_OK) status = fmt_writer_write_footer(writer.get());
    ASSERT_EQ(status, sink.failure) << "call " << k;
    EXPECT_EQ(writer->bytes_written, sink.bytes.size()) << "call " << k;
    EXPECT_EQ(writer->num_blocks, blocks_done) << "call " << k;
    EXPECT_EQ(writer->total_rows, 64u * blocks_done);
    // Folding must be switched off on the failure path too, including when the body of a block
    // breaks off.
    EXPECT_FALSE(writer->crc_active);
    // What was accepted has to be a prefix of the clean file, which also shows that nothing was
    // sent after the refusal.
    EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), clean.begin()));
  }
}

TEST_F(FmtWriterTest, AppendedRecordIsCopiedAndIndexed) {
  open({column("a"), column("b")});
  BlockFixture fx(2, 33, 1, 2);
  ASSERT_EQ(fmt_writer_write_block(writer.get(), &fx.block), KELVA_OK);
  const Bytes copy = record(0);
  // One row for two columns, with a segment count of 4 and the flags left at zero.
  const col_block_stats stats[1] = {{1, 2, 3, 33, 4}};
  // The times 50 and 60 differ from the 1 and 2 inside the record: the index takes the arguments
  // and does not parse the bytes, which must arrive unchanged.
  ASSERT_EQ(fmt_writer_append_record(writer.get(), copy.data(), static_cast<uint32_t>(copy.size()),
                                     33, 50, 60, stats, 1),
            KELVA_OK);
  ASSERT_EQ(writer->num_blocks, 2u);
  EXPECT_EQ(writer->blocks[1].offset, writer->blocks[0].offset + copy.size());
  EXPECT_EQ(writer->blocks[1].size, copy.size());
  EXPECT_EQ(writer->blocks[1].ts_first, 50);
  EXPECT_EQ(writer->stats[1][0].num_segments, 4u);
  EXPECT_EQ(writer->stats[1][1].count, 0u);  // not given: zero
  EXPECT_EQ(writer->ts_max, 60);
  EXPECT_EQ(record(1), copy);
  EXPECT_EQ(writer->bytes_written, sink.bytes.size());
}

TEST_F(FmtWriterTest, RejectsBadArguments) {
  column_descriptor cols[65];
  for (auto& c : cols) c = column("x");
  fmt_writer* w = writer.get();
  EXPECT_EQ(fmt_writer_init(nullptr, cols, 1, sink_write, &sink, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_writer_init(w, nullptr, 1, sink_write, &sink, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_writer_init(w, cols, 1, nullptr, &sink, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_writer_init(w, cols, 0, sink_write, &sink, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_writer_init(w, cols, 65, sink_write, &sink, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_writer_init(w, cols, 64, sink_write, &sink, 0), KELVA_OK);
  EXPECT_EQ(fmt_writer_write_header(nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_writer_write_footer(nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_writer_write_block(w, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(sink.calls, 0);

  // Starts again with one column, because check_block looks at as many columns as the writer has
  // and the fixtures below fill just one.
  ASSERT_EQ(fmt_writer_init(w, cols, 1, sink_write, &sink, 0), KELVA_OK);
  // Each case breaks one property of an otherwise valid block. For the auxiliary stream it is
  // enough to set a length, since a raw column's pointer is already null. Codec 256 is the first
  // value that would be cut to another one, 0, when stored in a byte.
  struct Case {
    const char* what;
    void (*spoil)(encoded_block&);
  } cases[] = {
      {"no rows", [](encoded_block& b) { b.num_rows = 0; }},
      {"4097 rows", [](encoded_block& b) { b.num_rows = 4097; }},
      {"missing timestamps", [](encoded_block& b) { b.ts_section = nullptr; }},
      {"missing payload", [](encoded_block& b) { b.cols[0].payload = nullptr; }},
      {"missing aux", [](encoded_block& b) { b.cols[0].aux_len = 3; }},
      {"codec beyond a byte", [](encoded_block& b) { b.cols[0].codec = 256; }},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one defect from hiding behind the one before it.
    BlockFixture fx(1, 10, 0, 9);
    c.spoil(fx.block);
    EXPECT_EQ(fmt_writer_write_block(w, &fx.block), KELVA_ERR_PARAM) << c.what;
    EXPECT_EQ(sink.calls, 0) << c.what;
    EXPECT_EQ(w->num_blocks, 0u);
  }
}

}  // namespace
