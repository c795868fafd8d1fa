// Timestamps of the rows of an open block, found without decoding where the stream shows
// them evenly spaced, and decoded otherwise.
//
// A seek chunk (the rows from one seek entry to the next) whose rows all repeat the step
// before them gives every row's time, and the row of any time, by arithmetic. Any other chunk
// is decoded, and a range of the stream decodes from the block's first row whatever seek
// entry it starts near (the entries do not carry the running difference), so a block is
// decoded at most once: as far as the chunk of the latest time it will be asked about.
#ifndef KELVA_CORE_QUERY_ROW_TIMES_H
#define KELVA_CORE_QUERY_ROW_TIMES_H

#include <cstdint>

#include "core/common.h"
#include "core/query/block_access.h"
#include "core/query/engine.h"
#include "kelva.h"

struct row_times {
  const block_ctx* ctx = nullptr;
  int64_t ts_first = 0;  // from the block's index entry
  int64_t ts_last = 0;
  int64_t latest = 0;    // the latest time the block will be asked about
  uint32_t decoded = 0;  // rows 0 ... decoded - 1 are in `decoded_ts`
  int64_t* decoded_ts = nullptr;
  kelva::HeapArray<int64_t> owned;  // when no scratch was given
  // The last seek chunk asked whether it is evenly spaced (-1: none yet), and the answer.
  int32_t step_chunk = -1;
  bool step_even = false;
  int64_t step_base = 0;
  int64_t step = 0;
  // The seek entries kept (0 when they cannot place rows), and the chunks of the last time
  // and row looked up, where the next lookup (usually at or after them) starts.
  uint16_t kept = 0;
  uint16_t time_chunk = 0;
  uint16_t row_chunk = 0;
};

extern "C" {

// Starts on an open block. scratch (room for the block's rows) may be null: it is then
// allocated when a decode is needed. latest: the latest time the caller will ask about.
void row_times_init(row_times* times, const block_ctx* ctx, const block_index_entry* entry,
                    int64_t* scratch, int64_t latest);

// First row whose timestamp is >= t, num_rows when none: the rows before it lie before t.
kelva_status_t row_times_first_from(row_times* times, int64_t t, uint32_t* row);

// Timestamp of row `row` (< num_rows).
kelva_status_t row_times_at(row_times* times, uint32_t row, int64_t* ts);

// row_times_at with the common cases inline: a row already decoded, or one of an evenly
// spaced seek chunk of timestamps in run form (the chunk of every DOD_SEEK_INTERVAL rows).
inline kelva_status_t row_times_at_inline(row_times* times, uint32_t row, int64_t* ts) {
  if (row == 0) {
    *ts = times->ts_first;
    return KELVA_OK;
  }
  if (row < times->decoded) {
    *ts = times->decoded_ts[row];
    return KELVA_OK;
  }
  const block_ctx* ctx = times->ctx;
  const uint32_t k = row / DOD_SEEK_INTERVAL;
  if (ctx->ts_runs && k < times->kept && ctx->seek[k].row == k * DOD_SEEK_INTERVAL &&
      (k + 1 == times->kept || ctx->seek[k + 1].row > row) && (ctx->even_chunks >> k & 1) != 0) {
    *ts =
        static_cast<int64_t>(static_cast<uint64_t>(ctx->seek[k].ts) +
                             static_cast<uint64_t>(ctx->chunk_step[k]) * (row - ctx->seek[k].row));
    return KELVA_OK;
  }
  return row_times_at(times, row, ts);
}

// Timestamps of rows first ... last (first <= last < num_rows) into out[0 ... last - first].
kelva_status_t row_times_fill(row_times* times, uint32_t first, uint32_t last, int64_t* out);

// The rows of one selected, open block that a window takes: all of them (whole) when the
// window is unbounded or the block's first and last timestamps lie inside it, otherwise the
// exact rows first ... last (empty when first > last).
struct query_block_rows {
  bool whole;
  uint32_t first;
  uint32_t last;
};

kelva_status_t query_block_rows_in_window(const block_ctx* ctx, const block_index_entry* entry,
                                          int64_t t_start, int64_t t_end, query_block_rows* out);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_ROW_TIMES_H
