// Row timestamps of an open block; see row_times.h.
#include "core/query/row_times.h"

#include <cstring>

#include "core/codecs/dod.h"
#include "core/format/layout.h"

namespace {

// Position of the first of m ascending timestamps that is >= t (m when none).
uint32_t lower_bound_ts(const int64_t* ts, uint32_t m, int64_t t) {
  uint32_t lo = 0;
  uint32_t hi = m;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (ts[mid] < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Two 64-bit lanes (the compilers' vector extension: one 16-byte store where the target
// has one, two stores elsewhere).
typedef uint64_t u64x2 __attribute__((vector_size(16)));

// out[r] = from + r * step for r < n (wrapping), four rows at a time in two independent
// pairs, so the additions do not wait on each other.
void fill_steps(uint64_t from, uint64_t step, uint32_t n, int64_t* out) {
  u64x2 low = {from, from + step};
  u64x2 high = {from + 2 * step, from + 3 * step};
  const u64x2 advance = {4 * step, 4 * step};
  uint32_t r = 0;
  for (; r + 4 <= n; r += 4) {
    std::memcpy(out + r, &low, sizeof low);
    std::memcpy(out + r + 2, &high, sizeof high);
    low += advance;
    high += advance;
  }
  uint64_t next = low[0];
  for (; r < n; ++r, next += step) out[r] = static_cast<int64_t>(next);
}

bool seek_usable(const block_ctx* ctx) {
  return block_ctx_seek_kept(ctx) > 0 && ctx->seek[0].row == 0;
}

// The seek chunk where the first row at or after t lies (t after the block's first
// timestamp): the last entry below t. Entries ascend in rows (checked when the block was
// opened) and so in time, so the entries below t come first: halving the entries left, as
// many steps for every t of a block, each step a conditional move rather than a branch on
// where t falls.
uint16_t chunk_of_time_from(const row_times* times, int64_t t) {
  const dod_seek_entry* seek = times->ctx->seek;
  uint32_t k = 0;
  uint32_t left = times->kept;
  while (left > 1) {
    const uint32_t half = left / 2;
    k = seek[k + half].ts < t ? k + half : k;
    left -= half;
  }
  return static_cast<uint16_t>(k);
}

uint16_t chunk_of_time(row_times* times, int64_t t) {
  times->time_chunk = chunk_of_time_from(times, t);
  return times->time_chunk;
}

// The chunk holding a row: the last entry at or before it, looked for from where the entries
// usually stand (every DOD_SEEK_INTERVAL rows).
uint16_t chunk_of_row(row_times* times, uint32_t row) {
  const dod_seek_entry* seek = times->ctx->seek;
  const uint32_t guess = row / DOD_SEEK_INTERVAL;
  uint16_t k = static_cast<uint16_t>(guess < times->kept ? guess : times->kept - 1u);
  while (k > 0 && seek[k].row > row) --k;
  while (k + 1 < times->kept && seek[k + 1].row <= row) ++k;
  times->row_chunk = k;
  return k;
}

// Last row of chunk k (rows after it are at or after the next entry).
uint32_t chunk_last_row(const row_times* times, uint16_t k) {
  const block_ctx* ctx = times->ctx;
  return k + 1 < times->kept ? ctx->seek[k + 1].row - 1 : ctx->num_rows - 1;
}

// Whether chunk k of a delta-of-delta stream repeats one step, asked of the stream (out of
// line: the run form answers from the block context, inline).
[[gnu::noinline]] void stream_chunk_step(row_times* times, uint16_t k) {
  const block_ctx* ctx = times->ctx;
  times->step_even =
      dod_chunk_step(ctx->ts_stream, ctx->ts_stream_len, ctx->num_rows, times->ts_last, ctx->seek,
                     times->kept, k, &times->step_base, &times->step);
  times->step_chunk = k;
}

// Whether seek chunk k repeats one step (its first time and step then), asked of the
// stream once for the chunk a lookup and the fill after it both ask about.
inline bool chunk_step(row_times* times, uint16_t k, int64_t* first_ts, int64_t* step) {
  const block_ctx* ctx = times->ctx;
  if (ctx->ts_runs) {
    *first_ts = ctx->seek[k].ts;
    *step = ctx->chunk_step[k];
    return (ctx->even_chunks >> k & 1) != 0;
  }
  if (times->step_chunk != k) stream_chunk_step(times, k);
  *first_ts = times->step_base;
  *step = times->step;
  return times->step_even;
}

kelva_status_t decode_through(row_times* times, uint32_t last) {
  if (last < times->decoded) return KELVA_OK;
  const block_ctx* ctx = times->ctx;
  if (times->decoded_ts == nullptr) {
    times->owned = kelva::make_heap_array<int64_t>(kelva::kBlockRows);
    if (!times->owned) return KELVA_ERR_MEMORY;
    times->decoded_ts = times->owned.get();
  }
  // Reaching the latest time at once keeps each block to one decode.
  if (times->kept > 0 && times->latest > times->ts_first) {
    const uint32_t reach = chunk_last_row(times, chunk_of_time_from(times, times->latest));
    if (reach > last) last = reach;
  } else {
    last = ctx->num_rows - 1;
  }
  KELVA_TRY(block_ctx_decode_times(ctx, 0, last, times->decoded_ts));
  times->decoded = last + 1;
  return KELVA_OK;
}

}  // namespace

extern "C" {

void row_times_init(row_times* times, const block_ctx* ctx, const block_index_entry* entry,
                    int64_t* scratch, int64_t latest) {
  times->ctx = ctx;
  times->ts_first = entry->ts_first;
  times->ts_last = entry->ts_last;
  times->latest = latest;
  times->decoded = 0;
  times->decoded_ts = scratch;
  times->owned.reset();
  times->step_chunk = -1;
  times->kept = seek_usable(ctx) ? block_ctx_seek_kept(ctx) : 0;
  times->time_chunk = 0;
  times->row_chunk = 0;
}

kelva_status_t row_times_first_from(row_times* times, int64_t t, uint32_t* row) {
  const block_ctx* ctx = times->ctx;
  if (t <= times->ts_first) {
    *row = 0;
    return KELVA_OK;
  }
  if (t > times->ts_last) {
    *row = ctx->num_rows;
    return KELVA_OK;
  }
  if (times->kept == 0) {
    KELVA_TRY(decode_through(times, ctx->num_rows - 1));
    *row = lower_bound_ts(times->decoded_ts, ctx->num_rows, t);
    return KELVA_OK;
  }
  const uint16_t k = chunk_of_time(times, t);
  const uint32_t first = ctx->seek[k].row;
  const uint32_t last = chunk_last_row(times, k);
  int64_t base = 0;
  int64_t step = 0;
  if (last >= times->decoded && chunk_step(times, k, &base, &step) && step > 0 && base < t) {
    // Rows first + j lie at base + j * step; the first at or after t.
    const uint64_t gap = static_cast<uint64_t>(t) - static_cast<uint64_t>(base);
    const uint64_t step_u = static_cast<uint64_t>(step);
    const uint64_t j = gap / step_u + (gap % step_u != 0);
    *row = j > uint64_t{last} + 1 - first ? last + 1 : first + static_cast<uint32_t>(j);
    return KELVA_OK;
  }
  KELVA_TRY(decode_through(times, last));
  *row = first + lower_bound_ts(times->decoded_ts + first, last - first + 1, t);
  return KELVA_OK;
}

kelva_status_t row_times_at(row_times* times, uint32_t row, int64_t* ts) {
  if (row == 0) {
    *ts = times->ts_first;
    return KELVA_OK;
  }
  if (row < times->decoded) {
    *ts = times->decoded_ts[row];
    return KELVA_OK;
  }
  // A row of an evenly spaced chunk, as row_times_fill would give it.
  if (times->kept > 0) {
    const uint16_t k = chunk_of_row(times, row);
    int64_t base = 0;
    int64_t step = 0;
    if (chunk_step(times, k, &base, &step)) {
      *ts = static_cast<int64_t>(static_cast<uint64_t>(base) +
                                 static_cast<uint64_t>(step) * (row - times->ctx->seek[k].row));
      return KELVA_OK;
    }
  }
  return row_times_fill(times, row, row, ts);
}

kelva_status_t row_times_fill(row_times* times, uint32_t first, uint32_t last, int64_t* out) {
  const block_ctx* ctx = times->ctx;
  uint32_t row = first;
  while (row <= last) {
    if (row < times->decoded) {
      const uint32_t end = last < times->decoded - 1 ? last : times->decoded - 1;
      for (uint32_t r = row; r <= end; ++r) *out++ = times->decoded_ts[r];
      row = end + 1;
      continue;
    }
    if (times->kept > 0) {
      const uint16_t k = chunk_of_row(times, row);
      const uint32_t chunk_last = chunk_last_row(times, k);
      int64_t base = 0;
      int64_t step = 0;
      if (chunk_step(times, k, &base, &step)) {
        const uint32_t end = last < chunk_last ? last : chunk_last;
        const uint64_t from =
            static_cast<uint64_t>(base) + static_cast<uint64_t>(step) * (row - ctx->seek[k].row);
        fill_steps(from, static_cast<uint64_t>(step), end - row + 1, out);
        out += end - row + 1;
        row = end + 1;
        continue;
      }
    }
    KELVA_TRY(decode_through(times, last));
  }
  return KELVA_OK;
}

kelva_status_t query_block_rows_in_window(const block_ctx* ctx, const block_index_entry* entry,
                                          int64_t t_start, int64_t t_end, query_block_rows* out) {
  if (ctx == nullptr || entry == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  const uint32_t n = ctx->num_rows;
  out->whole = true;
  out->first = 1;
  out->last = 0;
  if (n == 0) return KELVA_OK;
  const bool cut_start = t_start != 0 && entry->ts_first < t_start;
  const bool cut_end = t_end != 0 && entry->ts_last > t_end;
  if (!cut_start && !cut_end && entry->ts_first <= entry->ts_last) {
    out->first = 0;
    out->last = n - 1;
    return KELVA_OK;
  }
  out->whole = false;
  // Rows from the first at or after t_start up to the last before t_end + 1 (t_end is below
  // the block's last timestamp, so t_end + 1 does not overflow).
  row_times times;
  row_times_init(&times, ctx, entry, nullptr, cut_end ? t_end + 1 : t_start);
  uint32_t first = 0;
  uint32_t past = n;
  if (cut_start) KELVA_TRY(row_times_first_from(&times, t_start, &first));
  if (cut_end) KELVA_TRY(row_times_first_from(&times, t_end + 1, &past));
  if (first >= past) return KELVA_OK;
  out->first = first;
  out->last = past - 1;
  if (first == 0 && past == n) out->whole = true;
  return KELVA_OK;
}

}  // extern "C"
