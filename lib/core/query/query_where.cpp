// Conditional mean. Whole blocks, segments and runs are decided from their extremes where
// those settle every row; the rows of the others are compared on their decoded values (on a
// segment column, the values restored from model and residual), which lie within a per-block
// bound e of the values written: a row whose value is within e of the threshold may pass here
// and fail on the written value, or the other way round. Beside the answer the query keeps
// the rows that pass for certain (their served value clears the threshold by more than e) and
// whether any row is in doubt, and bounds the answer by what the written values could give:
// the certain rows' mean moves by at most their largest e, every row in doubt that truly
// passes has a written value within 2e of the threshold (its own e), and their share of the
// rows limits how far they can pull the mean.
//
// When the sum of finite values overflows, the rows are summed again at a power-of-two scale
// (kelva::kOverflowScale) at which no file's sum can, so the mean of finite values is finite.
#include "core/query/query_where.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/codecs/pla.h"
#include "core/common.h"
#include "core/compare.h"
#include "core/format/layout.h"
#include "core/query/accumulators.h"
#include "core/query/algebra.h"
#include "core/query/block_access.h"
#include "core/query/block_walk.h"
#include "core/query/column_summary.h"
#include "core/query/row_cursor.h"

namespace {

constexpr double kUnitRoundoff = 0x1p-53;

struct WhereSums {
  kelva_cmp_t op;
  double threshold;
  double scale = 1.0;  // sums (and the magnitudes bounding their rounding) are taken times this
  double sum = 0.0;    // rows that pass on their served value
  uint64_t count = 0;
  double sure_sum = 0.0;  // rows that pass whatever their written value within e
  uint64_t sure_count = 0;
  bool in_doubt = false;     // some row may pass on one side and not the other
  uint64_t doubt_count = 0;  // rows that may pass but not for certain
  double max_e = 0.0;        // largest bound of the rows sure to pass
  double max_margin = 0.0;   // largest margin of the rows in doubt
  // Rounding: the sum of |terms| added into sum (a plain sum of count-some terms rounds by
  // at most that many units of it), and the writer's own rounding of the statistics sums
  // taken whole (a row-order sum of n values of magnitude m: (n - 1) u n m).
  double magnitude = 0.0;
  double stored_rounding = 0.0;
  uint64_t rows_compared = 0;  // rows of the window
  uint64_t rows_decoded = 0;   // of them, decoded to be compared

  bool upward() const { return op == KELVA_CMP_GT || op == KELVA_CMP_GTE; }
  // Thresholds that a served value must clear to pass for certain, or to possibly pass.
  double sure_threshold(double margin) const {
    return upward() ? threshold + margin : threshold - margin;
  }
  double could_threshold(double margin) const {
    return upward() ? threshold - margin : threshold + margin;
  }

  void note_sure(double e) {
    if (e > max_e) max_e = e;
  }
  void note_doubt(double margin) {
    in_doubt = true;
    if (margin > max_margin) max_margin = margin;
  }

  // One served value with bound e.
  void add_row(double v, double e) {
    ++rows_compared;
    if (kelva::cmp_holds(v, op, threshold)) {
      sum += v * scale;
      magnitude += std::fabs(v) * scale;
      ++count;
    }
    if (op == KELVA_CMP_EQ) return;
    const double margin = widen(e);
    const bool sure = kelva::cmp_holds(v, op, sure_threshold(margin));
    const bool could = kelva::cmp_holds(v, op, could_threshold(margin));
    if (sure) {
      sure_sum += v * scale;
      ++sure_count;
      note_sure(e);
    }
    if (could != sure) {
      note_doubt(margin);
      ++doubt_count;
    }
  }

  // Rows whose values written all pass, with their statistics sum s (written values of
  // magnitude at most m): sure, and in no doubt.
  void add_exact(double s, uint64_t c, double m) {
    const double n = static_cast<double>(c);
    rows_compared += c;
    magnitude += n * m * scale;
    stored_rounding += (n > 1 ? n - 1 : 0.0) * kUnitRoundoff * n * m * scale;
    sum += s * scale;
    count += c;
    sure_sum += s * scale;
    sure_count += c;
  }

  // How the values of a range whose served values lie in [lo, hi] (each within e of its
  // written value) compare: 1 when every row passes for certain, -1 when none can pass
  // (so none passes on its served value either), 0 when the rows must be looked at. slack
  // widens the margin by what the extremes themselves may be off (their rounding).
  int decide(double lo, double hi, double e, double slack = 0.0) const {
    const double margin = widen(e) + slack;
    if (op == KELVA_CMP_EQ) {
      return threshold < lo - margin || threshold > hi + margin ? -1 : 0;
    }
    const double worst = upward() ? lo : hi;  // the row least likely to pass
    const double best = upward() ? hi : lo;
    if (kelva::cmp_holds(worst, op, sure_threshold(margin))) return 1;
    if (!kelva::cmp_holds(best, op, could_threshold(margin))) return -1;
    return 0;
  }

  // Rows decided to pass for certain, with their served sum s (served values of magnitude
  // at most m): as add_row would take them.
  void add_sure(double s, uint64_t c, double e, double m) {
    rows_compared += c;
    magnitude += static_cast<double>(c) * m * scale * (1.0 + 1e-9);
    sum += s * scale;
    count += c;
    sure_sum += s * scale;
    sure_count += c;
    note_sure(e);
  }

  // Rows 0 ... n-1 of the line slope * i + intercept, in closed form.
  void add_line(uint16_t n, double slope, double intercept, double e) {
    double s = 0.0;
    uint64_t c = 0;
    rows_compared += n;
    if (algebra_sum_where(n, op, &s, &c, slope, intercept, threshold) == KELVA_OK) {
      sum += s * scale;
      count += c;
      // The closed form adds the passing rows of the line, each at most its larger end.
      const double ends = std::fmax(std::fabs(intercept),
                                    std::fabs(intercept + slope * static_cast<double>(n - 1)));
      magnitude += static_cast<double>(c) * ends * scale * (1.0 + 1e-9);
    }
    if (op == KELVA_CMP_EQ) return;
    // The closed form places the crossing to within rounding of a row position below
    // 65536; the margin absorbs that too.
    const double margin = widen(e) + 1e-9 * std::fabs(slope);
    double sure_s = 0.0;
    uint64_t sure_c = 0;
    double could_s = 0.0;
    uint64_t could_c = 0;
    algebra_sum_where(n, op, &sure_s, &sure_c, slope, intercept, sure_threshold(margin));
    algebra_sum_where(n, op, &could_s, &could_c, slope, intercept, could_threshold(margin));
    sure_sum += sure_s * scale;
    sure_count += sure_c;
    if (sure_c > 0) note_sure(e);
    if (could_c != sure_c || c != sure_c) note_doubt(margin);
    if (could_c > sure_c) doubt_count += could_c - sure_c;
    if (c > could_c) doubt_count += c - could_c;
  }

  // n rows of the same value v, each within e of its written value.
  void add_rows(double v, uint64_t n, double e) {
    rows_compared += n;
    const double rows = static_cast<double>(n);
    if (kelva::cmp_holds(v, op, threshold)) {
      sum += v * scale * rows;
      magnitude += std::fabs(v) * scale * rows * (1.0 + 2 * kUnitRoundoff);
      count += n;
    }
    if (op == KELVA_CMP_EQ) return;
    const double margin = widen(e);
    const bool sure = kelva::cmp_holds(v, op, sure_threshold(margin));
    const bool could = kelva::cmp_holds(v, op, could_threshold(margin));
    if (sure) {
      sure_sum += v * scale * rows;
      sure_count += n;
      note_sure(e);
    }
    if (could != sure) {
      note_doubt(margin);
      doubt_count += n;
    }
  }

  // n served values, each within e of its written value: add_row for each, in one pass
  // without branches, in four lanes. one_sign tells that no two values have opposite signs
  // (the extremes of a piece of the summary index say so): the sum of the magnitudes of
  // those that pass is then that of their sum.
  void add_values(const double* v, uint32_t n, double e, bool one_sign = false) {
    rows_decoded += n;
    if (op == KELVA_CMP_EQ) {
      for (uint32_t i = 0; i < n; ++i) add_row(v[i], e);
      return;
    }
    rows_compared += n;
    const double margin = widen(e);
    switch (op) {
      case KELVA_CMP_GT:
        add_passing(v, n, e, margin, one_sign, [](double x, double y) { return x > y; });
        break;
      case KELVA_CMP_GTE:
        add_passing(v, n, e, margin, one_sign, [](double x, double y) { return x >= y; });
        break;
      case KELVA_CMP_LT:
        add_passing(v, n, e, margin, one_sign, [](double x, double y) { return x < y; });
        break;
      default:
        add_passing(v, n, e, margin, one_sign, [](double x, double y) { return x <= y; });
        break;
    }
  }

  template <typename Holds>
  void add_passing(const double* v, uint32_t n, double e, double margin, bool one_sign,
                   Holds holds) {
    const double t = threshold;
    const double t_sure = sure_threshold(margin);
    const double t_could = could_threshold(margin);
    const bool exact = margin == 0.0;  // then sure, passing and could pass are one test
    const bool scaled = scale != 1.0;
    where_lanes lanes;
    if (exact && one_sign && !scaled) {
      lanes.run<false, false, false>(v, n, t, t_sure, t_could, scale, holds);
    } else if (one_sign && !scaled) {
      lanes.run<true, false, false>(v, n, t, t_sure, t_could, scale, holds);
    } else {
      lanes.run<true, true, true>(v, n, t, t_sure, t_could, scale, holds);
    }
    const where_lane& all = lanes.all;
    const uint64_t n_pass = all.c;
    sum += all.s;
    count += n_pass;
    magnitude += one_sign && !scaled ? std::fabs(all.s) * (1.0 + 1e-12) : all.s_abs;
    uint64_t n_sure = n_pass;
    uint64_t n_could = n_pass;
    if (exact) {
      sure_sum += all.s;
    } else {
      sure_sum += all.s_sure;
      n_sure = all.c_sure;
      n_could = all.c_could;
    }
    sure_count += n_sure;
    if (n_sure > 0) note_sure(e);
    // A row sure to pass could pass too; the others that could are in doubt.
    if (n_could != n_sure) {
      note_doubt(margin);
      doubt_count += n_could - n_sure;
    }
  }

  // Four lanes of sums and counts, the passing values selected by masking their bits (an
  // infinity that fails adds nothing, where multiplying it by 0 would give NaN), so that the
  // loop has no branch that rows scattered about the threshold would mispredict. The lanes
  // are separate locals, which the compiler keeps in registers.
  struct where_lane {
    double s = 0.0;
    double s_abs = 0.0;
    double s_sure = 0.0;
    uint64_t c = 0;  // counts in integer registers, beside the sums in vector ones
    uint64_t c_sure = 0;
    uint64_t c_could = 0;

    static double select(bool keep, double x) {
      const uint64_t mask = 0 - static_cast<uint64_t>(keep);
      return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & mask);
    }

    template <bool kDoubt, bool kAbs, bool kScaled, typename Holds>
    [[gnu::always_inline]] inline void step(double raw, double t, double t_sure, double t_could,
                                            double k, Holds holds) {
      const double x = kScaled ? raw * k : raw;
      const bool passes = holds(raw, t);
      s += select(passes, x);
      c += passes;
      if (kAbs) s_abs += select(passes, std::fabs(x));
      if (kDoubt) {
        const bool sure = holds(raw, t_sure);
        s_sure += select(sure, x);
        c_sure += sure;
        c_could += holds(raw, t_could);
      }
    }

    void merge(const where_lane& o) {
      s += o.s;
      c += o.c;
      s_abs += o.s_abs;
      s_sure += o.s_sure;
      c_sure += o.c_sure;
      c_could += o.c_could;
    }
  };

  struct where_lanes {
    where_lane all;

    template <bool kDoubt, bool kAbs, bool kScaled, typename Holds>
    void run(const double* v, uint32_t n, double t, double t_sure, double t_could, double k,
             Holds holds) {
      where_lane l0;
      where_lane l1;
      where_lane l2;
      where_lane l3;
      uint32_t i = 0;
      for (; i + 4 <= n; i += 4) {
        l0.step<kDoubt, kAbs, kScaled>(v[i], t, t_sure, t_could, k, holds);
        l1.step<kDoubt, kAbs, kScaled>(v[i + 1], t, t_sure, t_could, k, holds);
        l2.step<kDoubt, kAbs, kScaled>(v[i + 2], t, t_sure, t_could, k, holds);
        l3.step<kDoubt, kAbs, kScaled>(v[i + 3], t, t_sure, t_could, k, holds);
      }
      for (; i < n; ++i) l0.step<kDoubt, kAbs, kScaled>(v[i], t, t_sure, t_could, k, holds);
      l0.merge(l1);
      l2.merge(l3);
      l0.merge(l2);
      all = l0;
    }
  };

  static double widen(double e) { return e > 0 ? e * (1.0 + 1e-6) : 0.0; }

  // Bound on |answer - mean of the written values that pass|. The written mean mixes the
  // certain rows' mean (within max_e of theirs here) with k of the doubtful rows, whose
  // written values lie between the threshold and 2 * max_margin beyond it on the passing
  // side; it moves monotonically with k, so its extremes are at k = 0 and k = all of them.
  double error_bound(double answer) const {
    double bound = 0.0;
    if (op == KELVA_CMP_EQ) {
      // Every written value that passes equals the threshold.
      bound = std::fabs(answer - threshold);
    } else if (!in_doubt && max_e == 0.0) {
      bound = 0.0;
    } else {
      const double band_lo = upward() ? threshold : threshold - 2.0 * max_margin;
      const double band_hi = upward() ? threshold + 2.0 * max_margin : threshold;
      double lo = band_lo;
      double hi = band_hi;
      if (sure_count > 0) {
        const double n_sure = static_cast<double>(sure_count);
        const double n_doubt = static_cast<double>(doubt_count);
        const double sure_mean = sure_sum / n_sure / scale;
        const double sure_lo = sure_mean - max_e;
        const double sure_hi = sure_mean + max_e;
        lo = sure_lo;
        hi = sure_hi;
        if (doubt_count > 0) {
          // Without rows in doubt the band takes no part: at an infinite threshold (">=
          // -inf", the mean of the values that are numbers) its weight 0 times its infinite
          // end would be NaN.
          const double w = n_sure / (n_sure + n_doubt);  // weights, so that nothing overflows
          const double mixed_lo = sure_lo * w + band_lo * (1.0 - w);
          const double mixed_hi = sure_hi * w + band_hi * (1.0 - w);
          if (mixed_lo < lo) lo = mixed_lo;
          if (mixed_hi > hi) hi = mixed_hi;
        }
      }
      bound = hi - answer > answer - lo ? hi - answer : answer - lo;
      if (bound < 0) bound = 0;
    }
    return std::isnan(bound) ? std::numeric_limits<double>::infinity() : bound;
  }

  // Whether the sums stayed finite (else they are taken again at kOverflowScale).
  bool finite() const {
    return std::isfinite(sum) && std::isfinite(magnitude) && std::isfinite(stored_rounding);
  }
};

// Run storage for the query, released on every path.
struct RunsHolder : query_runs {
  RunsHolder() { query_runs_init(this); }
  ~RunsHolder() { query_runs_release(this); }
};

struct RunsInto {
  WhereSums* sums;
  double e;
  static void visit(void* user, double value, uint32_t rows) {
    RunsInto* into = static_cast<RunsInto*>(user);
    into->sums->add_rows(value, rows, into->e);
  }
};

// The rows of a segment column that the fitted extremes leave undecided, compared on their
// values restored from model and residual: opened on the first such segment of a block. A
// column without residuals serves its fitted values: its lines are then taken in closed form.
struct RestoredRows {
  const engine* eng;
  uint32_t block;
  uint32_t col;
  const fmt_column_entry* entry;
  uint32_t num_rows;
  double* scratch;  // room for a block's rows
  bool open = false;
  engine_row_cursor cursor{};
  double bound = 0.0;

  kelva_status_t ensure_open() {
    if (!open) {
      KELVA_TRY(engine_row_cursor_open_rows(eng, block, col, entry, num_rows, &cursor, &bound));
      open = true;
    }
    return KELVA_OK;
  }

  // Rows first ... last into scratch.
  kelva_status_t read(uint32_t first, uint32_t last) {
    KELVA_TRY(ensure_open());
    return engine_row_cursor_read(&cursor, first, last, scratch);
  }

  // Rows first ... last, compared and added.
  kelva_status_t add(uint32_t first, uint32_t last, WhereSums* sums) {
    KELVA_TRY(read(first, last));
    sums->add_values(scratch, last - first + 1, bound);
    return KELVA_OK;
  }
};

// Rows first ... last of a segment column, segment by segment: a segment whose fitted range
// decides it costs constant time (its fitted values lie within e of the values written);
// the rows of the others are compared on their restored values.
kelva_status_t add_segments(const pla_segments* run, uint32_t first, uint32_t last, double e,
                            RestoredRows* rows, WhereSums* sums) {
  uint64_t cursor = 0;
  for (uint32_t i = 0; i < run->count; ++i) {
    const uint16_t n = pla_segment_length(run, i);
    if (n == 0) continue;
    if (cursor + n - 1 < first) {
      cursor += n;
      continue;
    }
    if (last < cursor) break;
    const uint32_t lf = first >= cursor ? static_cast<uint32_t>(first - cursor) : 0;
    const uint32_t ll = cursor + n - 1 <= last ? static_cast<uint32_t>(n - 1)
                                               : static_cast<uint32_t>(last - cursor);
    double lo = 0.0;
    double hi = 0.0;
    double part = 0.0;
    double slack = 0.0;
    if (run->cubic) {
      pla_cubic_segment seg;
      pla_load_cubic(pla_segment_record(run, i), &seg);
      algebra_cheb_grid_extremes(&seg.coeffs, n, lf, ll, &lo, &hi);
      part = algebra_cheb_partial_sum(&seg.coeffs, n, lf, ll);
    } else {
      pla_linear_segment seg;
      pla_load_linear(pla_segment_record(run, i), &seg);
      lo = pla_segment_value(run, i, lf);
      hi = pla_segment_value(run, i, ll);
      if (hi < lo) std::swap(lo, hi);
      part = algebra_partial_sum(lf, ll, seg.slope, seg.intercept);
      // Row values of a line evaluated one by one may differ from its ends' by rounding.
      slack = 1e-9 * std::fabs(seg.slope);
    }
    slack += 8.0 * kUnitRoundoff * std::fmax(std::fabs(lo), std::fabs(hi));
    const uint32_t taken = ll - lf + 1;
    const int decided = sums->decide(lo, hi, e, slack);
    if (decided > 0) {
      sums->add_sure(part, taken, e, std::fmax(std::fabs(lo), std::fabs(hi)));
    } else if (decided < 0) {
      sums->rows_compared += taken;
    } else {
      KELVA_TRY(rows->ensure_open());
      const uint32_t base = static_cast<uint32_t>(cursor);
      if (rows->bound < e || run->cubic) {
        KELVA_TRY(rows->add(base + lf, base + ll, sums));
      } else {
        pla_linear_segment seg;
        pla_load_linear(pla_segment_record(run, i), &seg);
        sums->add_line(static_cast<uint16_t>(taken), seg.slope,
                       seg.intercept + seg.slope * static_cast<double>(lf), e);
      }
    }
    cursor += n;
  }
  return KELVA_OK;
}

// Rows first ... last of a block in the column's summary index, piece by piece: a whole
// piece whose extremes decide it costs constant time, the rows of the others and of the
// pieces the range cuts are compared as read. A piece whose sum is not finite (a NaN among
// its rows, an infinity, or on a scaled pass a sum that may have overflowed) is read.
kelva_status_t add_pieces(const summary_piece* pieces, uint32_t num_rows, uint32_t first,
                          uint32_t last, double e, RestoredRows* rows, WhereSums* sums) {
  const bool sums_whole = sums->scale == 1.0;
  // The rows to compare, gathered over consecutive pieces and then read in as few calls as
  // pay: a codec's read costs most where it starts (at the frame that holds its first row,
  // and for entropy-coded frames the block's code table).
  struct pending_rows {
    uint32_t first;
    uint32_t last;
    bool one_sign;
  };
  pending_rows pending[kelva::kBlockRows / SUMMARY_PIECE_ROWS + 1];
  uint32_t num_pending = 0;
  bool open = false;        // the last pending range may still grow
  bool nonnegative = true;  // every piece of it >= 0 (<= 0), none NaN or infinite
  bool nonpositive = true;
  uint32_t row = first;
  while (row <= last) {
    const uint32_t piece = row / SUMMARY_PIECE_ROWS;
    const uint32_t piece_first = piece * SUMMARY_PIECE_ROWS;
    const uint32_t piece_end = piece_first + SUMMARY_PIECE_ROWS < num_rows
                                   ? piece_first + SUMMARY_PIECE_ROWS - 1
                                   : num_rows - 1;
    const uint32_t end = piece_end < last ? piece_end : last;
    const summary_piece& p = pieces[piece];
    const double m = std::fmax(std::fabs(p.min), std::fabs(p.max));
    int decided = 0;
    if (row == piece_first && end == piece_end) {
      decided = sums->decide(p.min, p.max, e);
      const uint32_t taken = end - row + 1;
      if (decided > 0 && (std::isfinite(p.sum) || (sums_whole && !std::isnan(p.sum)))) {
        sums->add_sure(p.sum, taken, e, m);
      } else if (decided < 0) {
        sums->rows_compared += taken;
      } else {
        decided = 0;
      }
    }
    if (decided != 0) {
      open = false;
    } else {
      if (!open) {
        pending[num_pending++] = pending_rows{row, end, false};
        nonnegative = true;
        nonpositive = true;
        open = true;
      }
      nonnegative = nonnegative && std::isfinite(m) && p.min >= 0.0;
      nonpositive = nonpositive && std::isfinite(m) && p.max <= 0.0;
      pending[num_pending - 1].last = end;
      pending[num_pending - 1].one_sign = nonnegative || nonpositive;
    }
    row = end + 1;
  }
  // Ranges less than a grid frame apart share a read; farther ones are read apart, so that
  // the rows between them are not decoded.
  constexpr uint32_t kJoinGap = 256;
  for (uint32_t i = 0; i < num_pending;) {
    uint32_t j = i + 1;
    while (j < num_pending && pending[j].first - pending[j - 1].last <= kJoinGap) ++j;
    const uint32_t span_first = pending[i].first;
    KELVA_TRY(rows->read(span_first, pending[j - 1].last));
    for (; i < j; ++i) {
      const pending_rows& r = pending[i];
      sums->add_values(rows->scratch + (r.first - span_first), r.last - r.first + 1, rows->bound,
                       r.one_sign);
    }
  }
  return KELVA_OK;
}

// One pass over the blocks of the window, at sums->scale.
kelva_status_t where_pass(const engine* eng, uint32_t col, int64_t t_start, int64_t t_end,
                          double* values, query_runs* runs, WhereSums* sums) {
  const block_provider* provider = eng->provider;
  const bool windowed = t_start != 0 || t_end != 0;
  column_summary* summary = nullptr;  // asked for at the first block the statistics leave
  bool summary_asked = false;
  for (uint32_t b = 0; b < provider->num_blocks; ++b) {
    block_index_entry index;
    if (provider->get_block_index(provider->ctx, b, &index) != KELVA_OK) continue;
    if (!block_in_window(&index, t_start, t_end)) continue;
    // A block wholly in the window is decided by the extremes of its values written: all
    // pass (its exact sum and count) or none does, without reading it.
    const bool inside = (t_start == 0 || index.ts_first >= t_start) &&
                        (t_end == 0 || index.ts_last <= t_end) && index.ts_first <= index.ts_last;
    if (inside && provider->get_col_stats != nullptr && sums->op != KELVA_CMP_EQ) {
      col_block_stats stats;
      // A NaN row leaves the extremes but not the sum: such blocks are read.
      if (provider->get_col_stats(provider->ctx, b, col, &stats) == KELVA_OK &&
          stats.count == index.num_rows && std::isfinite(stats.sum)) {
        const int decided = sums->decide(stats.min, stats.max, 0.0);
        if (decided > 0) {
          sums->add_exact(stats.sum, stats.count,
                          std::fmax(std::fabs(stats.min), std::fabs(stats.max)));
          continue;
        }
        if (decided < 0) {
          sums->rows_compared += stats.count;
          continue;
        }
      }
    }
    block_ctx ctx{};
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    kelva::BlockGuard guard{&ctx};
    fmt_column_entry entry;
    KELVA_TRY(block_ctx_find_column(&ctx, col, &entry));
    if (ctx.num_rows == 0) continue;
    uint32_t first = 0;
    uint32_t last = ctx.num_rows - 1;
    if (windowed) KELVA_TRY(block_ctx_row_range(&ctx, t_start, t_end, &first, &last));
    if (first > last) continue;
    if (!summary_asked) {
      KELVA_TRY(column_summary_get(eng, col, &summary));
      summary_asked = true;
    }
    double index_bound = 0.0;
    const summary_piece* pieces = nullptr;
    if (column_summary_block(eng, summary, b, &entry, ctx.num_rows, &index_bound, &pieces)) {
      RestoredRows rows{eng, b, col, &entry, ctx.num_rows, values};
      KELVA_TRY(add_pieces(pieces, ctx.num_rows, first, last, index_bound, &rows, sums));
      continue;
    }
    const double e = engine_value_error_bound(eng, b, col, &entry);

    if (codec_is_segment(entry.codec)) {
      pla_segments run;
      KELVA_TRY(engine_segments_open(&entry, ctx.num_rows, &run));
      RestoredRows rows{eng, b, col, &entry, ctx.num_rows, values};
      KELVA_TRY(add_segments(&run, first, last, e, &rows, sums));
      continue;
    }
    if (entry.codec == KELVA_CODEC_RLE) {
      KELVA_TRY(query_runs_parse_block(eng, &ctx, col, &entry, runs));
      RunsInto into{sums, e};
      query_runs_walk(runs, first, last, &RunsInto::visit, &into);
      continue;
    }
    KELVA_TRY(query_read_rows(&entry, ctx.num_rows, first, last, values));
    sums->add_values(values, last - first + 1, e);
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t engine_query_mean_where(const engine* eng, const char* column, int64_t t_start,
                                       int64_t t_end, double threshold, kelva_cmp_t op,
                                       kelva_result_t* result) {
  if (eng == nullptr || eng->provider == nullptr || column == nullptr || result == nullptr) {
    return KELVA_ERR_PARAM;
  }
  const block_provider* provider = eng->provider;
  uint32_t col = 0;
  KELVA_TRY(engine_resolve_column(eng, column, &col));
  if (provider->num_blocks == 0) return KELVA_ERR_NOTFOUND;
  if (static_cast<uint32_t>(op) > KELVA_CMP_EQ) return KELVA_ERR_NOTFOUND;  // passes nothing

  WhereSums sums;
  sums.op = op;
  sums.threshold = threshold;
  kelva::HeapArray<double> values = kelva::make_heap_array<double>(kelva::kBlockRows);
  if (!values) return KELVA_ERR_MEMORY;
  RunsHolder runs;
  KELVA_TRY(where_pass(eng, col, t_start, t_end, values.get(), &runs, &sums));
  if (sums.count == 0) return KELVA_ERR_NOTFOUND;
  if (!sums.finite()) {
    // Finite values whose sum overflowed keep a finite mean: taken again at a scale. Where
    // the values themselves hold an infinity or NaN, the scaled sums are what IEEE gives.
    WhereSums scaled;
    scaled.op = op;
    scaled.threshold = threshold;
    scaled.scale = kelva::kOverflowScale;
    KELVA_TRY(where_pass(eng, col, t_start, t_end, values.get(), &runs, &scaled));
    if (scaled.count == sums.count && std::isfinite(scaled.sum)) sums = scaled;
  }
  const double n = static_cast<double>(sums.count);
  const double answer = sums.sum / n / sums.scale;
  // Beside the served values' bound, the rounding of the sum (terms added one by one, the
  // statistics sums with the writer's rounding) and of the division.
  const double rounding =
      (sums.stored_rounding + (n + 16.0) * kUnitRoundoff * sums.magnitude) / n / sums.scale +
      2.0 * kUnitRoundoff * std::fabs(answer);
  result->value = answer;
  result->error_bound = sums.error_bound(answer) + rounding;
  // The answer covers the rows that pass; every row of the window is taken into account,
  // and those compared on decoded values are the ones not answered algebraically.
  const double compared = static_cast<double>(sums.rows_compared);
  result->rows_scanned = sums.count;
  result->pct_data_read =
      provider->total_rows > 0
          ? std::fmin(100.0, 100.0 * compared / static_cast<double>(provider->total_rows))
          : 100.0;
  result->pct_algebraic =
      compared > 0 ? 100.0 * (compared - static_cast<double>(sums.rows_decoded)) / compared : 0.0;
  return KELVA_OK;
}

}  // extern "C"
