/*
 * Stores timestamps as the first value, the first step and then the changes of step, with each
 * stretch of unchanged steps folded into a counted run. Sizing and encoding share one walk over
 * the timestamps, so the size found first is the size written. Decoding and indexing share a walk
 * over the stream that hands out evenly spaced stretches. A separate function expands the run form
 * into one varint per row and notes seek entries on the way. Arithmetic wraps in 64 bits in both
 * directions, so extreme timestamps still come back exactly.
 */
#include "core/codecs/ts_runs.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/common.h"

namespace {

using kelva::wrap_add;
using kelva::wrap_sub;
using kelva::zigzag_decode;
using kelva::zigzag_encode;

constexpr size_t kFirstFieldSize = 8;

// Walks the items of n timestamps, handing each to emit(bytes of a varint value or a run).
template <typename Item>
void walk(const int64_t* ts, size_t n, Item item) {
  // Row 0 and the first step are not handed out, so callers store them first. For 100, 110, 120,
  // 130, 145 the steps are 10, 10, 10, 15, and the items are a run of 2 and then zigzag(5) = 10.
  if (n < 2) return;
  int64_t prev_diff = wrap_sub(ts[1], ts[0]);
  uint64_t zeros = 0;
  for (size_t i = 2; i < n; ++i) {
    const int64_t diff = wrap_sub(ts[i], ts[i - 1]);
    const int64_t dd = wrap_sub(diff, prev_diff);
    prev_diff = diff;
    if (dd == 0) {
      ++zeros;
      continue;
    }
    // The pending run must go out before the change that ends it, because the reader rebuilds rows
    // in stream order.
    if (zeros > 0) item(true, zeros);
    zeros = 0;
    item(false, zigzag_encode(dd));
  }
  if (zeros > 0) item(true, zeros);
}

// Walks the run form of n >= 1 timestamps up to row stop (< n), handing each stretch of
// rows to visit(row, value, diff, count, own): rows row ... row + count - 1 lie at value,
// value + diff, ... (wrapping); own when the stretch is one row with a field of its own (rows
// 0 and 1, or a step change) rather than a run. KELVA_ERR_FORMAT as for ts_runs_decode.
template <typename Visit>
kelva_status_t walk_items(const uint8_t* stream, size_t length, size_t n, size_t stop,
                          Visit visit) {
  if (length < kFirstFieldSize) return KELVA_ERR_FORMAT;
  const uint8_t* p = stream + kFirstFieldSize;
  const uint8_t* const end = stream + length;
  int64_t value = kelva::load_i64_le(stream);
  // The walk starts at row 0 whatever rows are wanted, since a row is known only from those before
  // it. A run may reach past stop, so visitors clip it; items after that are neither read nor
  // checked.
  visit(size_t{0}, value, int64_t{0}, uint64_t{1}, true);
  if (stop == 0) return KELVA_OK;
  uint64_t z = 0;
  p = kelva::varint_get_u64(p, end, &z);
  if (p == nullptr) return KELVA_ERR_FORMAT;
  int64_t diff = zigzag_decode(z);
  value = wrap_add(value, diff);
  visit(size_t{1}, value, diff, uint64_t{1}, true);
  size_t row = 2;
  while (row <= stop) {
    if (p >= end) return KELVA_ERR_FORMAT;
    // The zigzag code of a nonzero change is itself nonzero and its varint does not begin with
    // 0x00, which leaves that byte free to mark a run.
    if (*p == 0x00) {
      uint64_t run = 0;
      p = kelva::varint_get_u64(p + 1, end, &run);
      // Since row <= stop < n, n - row is at least 1: with n = 5 at row 2 a run may cover up to 3
      // rows. A run of 0 is refused because its last row, row + count - 1, would lie before its
      // first.
      if (p == nullptr || run == 0 || run > n - row) return KELVA_ERR_FORMAT;
      visit(row, wrap_add(value, diff), diff, run, false);
      // value belonged to row - 1, so run steps take it to the last row of the run. The product is
      // unsigned so that it wraps.
      value = wrap_add(value, static_cast<int64_t>(static_cast<uint64_t>(diff) * run));
      row += run;
      continue;
    }
    p = kelva::varint_get_u64(p, end, &z);
    if (p == nullptr) return KELVA_ERR_FORMAT;
    diff = wrap_add(diff, zigzag_decode(z));
    value = wrap_add(value, diff);
    visit(row, value, diff, uint64_t{1}, true);
    ++row;
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

size_t ts_runs_size(const int64_t* ts, size_t n) {
  if (ts == nullptr || n == 0) return 0;
  size_t bytes = kFirstFieldSize;
  if (n >= 2) bytes += kelva::varint_size_u64(zigzag_encode(wrap_sub(ts[1], ts[0])));
  walk(ts, n, [&](bool run, uint64_t v) { bytes += (run ? 1 : 0) + kelva::varint_size_u64(v); });
  return bytes;
}

kelva_status_t ts_runs_encode(const int64_t* ts, size_t n, uint8_t* out, size_t capacity,
                              size_t* len) {
  if (len == nullptr || (n > 0 && (ts == nullptr || out == nullptr))) return KELVA_ERR_PARAM;
  // Sizing first costs a second pass, but the writes below then need no bounds checks, and a
  // buffer that is too small leaves out and *len untouched.
  const size_t need = ts_runs_size(ts, n);
  if (need > capacity) return KELVA_ERR_MEMORY;
  if (n == 0) {
    *len = 0;
    return KELVA_OK;
  }
  uint8_t* p = out;
  kelva::store_i64_le(p, ts[0]);
  p += kFirstFieldSize;
  if (n >= 2) p += kelva::varint_put_u64(p, zigzag_encode(wrap_sub(ts[1], ts[0])));
  walk(ts, n, [&](bool run, uint64_t v) {
    if (run) *p++ = 0x00;
    p += kelva::varint_put_u64(p, v);
  });
  *len = static_cast<size_t>(p - out);
  return KELVA_OK;
}

kelva_status_t ts_runs_decode(const uint8_t* stream, size_t length, size_t n, int64_t* out) {
  if (n == 0) return KELVA_OK;
  // Row numbers are 32-bit from here on, and the cast would cut a larger n - 1.
  if (n > UINT32_MAX) return KELVA_ERR_PARAM;
  return ts_runs_decode_range(stream, length, n, 0, static_cast<uint32_t>(n - 1), out);
}

kelva_status_t ts_runs_decode_range(const uint8_t* stream, size_t length, size_t n, uint32_t first,
                                    uint32_t last, int64_t* out) {
  if (stream == nullptr || out == nullptr || first > last || last >= n) return KELVA_ERR_PARAM;
  return walk_items(
      stream, length, n, last, [&](size_t row, int64_t value, int64_t diff, uint64_t count, bool) {
        // Clips the stretch to the rows asked for. With a run over rows 2 to 9 and a request for 5
        // to 7, lo is 5, hi is 7 and v starts 3 steps past value. A stretch wholly before first
        // gives hi < lo and writes nothing.
        const size_t lo = row > first ? row : size_t{first};
        const size_t hi = row + count - 1 < last ? row + count - 1 : size_t{last};
        uint64_t v = static_cast<uint64_t>(value) + static_cast<uint64_t>(diff) * (lo - row);
        for (size_t r = lo; r <= hi; ++r) {
          out[r - first] = static_cast<int64_t>(v);
          v += static_cast<uint64_t>(diff);
        }
      });
}

kelva_status_t ts_runs_index(const uint8_t* stream, size_t length, size_t n, dod_seek_entry* index,
                             uint16_t* entry_count, uint32_t* even, int64_t* steps) {
  if (stream == nullptr || index == nullptr || entry_count == nullptr || even == nullptr ||
      steps == nullptr || n == 0) {
    return KELVA_ERR_PARAM;
  }
  // Before the cap, 257 rows give 256 / 256 + 1 = 2 chunks; at the cap the last chunk takes all
  // remaining rows. The masks below hold one bit per chunk in 32 bits, so the cap must not exceed
  // 32.
  const size_t chunks = std::min<size_t>((n - 1) / DOD_SEEK_INTERVAL + 1, DOD_MAX_SEEK_ENTRIES);
  for (size_t k = 0; k < chunks; ++k) {
    index[k] = {0, static_cast<uint32_t>(k * DOD_SEEK_INTERVAL), 0};
    steps[k] = 0;
  }
  // Chunk k takes the steps of rows k * 256 + 1 ... (k + 1) * 256, the last chunk every row
  // after its entry: a row past 1 with a step of its own breaks its chunk.
  uint32_t broken = 0;
  KELVA_TRY(walk_items(stream, length, n, n - 1,
                       [&](size_t row, int64_t value, int64_t diff, uint64_t count, bool own) {
                         if (own && row >= 2) {
                           // The step into row 256 is the last of chunk 0 and the one into row 257
                           // the first of chunk 1, hence row - 1.
                           const size_t k = std::min((row - 1) / DOD_SEEK_INTERVAL, chunks - 1);
                           broken |= uint32_t{1} << k;
                         }
                         // Row 0 arrives with a diff of 0, so chunk 0 has to take its step from
                         // row 1.
                         if (row == 1) steps[0] = diff;
                         // Entries on rows row ... row + count - 1; a chunk's step is its entry
                         // row's.
                         for (size_t k = (row + DOD_SEEK_INTERVAL - 1) / DOD_SEEK_INTERVAL;
                              k < chunks && k * DOD_SEEK_INTERVAL < row + count; ++k) {
                           // k begins at the first entry row at or after row: from row 300 it is
                           // 2, the entry at row 512, 212 steps ahead.
                           const uint64_t ahead = k * DOD_SEEK_INTERVAL - row;
                           index[k].ts = static_cast<int64_t>(static_cast<uint64_t>(value) +
                                                              static_cast<uint64_t>(diff) * ahead);
                           if (k > 0) steps[k] = diff;
                         }
                       }));
  uint32_t mask = 0;
  for (size_t k = 0; k < chunks; ++k) {
    // The count is of steps, so the last chunk ends at n - 1: with 600 rows and an entry at 512 it
    // has 599 - 512 = 87.
    const size_t next = k + 1 < chunks ? (k + 1) * DOD_SEEK_INTERVAL : n - 1;
    const int64_t rows = static_cast<int64_t>(next - k * DOD_SEEK_INTERVAL);
    int64_t span = 0;
    int64_t end_ts = 0;
    // Evenly spaced and ascending or level without wrapping, so a time's row is arithmetic.
    if ((broken >> k & 1) == 0 && !__builtin_mul_overflow(steps[k], rows, &span) &&
        !__builtin_add_overflow(index[k].ts, span, &end_ts)) {
      mask |= uint32_t{1} << k;
    }
  }
  *entry_count = static_cast<uint16_t>(chunks);
  *even = mask;
  return KELVA_OK;
}

kelva_status_t ts_runs_to_dod(const uint8_t* stream, size_t length, size_t n, uint8_t* out,
                              size_t capacity, size_t* out_len, dod_seek_entry* index,
                              uint16_t* entry_count) {
  if (stream == nullptr || out == nullptr || out_len == nullptr || index == nullptr ||
      entry_count == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (n == 0) {
    *out_len = 0;
    *entry_count = 0;
    return KELVA_OK;
  }
  if (length < kFirstFieldSize || capacity < kFirstFieldSize) {
    return length < kFirstFieldSize ? KELVA_ERR_FORMAT : KELVA_ERR_MEMORY;
  }
  const uint8_t* p = stream + kFirstFieldSize;
  const uint8_t* const end = stream + length;
  int64_t value = kelva::load_i64_le(stream);
  kelva::store_i64_le(out, value);
  size_t pos = kFirstFieldSize;
  uint16_t used = 1;
  index[0] = {value, 0, 0};
  // Room for a varint, checked as the plain encoder checks it.
  auto put = [&](uint64_t v) {
    // pos stays at or below capacity, so the subtraction cannot wrap. The exact size is worked out
    // only when less than the longest varint would fit.
    if (capacity - pos < kelva::kMaxVarintBytes && kelva::varint_size_u64(v) > capacity - pos) {
      return false;
    }
    pos += kelva::varint_put_u64(out + pos, v);
    return true;
  };
  auto entry_at = [&](size_t row) {
    // The mask finds multiples only while DOD_SEEK_INTERVAL is a power of two; the rounding in the
    // run branch needs the same.
    return (row & (DOD_SEEK_INTERVAL - 1)) == 0 && used < DOD_MAX_SEEK_ENTRIES;
  };
  if (n >= 2) {
    uint64_t z = 0;
    p = kelva::varint_get_u64(p, end, &z);
    if (p == nullptr) return KELVA_ERR_FORMAT;
    int64_t diff = zigzag_decode(z);
    value = wrap_add(value, diff);
    if (!put(zigzag_encode(diff))) return KELVA_ERR_MEMORY;
    size_t row = 2;
    while (row < n) {
      if (p >= end) return KELVA_ERR_FORMAT;
      if (*p == 0x00) {
        uint64_t run = 0;
        p = kelva::varint_get_u64(p + 1, end, &run);
        if (p == nullptr || run == 0 || run > n - row) return KELVA_ERR_FORMAT;
        if (run > capacity - pos) return KELVA_ERR_MEMORY;
        // Rows row ... row + run - 1 repeat the step; each is one zero byte.
        for (size_t r = (row + DOD_SEEK_INTERVAL - 1) & ~size_t{DOD_SEEK_INTERVAL - 1};
             r < row + run && used < DOD_MAX_SEEK_ENTRIES; r += DOD_SEEK_INTERVAL) {
          // value is still that of row - 1, hence the extra step. If a run of 600 starts at row 2
          // and byte 9, row 256 lies 255 steps on and its zero byte is at 9 + 254 = 263.
          const uint64_t steps = r - row + 1;
          index[used++] = {
              wrap_add(value, static_cast<int64_t>(static_cast<uint64_t>(diff) * steps)),
              static_cast<uint32_t>(r), static_cast<uint32_t>(pos + (r - row))};
        }
        std::memset(out + pos, 0, run);
        pos += run;
        value = wrap_add(value, static_cast<int64_t>(static_cast<uint64_t>(diff) * run));
        row += run;
        continue;
      }
      p = kelva::varint_get_u64(p, end, &z);
      if (p == nullptr) return KELVA_ERR_FORMAT;
      const int64_t dd = zigzag_decode(z);
      diff = wrap_add(diff, dd);
      value = wrap_add(value, diff);
      // The entry is taken before put moves pos, so its offset is where this row's own varint
      // begins.
      if (entry_at(row)) {
        index[used++] = {value, static_cast<uint32_t>(row), static_cast<uint32_t>(pos)};
      }
      if (!put(zigzag_encode(dd))) return KELVA_ERR_MEMORY;
      ++row;
    }
  }
  *out_len = pos;
  *entry_count = used;
  return KELVA_OK;
}

}  // extern "C"
