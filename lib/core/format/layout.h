// The data file layout: on-disk record sizes, limits and the in-memory records shared by
// the encoder, the format writer and reader, the block providers and the stores.
//
//   file        := header block_record* footer footer_offset:u64
//   header      := "KELVA\0" version:u16 num_cols:u16 reserved:u32 total_rows:u64
//                  epsilon:f64 ts_first:i64 ts_last:i64 reserved[18] column_descriptor*
//   column_descriptor := L:u8 name[L] type:u8 codec:u8 epsilon:f64 (epsilon from version 3)
//   block_record := flags:u32 num_rows:u32 ts_first:i64 ts_last:i64
//                   T:u32 ts_section[T] column_entry* crc32c:u32
//   ts_section  := E:u16 seek_entry[E] L:u32 dod_stream[L]
//   seek_entry  := ts:i64 row:u32 offset:u32
//   column_entry := codec:u8 P:u32 payload[P] A:u32 aux[A]
//   footer      := (block_index_entry col_block_stats[num_cols])*
//   block_index_entry := offset:u64 size:u32 num_rows:u32 ts_first:i64 ts_last:i64
//   col_block_stats   := min:f64 max:f64 sum:f64 count:u64 num_segments:u32
//                        (from version 6: count:u32 stats_flags:u32 in place of count:u64)
#ifndef KELVA_CORE_FORMAT_LAYOUT_H
#define KELVA_CORE_FORMAT_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "kelva.h"

// Codec identifiers: the byte stored with every column entry of every block.
enum kelva_codec_id : uint32_t {
  KELVA_CODEC_PLA_LINEAR = 0,
  KELVA_CODEC_PLA_CHEB3 = 1,
  KELVA_CODEC_RAW_STATS = 3,
  KELVA_CODEC_RLE = 6,
  KELVA_CODEC_DECIMAL = 7,
  KELVA_CODEC_QUANT8 = 8,
  KELVA_CODEC_QUANT16 = 9,
  KELVA_CODEC_GRID = 10,  // from format version 4 on (entropy-coded frames from 5, banded 7)
};

namespace kelva {

// Files are written as version 3 unless a block uses a codec that version 3 readers do not
// know (the grid codec); the header then says version 4, so that those readers refuse the
// file rather than misread it; and version 5 once a grid payload has entropy-coded frames,
// which version 4 readers do not know. Version 6 is only ever a repaired file whose footer
// holds statistics flagged as rebuilt from decoded values, which earlier readers would take
// for exact ones. Version 7 once a grid payload has banded frames, which version 6 readers
// do not know (it may hold flagged statistics too). Readers accept 1 to 7.
constexpr uint16_t kFormatVersion = 3;
constexpr uint16_t kNewCodecsFormatVersion = 4;
constexpr uint16_t kCodedGridFormatVersion = 5;
constexpr uint16_t kStatsFlagsFormatVersion = 6;
constexpr uint16_t kBandedGridFormatVersion = 7;
constexpr uint16_t kMaxFormatVersion = 7;
constexpr size_t kVersionOffset = 6;
// Bits of a block record's first word (0 up to version 3). Version 4 sets
// kBlockFlagTimestampRuns when the timestamp stream is in run form (codecs/ts_runs.h).
constexpr uint32_t kBlockFlagTimestampRuns = 1;
// Bits of a column's footer statistics (stored from version 6 on, 0 in every earlier file).
// kStatsFromDecodedValues: min, max and sum were taken from the block's decoded values when
// its footer was lost (segment columns decode only to within their bound), so they describe
// the values written only to within that bound; queries answer such a block from its entry.
constexpr uint32_t kStatsFromDecodedValues = 1;
constexpr uint32_t kStatsKnownFlags = kStatsFromDecodedValues;
constexpr uint16_t kMinFormatVersion = 1;
constexpr char kMagic[6] = {'K', 'E', 'L', 'V', 'A', '\0'};

constexpr uint32_t kMaxColumns = KELVA_MAX_COLUMNS;
constexpr uint32_t kMaxNameLen = KELVA_MAX_NAME_LEN;
constexpr uint32_t kBlockRows = KELVA_BLOCK_ROWS;
constexpr uint32_t kMaxBlocks = KELVA_MAX_BLOCKS;
constexpr uint32_t kMaxSeekEntries = 32;
constexpr uint32_t kSeekInterval = 256;

// On-disk sizes.
constexpr size_t kHeaderFixedSize = 64;
constexpr size_t kColumnDescriptorFixedSize = 11;  // plus the name bytes
constexpr size_t kBlockRecordFixedSize = 28;       // up to and including T
constexpr size_t kBlockCrcSize = 4;
constexpr size_t kSeekEntrySize = 16;
constexpr size_t kColumnEntryFixedSize = 9;  // codec, P, A
constexpr size_t kBlockIndexEntrySize = 32;
constexpr size_t kColBlockStatsSize = 36;
constexpr size_t kFooterOffsetSize = 8;
// Shorter files cannot hold a header and a footer offset.
constexpr size_t kMinFileSize = kHeaderFixedSize + kFooterOffsetSize;

inline constexpr size_t footer_block_size(uint32_t num_cols) {
  return kBlockIndexEntrySize + kColBlockStatsSize * static_cast<size_t>(num_cols);
}

}  // namespace kelva

extern "C" {

// In-memory column descriptor; on disk the name is length-prefixed and the rest narrower.
struct column_descriptor {
  char name[64];  // zero-terminated, at most 63 characters
  uint32_t type;  // kelva_coltype_t
  uint32_t codec;
  double epsilon;
};

struct block_index_entry {
  uint64_t offset;  // file position of the block record
  uint32_t size;    // record length, checksum included
  uint32_t num_rows;
  int64_t ts_first;
  int64_t ts_last;
};

struct col_block_stats {
  double min;
  double max;
  double sum;  // added in row order
  uint64_t count;
  uint32_t num_segments;  // segment codecs only, 0 otherwise
  uint32_t flags;         // kStats* bits; on disk in count's upper half, from version 6
};

// One column of an encoded block; the bytes stay owned by the encoder.
struct encoded_column {
  uint32_t codec;
  const uint8_t* payload;
  uint32_t payload_len;
  const uint8_t* aux;
  uint32_t aux_len;
  col_block_stats stats;
};

// What the encoder hands to the format writer for one block.
struct encoded_block {
  uint32_t flags;  // the record's first word: kBlockFlag* bits
  int64_t ts_first;
  int64_t ts_last;
  uint32_t num_rows;
  const uint8_t* ts_section;
  uint32_t ts_section_len;
  encoded_column cols[KELVA_MAX_COLUMNS];
};

}  // extern "C"

// The on-disk sizes are those of the fields the grammar above lists, packed without gaps.
namespace kelva {

static_assert(sizeof kMagic + sizeof(uint16_t) * 2 + sizeof(uint32_t) + sizeof(uint64_t) +
                      sizeof(double) + sizeof(int64_t) * 2 + 18 ==
                  kHeaderFixedSize,
              "header");
static_assert(sizeof(uint8_t) * 3 + sizeof(column_descriptor::epsilon) ==
                  kColumnDescriptorFixedSize,
              "column descriptor: L, type, codec, epsilon");
static_assert(sizeof(column_descriptor::name) == kMaxNameLen + 1, "names and their zero");
static_assert(sizeof(uint32_t) * 2 + sizeof(int64_t) * 2 + sizeof(uint32_t) ==
                  kBlockRecordFixedSize,
              "block record head: reserved, num_rows, ts_first, ts_last, T");
static_assert(sizeof(int64_t) + sizeof(uint32_t) * 2 == kSeekEntrySize, "seek entry");
static_assert(sizeof(uint8_t) + sizeof(uint32_t) * 2 == kColumnEntryFixedSize,
              "column entry: codec, P, A");
static_assert(sizeof(block_index_entry::offset) + sizeof(block_index_entry::size) +
                      sizeof(block_index_entry::num_rows) + sizeof(block_index_entry::ts_first) +
                      sizeof(block_index_entry::ts_last) ==
                  kBlockIndexEntrySize,
              "block index entry");
static_assert(sizeof(col_block_stats::min) + sizeof(col_block_stats::max) +
                      sizeof(col_block_stats::sum) + sizeof(col_block_stats::count) +
                      sizeof(col_block_stats::num_segments) ==
                  kColBlockStatsSize,
              "column statistics (the flags share the count's word)");
static_assert(sizeof(col_block_stats) == 40, "the flags take the padding after num_segments");
static_assert(kBlockCrcSize == sizeof(uint32_t) && kFooterOffsetSize == sizeof(uint64_t));
static_assert(kMaxSeekEntries * kSeekInterval >= kBlockRows, "room for an entry per 256 rows");
static_assert(kBlockRows <= UINT16_MAX + 1u, "segment lengths are u16");

}  // namespace kelva

#endif  // KELVA_CORE_FORMAT_LAYOUT_H
