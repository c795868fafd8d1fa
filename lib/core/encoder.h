// Block encoder: buffers rows, and for every 4096 of them (and once more at the end) encodes
// one block (timestamps by delta-of-delta, every column by the codec the router chose for
// it on the first block) and hands it to the embedded format writer.
//
// The encoder is one fixed-size record that its owner allocates. Every encoded part of a
// block is carved out of the scratch area, which is sized so that any block the encoder
// accepts fits, whatever the codecs and the data. The one allocation while writing is the
// segment codec's working memory for the column it fits; when that cannot be had, the
// column is stored raw instead, so a failed allocation never fails a block.
#ifndef KELVA_CORE_ENCODER_H
#define KELVA_CORE_ENCODER_H

#include <cstddef>
#include <cstdint>

#include "core/format/layout.h"
#include "core/format/writer.h"
#include "kelva.h"

namespace kelva {

inline constexpr size_t round_up8(size_t bytes) { return (bytes + 7) & ~size_t{7}; }

// Buffer capacities handed to the codecs for a block of n rows.
inline constexpr size_t dod_stream_capacity(size_t n) { return 10 * n + 16; }
inline constexpr size_t ts_section_capacity(size_t entries, size_t stream_len) {
  return 6 + 16 * entries + stream_len;
}
// grid_capacity as a constant expression: header, a head byte and three varints a frame,
// 56 bits a row, the exception list.
inline constexpr size_t grid_capacity_bound(size_t n) {
  return 68 + (n + 255) / 256 * 31 + (n * 56 + 7) / 8 + 2 + n / 16 * 10;
}
inline constexpr size_t pla_segment_capacity(size_t n) { return 34 * n + 42; }
inline constexpr size_t pla_residual_capacity(size_t n) { return 12 * n + 8; }
inline constexpr size_t rle_capacity(size_t n) { return 12 * n + 525; }
inline constexpr size_t decimal_capacity(size_t n) { return 4 * n + 66; }
inline constexpr size_t quant_capacity(size_t n, unsigned bits) {
  return (bits == 8 ? 1 : 2) * n + 72;
}
inline constexpr size_t raw_capacity(size_t n) { return 8 * n + 56; }

// Codec attempts run in trial slots; a slot holds the largest output any codec may produce
// for a full block (segments and their residual stream).
inline constexpr size_t trial_slot_bytes(size_t n) {
  const size_t segments = round_up8(pla_segment_capacity(n)) + round_up8(pla_residual_capacity(n));
  size_t most = segments;
  if (round_up8(rle_capacity(n)) > most) most = round_up8(rle_capacity(n));
  if (round_up8(decimal_capacity(n)) > most) most = round_up8(decimal_capacity(n));
  if (round_up8(quant_capacity(n, 16)) > most) most = round_up8(quant_capacity(n, 16));
  if (round_up8(raw_capacity(n)) > most) most = round_up8(raw_capacity(n));
  // The grid codec's two attempts side by side.
  const size_t grid = 2 * round_up8(grid_capacity_bound(n));
  if (grid > most) most = grid;
  return most;
}

// What one column of a full block keeps in the scratch area: the winning attempt, which is
// never larger than the raw payload (payload and auxiliary stream each rounded up to 8).
inline constexpr size_t column_scratch_worst(size_t n) { return round_up8(raw_capacity(n)) + 8; }

// Timestamps (stream buffer, then the section that frames it) plus every column at its worst.
inline constexpr size_t kEncoderScratchBytes =
    round_up8(dod_stream_capacity(kBlockRows)) +
    round_up8(ts_section_capacity(kMaxSeekEntries, dod_stream_capacity(kBlockRows))) +
    kMaxColumns * column_scratch_worst(kBlockRows);

// The longest block record the encoder emits for num_cols columns: the record's fixed head
// and checksum, the timestamp section and every column entry at its scratch worst case.
inline constexpr size_t encoder_block_record_worst(size_t num_cols) {
  return kBlockRecordFixedSize + kBlockCrcSize + round_up8(dod_stream_capacity(kBlockRows)) +
         round_up8(ts_section_capacity(kMaxSeekEntries, dod_stream_capacity(kBlockRows))) +
         num_cols * (kColumnEntryFixedSize + column_scratch_worst(kBlockRows));
}

inline constexpr size_t kTrialSlotBytes = trial_slot_bytes(kBlockRows);

// Every this many blocks each column's codec is chosen again from all candidates, so a
// column whose data changed character finds a better codec even while its own one works.
inline constexpr uint32_t kRechooseInterval = 8;

}  // namespace kelva

extern "C" {

struct encoder {
  fmt_writer writer;
  uint32_t num_cols;
  column_descriptor cols[KELVA_MAX_COLUMNS];
  double epsilon;
  double col_epsilon[KELVA_MAX_COLUMNS];
  uint64_t col_skip;
  // The codec each column is kept on (for the segment codec: 0 asks for mostly linear
  // segments, 1 for cubic ones; for quantisation the width is chosen per block). Chosen
  // from every candidate on the first block, again every kRechooseInterval blocks, and
  // whenever a block's attempt declines or comes out larger than a plain alternative.
  uint32_t routed_codec[KELVA_MAX_COLUMNS];
  bool routed;
  bool models_only;  // segment columns under a bound keep no residuals
  bool fast_reads;   // grid blocks keep bit-packed frames, whatever their size
  // Set when the owner's sink can have its header rewritten: then the grid codec may be
  // chosen, and the header's version becomes 4 before the first block that uses it.
  fmt_patch_fn patch;
  void* patch_user;
  uint32_t blocks_encoded;  // blocks flushed so far
  uint32_t num_rows;        // rows buffered, 0 to 4096
  // The owner's sink; the format writer writes through the encoder so that a sink failure
  // is remembered: after it the file position is unknown and nothing more is written.
  fmt_write_fn sink;
  void* sink_user;
  kelva_status_t sink_status;
  size_t scratch_capacity;
  size_t scratch_fill;
  encoded_block block;
  // The large buffers stay last: they are always written before they are read, so
  // encoder_init clears only the fields between the format writer (which clears itself)
  // and them.
  int64_t ts[KELVA_BLOCK_ROWS];
  double values[KELVA_MAX_COLUMNS][KELVA_BLOCK_ROWS];
  alignas(8) uint8_t scratch[kelva::kEncoderScratchBytes];
  alignas(8) uint8_t trial[2][kelva::kTrialSlotBytes];
};

// Prepares the encoder for cols[0 .. num_cols) and writes the file header through write.
// opts may be null (all zero). KELVA_ERR_PARAM for a null encoder, descriptors or callback,
// or a column count outside 1 to 64; otherwise the sink's status.
kelva_status_t encoder_init(encoder* enc, const column_descriptor* cols, uint32_t num_cols,
                            const kelva_opts_t* opts, fmt_write_fn write, void* user);

// Buffers one row of exactly num_cols values, first flushing a full buffer. A failed row is
// not stored; a failed flush keeps the buffered rows, so a later call retries it.
// KELVA_ERR_PARAM for null pointers or a wrong value count; KELVA_ERR_FULL, at once and
// without touching the buffer, for a row that would need a 513th block; after a sink failure
// every call returns the sink's status.
kelva_status_t encoder_add_row(encoder* enc, int64_t ts, const double* values, size_t num_values);

// Writes the buffered rows as a block, then the footer. The first failure is the result;
// after a failed block no footer is written (see encoder_write_footer).
kelva_status_t encoder_close(encoder* enc);

// Writes the footer over the blocks written so far, for an owner whose last block could
// not be written but whose sink is intact. Refused with the sink's status after a sink
// failure, since the footer would then point at the wrong place.
kelva_status_t encoder_write_footer(encoder* enc);

// Rows the file can still take: the free blocks' rows less those already buffered.
uint64_t encoder_rows_free(const encoder* enc);

// Lets the encoder use the codecs of format version 4 (the grid codec): patch rewrites the
// header's version field before the first block that uses one goes out, so that a file
// without them stays version 3 byte for byte. Call after encoder_init.
void encoder_allow_new_codecs(encoder* enc, fmt_patch_fn patch, void* user);

// True once the sink refused a write.
bool encoder_sink_failed(const encoder* enc);

}  // extern "C"

#endif  // KELVA_CORE_ENCODER_H
