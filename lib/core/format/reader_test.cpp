/*
 * Checks the format reader against data files built in memory and then damaged at known offsets.
 * Most tests turn a spec into bytes, patch a field, open the result through open_bytes and compare
 * the status or the parsed record. Opening reads the header and footer but no block record, so
 * damage inside a block shows up only when that block is read. The last tests need no reader:
 * hand_block assembles a single record whose lengths are then overwritten one by one, and the
 * framing and column walk must refuse each of them.
 */
#include "core/format/reader.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/bytes.h"
#include "core/format/reader_test_support.h"

namespace {

using kelva_test::build_file;
using kelva_test::Bytes;
using kelva_test::downgrade;
using kelva_test::MemSource;
using kelva_test::simple_spec;

// Keeps a reader together with the source its callbacks read from. The reader stores a pointer to
// source as its user argument, so an Opened must stay where it is for as long as blocks are read.
// The record itself is on the heap because its fixed tables take over a megabyte.
struct Opened {
  std::unique_ptr<fmt_reader> reader = std::make_unique<fmt_reader>();
  MemSource source;
  kelva_status_t status = KELVA_OK;
};

// Opens file with its true size and returns the outcome whatever the status, so callers check
// status before using the record. The heap allocation keeps the address of source valid after the
// return. The bytes are borrowed, not copied: file must outlive any block read.
std::unique_ptr<Opened> open_bytes(const Bytes& file) {
  auto opened = std::make_unique<Opened>();
  opened->source.bytes = &file;
  opened->status = fmt_reader_open(opened->reader.get(), kelva_test::mem_read, kelva_test::mem_seek,
                                   &opened->source, file.size());
  return opened;
}

TEST(FmtReader, OpensAFileAndDerivesItsTotals) {
  kelva_test::FileSpec spec = simple_spec(3, 100, 2);
  spec.col_epsilon = {0.25, 0};
  spec.blocks[1].ts[0] = 5;  // the smallest first timestamp need not be block 0's
  const Bytes file = build_file(spec);
  auto opened = open_bytes(file);
  ASSERT_EQ(opened->status, KELVA_OK);
  const fmt_reader& r = *opened->reader;
  EXPECT_EQ(r.version, 3);
  EXPECT_EQ(r.num_cols, 2u);
  EXPECT_EQ(r.num_blocks, 3u);
  EXPECT_EQ(r.total_rows, 300u);
  EXPECT_EQ(r.epsilon_b, 0.5);
  EXPECT_EQ(r.ts_first, 5);
  // Rows are 10 apart starting from 1000, so the last of the 300 rows has 1000 + 10 * 299 = 3990.
  EXPECT_EQ(r.ts_last, 1000 + 10 * 299);
  EXPECT_STREQ(r.columns[0].name, "c0");
  EXPECT_STREQ(r.columns[1].name, "c1");
  EXPECT_EQ(r.columns[0].epsilon, 0.25);
  EXPECT_EQ(r.columns[1].epsilon, 0.0);
  EXPECT_EQ(r.index[1].num_rows, 100u);
  EXPECT_EQ(fmt_reader_col_stats(&r, 2, 1)->count, 100u);
  // Block 2 starts at row 200, and column 1 holds twice the row number plus 0.25. Statistics are
  // packed by the file's own column count, so this entry is number 2 * 2 + 1 = 5 of the table; a
  // stride of 64 would miss it.
  EXPECT_EQ(fmt_reader_col_stats(&r, 2, 1)->min, 200 * 2 + 0.25);
  EXPECT_EQ(fmt_reader_col_stats(&r, 1, 0)->max, 199 + 0.25);
  // Two version 3 descriptors with two-letter names take 3 + 2 + 8 = 13 bytes each, so the header
  // ends, and block 0 starts, at 64 + 26 = 90.
  EXPECT_EQ(r.index[0].offset, r.header_size);
}

TEST(FmtReader, FileBelowMinimumIsFormatWithoutARead) {
  const Bytes file = build_file(simple_spec(1, 10));
  // The minimum is 72 bytes: the 64-byte fixed header and the 8-byte footer offset. One byte less
  // must be refused from the length alone, before any callback runs.
  const Bytes short_file(file.begin(), file.begin() + 71);
  auto opened = open_bytes(short_file);
  EXPECT_EQ(opened->status, KELVA_ERR_FORMAT);
  EXPECT_EQ(opened->source.reads, 0u);
}

TEST(FmtReader, HeaderChecks) {
  const Bytes good = build_file(simple_spec(2, 10));
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    kelva_status_t expected;
  };
  // Each case changes one byte of a good file. Offset 8 is the low byte of the column count and
  // offset 64 the name length of the first descriptor. Raising the version byte alone leaves a
  // readable file: the descriptors keep their layout from version 3 on, and a count of 10 reads
  // the same as 32 or 64 bits.
  const Case cases[] = {
      {"byte 5 is not examined", 5, 'x', KELVA_OK},
      {"high version byte is not examined", 7, 1, KELVA_OK},
      {"magic", 0, 'k', KELVA_ERR_FORMAT},
      {"magic last letter", 4, 'B', KELVA_ERR_FORMAT},
      {"version 0", 6, 0, KELVA_ERR_VERSION},
      {"version 5", 6, 5, KELVA_OK},
      {"version 6", 6, 6, KELVA_OK},
      {"version 7", 6, 7, KELVA_OK},
      {"version 8", 6, 8, KELVA_ERR_VERSION},
      {"65 columns", 8, 65, KELVA_ERR_FORMAT},
      {"name of 64 bytes", 64, 64, KELVA_ERR_FORMAT},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    file[c.offset] = c.value;
    EXPECT_EQ(open_bytes(file)->status, c.expected) << c.what;
  }
}

// From version 6 the upper half of a statistics count word holds flags; before, the whole
// word is the count, and a count above the rows makes the footer unsound as it always did.
TEST(FmtReader, StatisticsFlagsShareTheCountWordFromVersion6) {
  const Bytes good = build_file(simple_spec(2, 10, 2));
  struct Case {
    const char* what;
    uint8_t version;
    uint32_t upper;  // the upper half of block 1's column-1 count word
    kelva_status_t expected;
    uint32_t flags;
  };
  // The same bits mean different things by version. With 1 in the upper half, version 5 reads a
  // count of 2^32 + 10, which is not the block's 10 rows; version 6 reads a count of 10 and flags
  // of 1.
  const Case cases[] = {
      {"version 5, upper half set", 5, 1, KELVA_ERR_FORMAT, 0},
      {"version 6, no flags", 6, 0, KELVA_OK, 0},
      {"version 6, from decoded values", 6, kelva::kStatsFromDecodedValues, KELVA_OK,
       kelva::kStatsFromDecodedValues},
      {"version 6, an unknown flag", 6, 2, KELVA_ERR_FORMAT, 0},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    file[6] = c.version;
    // Skips block 1's index entry and the statistics of column 0, then the three doubles min, max
    // and sum (24 bytes). The word is little-endian, so its upper half is 4 bytes further on.
    const uint64_t word = kelva_test::index_entry_pos(file, 2, 1) + kelva::kBlockIndexEntrySize +
                          kelva::kColBlockStatsSize + 24;
    kelva::store_u32_le(file.data() + word + 4, c.upper);
    auto opened = open_bytes(file);
    ASSERT_EQ(opened->status, c.expected) << c.what;
    // A refused file leaves an unusable record, so there is nothing more to compare.
    if (c.expected != KELVA_OK) continue;
    const fmt_reader& r = *opened->reader;
    EXPECT_EQ(fmt_reader_col_stats(&r, 1, 1)->count, 10u) << c.what;
    EXPECT_EQ(fmt_reader_col_stats(&r, 1, 1)->flags, c.flags) << c.what;
    EXPECT_EQ(fmt_stats_exact(fmt_reader_col_stats(&r, 1, 1)), c.flags == 0) << c.what;
    EXPECT_EQ(fmt_reader_col_stats(&r, 1, 0)->flags, 0u) << c.what;
  }
}

TEST(FmtReader, FooterOffsetChecks) {
  const Bytes good = build_file(simple_spec(2, 10));
  const uint64_t last = good.size() - 8;
  struct Case {
    const char* what;
    uint64_t footer;
    kelva_status_t expected;
  };
  // The offset must lie from the end of the descriptors up to the offset field itself, both ends
  // included. At the upper end the footer is 0 bytes long, which is a whole number of parts: zero.
  const Case cases[] = {
      {"past the offset field", last + 1, KELVA_ERR_FORMAT},
      {"huge", ~uint64_t{0}, KELVA_ERR_FORMAT},
      {"inside the header", 10, KELVA_ERR_FORMAT},
      {"right at the offset field: no blocks", last, KELVA_OK},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    kelva::store_u64_le(file.data() + last, c.footer);
    auto opened = open_bytes(file);
    EXPECT_EQ(opened->status, c.expected) << c.what;
    if (c.expected == KELVA_OK) {
      EXPECT_EQ(opened->reader->num_blocks, 0u);
    }
  }
}

TEST(FmtReader, FooterMustBeWholeBlockParts) {
  const Bytes one = build_file(simple_spec(1, 10, 2));
  const size_t entry = kelva::footer_block_size(2);
  const uint64_t footer = kelva_test::footer_offset_of(one);
  const Bytes entry_bytes(one.begin() + footer, one.begin() + footer + entry);

  Bytes remainder = one;  // a partial entry after the last whole one: cut or overwritten
  // Inserting before the last 8 bytes keeps the stored footer offset valid while the footer grows
  // to 2 * entry - 1 bytes, which leaves a remainder of entry - 1.
  remainder.insert(remainder.end() - 8, entry - 1, 0xAB);
  EXPECT_EQ(open_bytes(remainder)->status, KELVA_ERR_FORMAT);

  Bytes many = one;  // 600 entries: more than a file can hold
  // 600 whole parts pass the remainder test but exceed the 512 blocks the tables hold. The count
  // has to be refused before the entries are parsed, or they would be written past the end of the
  // index.
  for (int i = 1; i < 600; ++i) many.insert(many.end() - 8, entry_bytes.begin(), entry_bytes.end());
  EXPECT_EQ(open_bytes(many)->status, KELVA_ERR_FORMAT);
}

TEST(FmtReader, EmptyFileHasNoBlocks) {
  kelva_test::FileSpec spec;
  const Bytes file = build_file(spec);
  // 64 bytes of fixed header, 12 of descriptors and the 8-byte footer offset, with no footer
  // between them.
  ASSERT_EQ(file.size(), 84u);
  auto opened = open_bytes(file);
  ASSERT_EQ(opened->status, KELVA_OK);
  EXPECT_EQ(opened->reader->num_blocks, 0u);
  EXPECT_EQ(opened->reader->total_rows, 0u);
  // Without blocks there is nothing to derive the range from, so both timestamps stay as the
  // header gave them.
  EXPECT_EQ(opened->reader->ts_first, 0);
  EXPECT_EQ(opened->reader->ts_last, 0);
}

TEST(FmtReader, CutShortFileGivesTheCallbackStatus) {
  const Bytes file = build_file(simple_spec(1, 10, 3));
  // Cut inside the descriptors but claim the full length: the read callback fails.
  const Bytes cut(file.begin(), file.begin() + 80);
  MemSource source;
  source.bytes = &cut;
  auto reader = std::make_unique<fmt_reader>();
  // Calls the reader directly because open_bytes would pass the cut size. The claimed length
  // passes the size check, and the failing callback's status must come back unchanged rather than
  // as a format error.
  EXPECT_EQ(fmt_reader_open(reader.get(), kelva_test::mem_read, kelva_test::mem_seek, &source,
                            file.size()),
            KELVA_ERR_IO);
}

TEST(FmtReader, NullArguments) {
  auto reader = std::make_unique<fmt_reader>();
  EXPECT_EQ(fmt_reader_open(nullptr, kelva_test::mem_read, kelva_test::mem_seek, nullptr, 100),
            KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_reader_open(reader.get(), nullptr, kelva_test::mem_seek, nullptr, 100),
            KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_reader_open(reader.get(), kelva_test::mem_read, nullptr, nullptr, 100),
            KELVA_ERR_PARAM);
}

TEST(FmtReader, OlderVersions) {
  kelva_test::FileSpec spec = simple_spec(2, 10, 2);
  // Nonzero values, so that the zeros expected below show that no epsilon was taken from a file
  // older than version 3.
  spec.col_epsilon = {0.25, 0.75};
  const Bytes v3 = build_file(spec);
  for (uint8_t version : {1, 2}) {
    Bytes file = downgrade(v3, version);
    // Damage a payload byte of block 1: only version 2 compares checksums.
    const uint64_t offset = kelva_test::block_offset_of(file, 2, 1);
    // Looked up in the downgraded file, since descriptors without epsilons are 8 bytes shorter
    // each and the blocks move. The byte changed next lies 10 from the end, ahead of the 4
    // checksum bytes and so inside the checksummed body.
    const uint32_t size = kelva_test::block_size_of(file, 2, 1);
    file[offset + size - 10] ^= 0x40;
    auto opened = open_bytes(file);
    ASSERT_EQ(opened->status, KELVA_OK) << int(version);
    EXPECT_EQ(opened->reader->version, version);
    EXPECT_EQ(opened->reader->columns[0].epsilon, 0.0);
    EXPECT_EQ(opened->reader->columns[1].epsilon, 0.0);
    EXPECT_STREQ(opened->reader->columns[1].name, "c1");
    EXPECT_EQ(opened->reader->total_rows, 20u);
    Bytes buffer(size);
    uint32_t length = 0;
    EXPECT_EQ(fmt_reader_read_block_raw(opened->reader.get(), 0, buffer.data(), size, &length),
              KELVA_OK);
    EXPECT_EQ(fmt_reader_read_block_raw(opened->reader.get(), 1, buffer.data(), size, &length),
              version == 1 ? KELVA_OK : KELVA_ERR_CORRUPT);
  }
}

TEST(FmtReaderBlock, ReadsBlocksAndChecksTheirBounds) {
  Bytes file = build_file(simple_spec(3, 50));
  auto opened = open_bytes(file);
  ASSERT_EQ(opened->status, KELVA_OK);
  const fmt_reader* r = opened->reader.get();
  const uint32_t size = r->index[2].size;
  Bytes buffer(size + 1);
  uint32_t length = 0;
  EXPECT_EQ(fmt_reader_read_block_raw(r, 2, buffer.data(), size, &length), KELVA_OK);
  EXPECT_EQ(length, size);
  EXPECT_EQ(0, std::memcmp(buffer.data(), file.data() + r->index[2].offset, size));
  EXPECT_EQ(fmt_reader_read_block_raw(r, 3, buffer.data(), size, &length), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(fmt_reader_read_block_raw(r, 2, buffer.data(), size - 1, &length), KELVA_ERR_MEMORY);
  EXPECT_EQ(fmt_reader_read_block_raw(nullptr, 0, buffer.data(), size, &length), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_reader_read_block_raw(r, 0, nullptr, size, &length), KELVA_ERR_PARAM);
  EXPECT_EQ(fmt_reader_read_block_raw(r, 0, buffer.data(), size, nullptr), KELVA_ERR_PARAM);

  // Index entries that reach past the end of the file, also by 64-bit wrap-around.
  fmt_reader* w = opened->reader.get();
  // Changed after opening, because fmt_reader_open would refuse such an entry. One byte too far
  // leaves size - 1 bytes in the file for a record of size bytes.
  w->index[1].offset = file.size() - w->index[1].size + 1;
  EXPECT_EQ(fmt_reader_read_block_raw(r, 1, buffer.data(), buffer.size(), &length),
            KELVA_ERR_FORMAT);
  // Here offset + size wraps around to size - 3, which looks like a position inside the file. The
  // reader therefore compares the size with what remains after the offset and never adds the two.
  w->index[1].offset = ~uint64_t{0} - 2;
  EXPECT_EQ(fmt_reader_read_block_raw(r, 1, buffer.data(), buffer.size(), &length),
            KELVA_ERR_FORMAT);
  w->index[1].offset = file.size() - w->index[1].size;  // ends exactly at the end: read
  EXPECT_EQ(fmt_reader_read_block_raw(r, 1, buffer.data(), buffer.size(), &length),
            KELVA_ERR_CORRUPT);  // those bytes are the footer, not a sealed block
}

TEST(FmtReaderBlock, ChangedChecksumIsCorruptWithTheBytesInTheBuffer) {
  Bytes file = build_file(simple_spec(2, 40));
  const uint64_t offset = kelva_test::block_offset_of(file, 1, 1);
  const uint32_t size = kelva_test::block_size_of(file, 1, 1);
  // Flips a bit of the stored checksum itself; the body stays intact.
  file[offset + size - 1] ^= 0x01;
  auto opened = open_bytes(file);
  ASSERT_EQ(opened->status, KELVA_OK);
  Bytes buffer(size, 0);
  uint32_t length = 0;
  EXPECT_EQ(fmt_reader_read_block_raw(opened->reader.get(), 1, buffer.data(), size, &length),
            KELVA_ERR_CORRUPT);
  EXPECT_EQ(length, size);
  EXPECT_EQ(0, std::memcmp(buffer.data(), file.data() + offset, size));
}

// A block record assembled field by field, to damage one length at a time.
Bytes hand_block(uint16_t seek_count, uint32_t stream_len, uint32_t payload_len, uint32_t aux_len) {
  Bytes b(28);
  // The section length covers the seek count (2 bytes), 16 bytes per seek entry, the stream length
  // (4) and the stream. For hand_block(3, 20, 7, 5) that is 6 + 48 + 20 = 74, so the columns start
  // at 28 + 74 = 102.
  const uint32_t section = 6 + 16u * seek_count + stream_len;
  kelva::store_u32_le(b.data() + 24, section);
  b.resize(b.size() + 2);
  kelva::store_u16_le(b.data() + 28, seek_count);
  b.resize(b.size() + 16u * seek_count + 4);
  kelva::store_u32_le(b.data() + 30 + 16u * seek_count, stream_len);
  b.resize(b.size() + stream_len);
  for (int col = 0; col < 2; ++col) {
    const size_t p = b.size();
    b.resize(p + 9 + payload_len + aux_len);
    b[p] = KELVA_CODEC_RAW_STATS;
    kelva::store_u32_le(b.data() + p + 1, payload_len);
    kelva::store_u32_le(b.data() + p + 5 + payload_len, aux_len);
  }
  // Room for the checksum, left zero because neither framing nor the column walk compares it. Its
  // 4 bytes are also too few for the 5 that begin a column entry, which is what stops a walk past
  // the last column.
  b.resize(b.size() + 4);
  return b;
}

TEST(FmtBlockFrame, LocatesTimestampsAndColumnEntries) {
  const Bytes b = hand_block(3, 20, 7, 5);
  fmt_block_frame frame;
  ASSERT_EQ(fmt_block_frame_parse(b.data(), b.size(), &frame), KELVA_OK);
  EXPECT_EQ(frame.seek_count, 3);
  EXPECT_EQ(frame.seek, b.data() + 30);
  EXPECT_EQ(frame.ts_stream, b.data() + 34 + 48);
  EXPECT_EQ(frame.ts_stream_len, 20u);
  EXPECT_EQ(frame.col_offset, 28u + 6 + 48 + 20);
  fmt_column_entry entry;
  ASSERT_EQ(fmt_block_find_column(b.data(), b.size(), frame.col_offset, 1, &entry), KELVA_OK);
  EXPECT_EQ(entry.payload, b.data() + frame.col_offset + 21 + 5);
  EXPECT_EQ(entry.payload_len, 7u);
  EXPECT_EQ(entry.aux_len, 5u);
  EXPECT_EQ(entry.entry_size, 21u);
  EXPECT_EQ(entry.codec, uint32_t{KELVA_CODEC_RAW_STATS});
  // After two entries of 21 bytes the walk stands at 102 + 42 = 144 of 148 bytes, too near the end
  // for a third.
  EXPECT_EQ(fmt_block_find_column(b.data(), b.size(), frame.col_offset, 2, &entry),
            KELVA_ERR_FORMAT);
}

TEST(FmtBlockFrame, LengthsThatLeaveTheBlockAreFormat) {
  // Section of 6 + 32 + 12 = 50 bytes, columns from 78, two entries of 16 bytes and the checksum:
  // 114 bytes in all. The values below are chosen against these sizes.
  const Bytes good = hand_block(2, 12, 7, 0);
  const uint64_t cols = 28 + 6 + 32 + 12;
  struct Case {
    const char* what;
    size_t offset;  // where a u32 (or u16 for E) is overwritten
    uint32_t value;
    bool u16;
  };
  // The close cases miss by little: 3 seek entries need 48 bytes where 50 - 6 = 44 are left, and a
  // stream of 13 bytes has room for 12.
  const Case frame_cases[] = {
      {"T past the block", 24, 1000, false},      {"T too short for E and L", 24, 3, false},
      {"E past the section", 28, 3, true},        {"E huge", 28, 0xFFFF, true},
      {"L past the section", 30 + 32, 13, false}, {"L huge", 30 + 32, 0xFFFFFFFF, false},
  };
  for (const Case& c : frame_cases) {
    Bytes b = good;
    // The seek count is only 2 bytes wide; a 32-bit store would also overwrite the start of the
    // first seek entry.
    if (c.u16) {
      kelva::store_u16_le(b.data() + c.offset, static_cast<uint16_t>(c.value));
    } else {
      kelva::store_u32_le(b.data() + c.offset, c.value);
    }
    fmt_block_frame frame;
    EXPECT_EQ(fmt_block_frame_parse(b.data(), b.size(), &frame), KELVA_ERR_FORMAT) << c.what;
  }
  fmt_block_frame frame;
  EXPECT_EQ(fmt_block_frame_parse(good.data(), 27, &frame), KELVA_ERR_FORMAT);

  // In the last case the second entry starts at 94, leaving 15 bytes after its codec and length. A
  // payload of 12 fits, but the 3 bytes behind it cannot hold the 4-byte aux length.
  const Case column_cases[] = {
      {"P past the block", cols + 1, 1000, false},
      {"P huge", cols + 1, 0xFFFFFFFF, false},
      {"A past the block", cols + 5 + 7, 1000, false},
      {"A huge", cols + 5 + 7, 0xFFFFFFFF, false},
      {"second P past the block", cols + 16 + 1, 12, false},
  };
  for (const Case& c : column_cases) {
    Bytes b = good;
    kelva::store_u32_le(b.data() + c.offset, c.value);
    fmt_column_entry entry;
    EXPECT_EQ(fmt_block_find_column(b.data(), b.size(), cols, 1, &entry), KELVA_ERR_FORMAT)
        << c.what;
  }
  fmt_column_entry entry;
  EXPECT_EQ(fmt_block_find_column(good.data(), good.size(), good.size(), 0, &entry),
            KELVA_ERR_FORMAT);
  // A huge column number must end the walk at the record's end, here at the third step, not run on
  // through memory.
  EXPECT_EQ(fmt_block_find_column(good.data(), good.size(), cols, 0xFFFFFFFF, &entry),
            KELVA_ERR_FORMAT);
}

}  // namespace
