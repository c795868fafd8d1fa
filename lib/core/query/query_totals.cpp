// Running totals over blocks.
//
// The running sums are double-double pairs built with error-free additions, so a range's
// sum (the difference of two) carries only the pairs' own rounding, about u^2 of the running
// magnitudes, and one final rounding. The statistics' sums were added in row order by the
// writer: a block of n values of magnitude at most m rounds by at most (n - 1) u n m, which
// the bound keeps running beside the sums.
#include "core/query/query_totals.h"

#include <atomic>
#include <cmath>
#include <new>

#include "core/common.h"
#include "core/format/layout.h"
#include "core/query/column_summary.h"

namespace {

constexpr double kUnitRoundoff = 0x1p-53;

struct dd {
  double hi;
  double lo;
};

dd two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return dd{s, (a - (s - bb)) + (b - bb)};
}

dd fast_two_sum(double a, double b) {
  const double s = a + b;
  return dd{s, b - (s - a)};
}

dd dd_add(dd x, double y) {
  dd s = two_sum(x.hi, y);
  s.lo += x.lo;
  return fast_two_sum(s.hi, s.lo);
}

double dd_diff(dd a, dd b) {
  dd s = two_sum(a.hi, -b.hi);
  const dd t = two_sum(a.lo, -b.lo);
  s.lo += t.hi;
  s = fast_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return s.hi + s.lo;
}

// The extreme of a and b as a running extreme takes them: strictly beyond replaces, NaN
// only until a number comes.
double pick(double a, double b, bool want_min) {
  if (a != a) return b;
  return (want_min ? b < a : b > a) ? b : a;
}

struct column_totals {
  bool usable = false;
  bool nan_min = false;  // some block's statistics hold a NaN minimum (maximum)
  bool nan_max = false;
  uint32_t levels = 0;
  kelva::HeapArray<uint64_t> count;    // running, num_blocks + 1
  kelva::HeapArray<dd> sum;            // running
  kelva::HeapArray<double> rounding;   // running writer rounding bound
  kelva::HeapArray<double> magnitude;  // running |block sum| + rounding
  kelva::HeapArray<double> min_table;  // level k, block b: extreme of blocks b ... b + 2^k - 1
  kelva::HeapArray<double> max_table;
};

// The block index as the cache keeps it; never changed once published.
struct cache_index {
  bool usable = false;
  uint32_t num_blocks = 0;
  kelva::HeapArray<int64_t> ts_first;
  kelva::HeapArray<int64_t> ts_last;
  kelva::HeapArray<uint64_t> rows;  // running, num_blocks + 1
};

}  // namespace

// Tables are built by whichever query needs them first and published with one atomic
// exchange; a query that loses the race drops its own copy. Published tables never change,
// so queries on one reader from several threads read them freely.
struct query_cache {
  std::atomic<cache_index*> index{nullptr};
  std::atomic<column_totals*> cols[KELVA_MAX_COLUMNS] = {};
  std::atomic<column_summary*> summaries[KELVA_MAX_COLUMNS] = {};
};

namespace {

template <typename T>
T* publish(std::atomic<T*>* slot, T* built) {
  T* expected = nullptr;
  if (slot->compare_exchange_strong(expected, built, std::memory_order_acq_rel)) return built;
  delete built;
  return expected;
}

kelva_status_t build_index(query_cache* cache, const block_provider* p, const cache_index** out) {
  const cache_index* ready = cache->index.load(std::memory_order_acquire);
  if (ready == nullptr) {
    cache_index* built = new (std::nothrow) cache_index;
    if (built == nullptr) return KELVA_ERR_MEMORY;
    const uint32_t n = p->num_blocks;
    built->ts_first = kelva::make_heap_array<int64_t>(n);
    built->ts_last = kelva::make_heap_array<int64_t>(n);
    built->rows = kelva::make_heap_array<uint64_t>(static_cast<size_t>(n) + 1);
    if (!built->ts_first || !built->ts_last || !built->rows) {
      delete built;
      return KELVA_ERR_MEMORY;
    }
    built->num_blocks = n;
    built->rows[0] = 0;
    built->usable = true;
    for (uint32_t b = 0; b < n && built->usable; ++b) {
      block_index_entry entry;
      // Blocks in time order, each within its own span: the blocks inside a window are then
      // one run of block numbers.
      if (p->get_block_index(p->ctx, b, &entry) != KELVA_OK || entry.ts_last < entry.ts_first ||
          (b > 0 && entry.ts_first < built->ts_last[b - 1])) {
        built->usable = false;
        break;
      }
      built->ts_first[b] = entry.ts_first;
      built->ts_last[b] = entry.ts_last;
      built->rows[b + 1] = built->rows[b] + entry.num_rows;
    }
    ready = publish(&cache->index, built);
  }
  // A cache serves one data set; another one's blocks are answered without it.
  *out = ready->usable && ready->num_blocks == p->num_blocks ? ready : nullptr;
  return KELVA_OK;
}

kelva_status_t build_column(query_cache* cache, const cache_index* index, const block_provider* p,
                            uint32_t col, const column_totals** out) {
  const column_totals* ready = cache->cols[col].load(std::memory_order_acquire);
  if (ready != nullptr) {
    *out = ready;
    return KELVA_OK;
  }
  column_totals* c = new (std::nothrow) column_totals;
  if (c == nullptr) return KELVA_ERR_MEMORY;
  const uint32_t n = index->num_blocks;
  uint32_t levels = 1;
  while ((uint64_t{1} << levels) <= n) ++levels;
  c->levels = levels;
  c->count = kelva::make_heap_array<uint64_t>(static_cast<size_t>(n) + 1);
  c->sum = kelva::make_heap_array<dd>(static_cast<size_t>(n) + 1);
  c->rounding = kelva::make_heap_array<double>(static_cast<size_t>(n) + 1);
  c->magnitude = kelva::make_heap_array<double>(static_cast<size_t>(n) + 1);
  c->min_table = kelva::make_heap_array<double>(static_cast<size_t>(levels) * n);
  c->max_table = kelva::make_heap_array<double>(static_cast<size_t>(levels) * n);
  if (!c->count || !c->sum || !c->rounding || !c->magnitude || !c->min_table || !c->max_table) {
    delete c;
    return KELVA_ERR_MEMORY;
  }
  c->count[0] = 0;
  c->sum[0] = dd{0.0, 0.0};
  c->rounding[0] = 0.0;
  c->magnitude[0] = 0.0;
  bool usable = p->get_col_stats != nullptr;
  for (uint32_t b = 0; b < n && usable; ++b) {
    col_block_stats stats;
    if (p->get_col_stats(p->ctx, b, col, &stats) != KELVA_OK ||
        stats.count != index->rows[b + 1] - index->rows[b]) {
      usable = false;
      break;
    }
    const double rows = static_cast<double>(stats.count);
    const double m = std::fmax(std::fabs(stats.min), std::fabs(stats.max));
    const double writer_rounding = (rows > 1 ? rows - 1 : 0) * kUnitRoundoff * rows * m;
    c->count[b + 1] = c->count[b] + stats.count;
    c->sum[b + 1] = dd_add(c->sum[b], stats.sum);
    c->rounding[b + 1] = c->rounding[b] + writer_rounding;
    c->magnitude[b + 1] = c->magnitude[b] + std::fabs(stats.sum) + writer_rounding;
    c->min_table[b] = stats.min;
    c->max_table[b] = stats.max;
    c->nan_min = c->nan_min || std::isnan(stats.min);
    c->nan_max = c->nan_max || std::isnan(stats.max);
  }
  c->usable = usable;
  if (usable) {
    for (uint32_t k = 1; k < levels; ++k) {
      const size_t half = size_t{1} << (k - 1);
      double* const mins = c->min_table.get() + static_cast<size_t>(k) * n;
      double* const maxs = c->max_table.get() + static_cast<size_t>(k) * n;
      const double* const prev_min = mins - n;
      const double* const prev_max = maxs - n;
      for (size_t b = 0; b + 2 * half <= n; ++b) {
        mins[b] = pick(prev_min[b], prev_min[b + half], true);
        maxs[b] = pick(prev_max[b], prev_max[b + half], false);
      }
    }
  }
  *out = publish(&cache->cols[col], c);
  return KELVA_OK;
}

// First block b with values[b] >= t (or > t when `after`), num when none.
uint32_t search(const int64_t* values, uint32_t num, int64_t t, bool after) {
  uint32_t lo = 0;
  uint32_t hi = num;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (values[mid] < t || (after && values[mid] == t)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

extern "C" {

query_cache* query_cache_create(void) { return new (std::nothrow) query_cache; }

void query_cache_destroy(query_cache* cache) {
  if (cache == nullptr) return;
  delete cache->index.load();
  for (std::atomic<column_totals*>& c : cache->cols) delete c.load();
  for (std::atomic<column_summary*>& s : cache->summaries) column_summary_destroy(s.load());
  delete cache;
}

kelva_status_t query_totals_window(query_cache* cache, const block_provider* provider,
                                   int64_t t_start, int64_t t_end, bool* usable,
                                   query_window_blocks* out) {
  if (cache == nullptr || provider == nullptr || usable == nullptr || out == nullptr) {
    return KELVA_ERR_PARAM;
  }
  *usable = false;
  const cache_index* index = nullptr;
  KELVA_TRY(build_index(cache, provider, &index));
  if (index == nullptr) return KELVA_OK;
  *usable = true;
  const uint32_t n = index->num_blocks;
  const int64_t* first_ts = index->ts_first.get();
  const int64_t* last_ts = index->ts_last.get();
  // Overlapping: ts_last >= t_start and ts_first <= t_end. Inside: ts_first >= t_start and
  // ts_last <= t_end. Both ends run in time order, so each is one run of blocks.
  const uint32_t overlap_lo = t_start == 0 ? 0 : search(last_ts, n, t_start, false);
  const uint32_t overlap_past = t_end == 0 ? n : search(first_ts, n, t_end, true);
  const uint32_t inside_lo = t_start == 0 ? 0 : search(first_ts, n, t_start, false);
  const uint32_t inside_past = t_end == 0 ? n : search(last_ts, n, t_end, true);
  out->overlap_first = 1;
  out->overlap_last = 0;
  out->inside_first = 1;
  out->inside_last = 0;
  if (overlap_lo < overlap_past) {
    out->overlap_first = overlap_lo;
    out->overlap_last = overlap_past - 1;
  }
  if (inside_lo < inside_past) {
    out->inside_first = inside_lo;
    out->inside_last = inside_past - 1;
  }
  return KELVA_OK;
}

kelva_status_t query_totals_range(query_cache* cache, const block_provider* provider, uint32_t col,
                                  uint32_t first, uint32_t last, bool* usable,
                                  query_range_totals* out) {
  if (cache == nullptr || provider == nullptr || usable == nullptr || out == nullptr ||
      col >= KELVA_MAX_COLUMNS) {
    return KELVA_ERR_PARAM;
  }
  *usable = false;
  const cache_index* index = nullptr;
  KELVA_TRY(build_index(cache, provider, &index));
  if (index == nullptr || first > last || last >= index->num_blocks) return KELVA_OK;
  const column_totals* c = nullptr;
  KELVA_TRY(build_column(cache, index, provider, col, &c));
  if (!c->usable) return KELVA_OK;
  const uint32_t end = last + 1;
  // A block sum that is not finite (infinite or NaN values, or finite ones whose sum leaves
  // the doubles), or a running sum that overflows, leaves every later running entry infinite
  // or NaN for good: a difference of two would be NaN or infinite whatever the range holds.
  // Such ranges are left to the walk over their blocks.
  if (!std::isfinite(c->sum[end].hi) || !std::isfinite(c->sum[end].lo) ||
      !std::isfinite(c->magnitude[end]) || !std::isfinite(c->rounding[end])) {
    return KELVA_OK;
  }
  *usable = true;
  out->count = c->count[end] - c->count[first];
  out->sum = dd_diff(c->sum[end], c->sum[first]);
  // The writer's rounding, the pairs' own (a few u^2 of the running magnitudes per addition)
  // and the final rounding to one double.
  const double pairs = 4.0 * static_cast<double>(end) * kUnitRoundoff * kUnitRoundoff *
                       (c->magnitude[end] + c->magnitude[first]);
  out->sum_bound = ((c->rounding[end] - c->rounding[first]) + pairs +
                    kUnitRoundoff * (std::fabs(out->sum) + c->rounding[end])) *
                   (1.0 + 1e-12);
  uint32_t k = 0;
  while ((uint64_t{2} << k) <= uint64_t{end} - first) ++k;
  const uint32_t n = index->num_blocks;
  const size_t row = static_cast<size_t>(k) * n;
  const uint32_t second = end - (uint32_t{1} << k);
  const double lo_a = c->min_table[row + first];
  const double lo_b = c->min_table[row + second];
  const double hi_a = c->max_table[row + first];
  const double hi_b = c->max_table[row + second];
  out->min = pick(lo_a, lo_b, true);
  out->max = pick(hi_a, hi_b, false);
  return KELVA_OK;
}

kelva_status_t query_totals_nan_extremes(query_cache* cache, const block_provider* provider,
                                         uint32_t col, bool* usable, bool* nan_min, bool* nan_max) {
  if (cache == nullptr || provider == nullptr || usable == nullptr || nan_min == nullptr ||
      nan_max == nullptr || col >= KELVA_MAX_COLUMNS) {
    return KELVA_ERR_PARAM;
  }
  *usable = false;
  const cache_index* index = nullptr;
  KELVA_TRY(build_index(cache, provider, &index));
  if (index == nullptr || index->num_blocks == 0) return KELVA_OK;
  const column_totals* c = nullptr;
  KELVA_TRY(build_column(cache, index, provider, col, &c));
  if (!c->usable) return KELVA_OK;
  *usable = true;
  *nan_min = c->nan_min;
  *nan_max = c->nan_max;
  return KELVA_OK;
}

std::atomic<column_summary*>* query_cache_summary_slot(query_cache* cache, uint32_t col) {
  return &cache->summaries[col];
}

uint64_t query_totals_rows(const query_cache* cache, uint32_t first, uint32_t last) {
  if (cache == nullptr) return 0;
  const cache_index* index = cache->index.load(std::memory_order_acquire);
  if (index == nullptr || !index->usable || first > last || last >= index->num_blocks) return 0;
  return index->rows[last + 1] - index->rows[first];
}

}  // extern "C"
