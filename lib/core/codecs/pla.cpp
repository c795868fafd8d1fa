// Piecewise linear and cubic codec.
//
//   payload        := linear_record* | cubic_record*
//   linear_record  := slope:f64 intercept:f64 length:u16
//   cubic_record   := c0:f64 c1:f64 c2:f64 c3:f64 length:u16
//   aux            := residual stream of one residual per row (residuals.h)
//
// Segments are found by a slope-interval scan; a linear run shorter than the cubic limit is
// offered to the cubic search, whose segment may reach past the run. Every row is checked
// against its model as stored (within eps, residual within int64, rebuilt within the decode
// bound) and a linear segment is cut short before a row that fails, so the only columns
// refused are those holding a value that is not finite.
#include "core/codecs/pla.h"

#include <cassert>
#include <cmath>

#include "core/bytes.h"
#include "core/codecs/residuals.h"
#include "core/common.h"

namespace {

constexpr double kInitialSlopeBound = 1e300;
constexpr uint64_t kMaxSegmentLength = 65535;
// Residual rows decoded at a time; keeps the decoder free of scratch allocations.
constexpr size_t kDecodeChunk = 256;
// Cubic model values computed at a time before their residuals are taken.
constexpr size_t kModelChunk = 256;

struct SegmentPlan {
  size_t start;
  size_t length;
  bool cubic;
  double slope;
  double intercept;
  cheb3_coeffs coeffs;
};

double effective_eps(const double* values, size_t n, double eps) {
  if (eps > 0) return eps;
  double lo = values[0];
  double hi = values[0];
  for (size_t i = 1; i < n; ++i) {
    if (values[i] < lo) lo = values[i];
    if (values[i] > hi) hi = values[i];
  }
  return pla_auto_epsilon(lo, hi);
}

// x of row k of a cubic segment whose grid step is h (h = 0 for a one-row segment);
// the same value cheb3_grid_x gives.
inline double grid_x(size_t k, double h, size_t length) {
  return length >= 2 ? static_cast<double>(k) * h - 1.0 : 0.0;
}

inline double linear_model(const pla_linear_segment& seg, uint64_t k) {
  return static_cast<double>(k) * seg.slope + seg.intercept;
}

inline double grid_step(size_t length) {
  return length >= 2 ? 2.0 / static_cast<double>(length - 1) : 0.0;
}

// The cubic record a segment is stored as in a column with cubic records.
cheb3_coeffs stored_coeffs(const SegmentPlan& seg) {
  if (seg.cubic) return seg.coeffs;
  const double half_span =
      seg.length >= 2 ? (static_cast<double>(seg.length - 1) * seg.slope) * 0.5 : 0.0;
  return cheb3_coeffs{seg.intercept + half_span, half_span, 0.0, 0.0};
}

// The arithmetic of residuals, rebuilt values and pla_max_decode_error, inlined into the
// loops that run it for every row.
inline bool residual_of(double value, double model, int64_t* out) {
  const double d = (value - model) * 1e6;
  const double biased = d + std::copysign(0.49999999999999994, d);
  // The conversion truncates; it is defined exactly when the truncation lies in
  // [-2^63, 2^63), and near those powers of two doubles are integers. NaN fails both tests.
  if (!(biased >= -9223372036854775808.0 && biased < 9223372036854775808.0)) return false;
  *out = static_cast<int64_t>(biased);
  return true;
}

inline double reconstruct(int64_t residual, double model) {
  return static_cast<double>(residual) * 1e-6 + model;
}

inline double max_decode_error(double value, double eps) {
  const double eps_part = std::fabs(eps) < 1e6 ? std::fabs(eps) : 1e6;
  return 0.5e-6 + 1e-15 + 0x1p-50 * (std::fabs(value) + eps_part);
}

// A row may be stored against a model only when the model is within eps of it, its residual
// fits int64 and the decoder rebuilds the value within the decode bound; *residual receives
// the residual when it does.
inline bool row_residual(double value, double model, double eps, int64_t* residual) {
  if (!(std::fabs(value - model) <= eps)) return false;
  if (!residual_of(value, model, residual)) return false;
  return std::fabs(reconstruct(*residual, model) - value) <= max_decode_error(value, eps);
}

inline bool row_fits(double value, double model, double eps) {
  int64_t residual;
  return row_residual(value, model, eps, &residual);
}

// With eps up to 1e6 a model within eps implies the other two conditions: the residual stays
// below 1e12 and the rounding of rebuilding it stays below 2^-50 (|value| + eps). Searches
// then only compare; the residual pass still checks every row in full.
struct RowCheck {
  double eps;
  bool model_suffices;

  explicit RowCheck(double e) : eps(e), model_suffices(e <= 1e6) {}
  bool operator()(double value, double model) const {
    if (model_suffices) return std::fabs(value - model) <= eps;
    return row_fits(value, model, eps);
  }
};

struct SlopeInterval {
  size_t rows;
  double lo;
  double hi;
};

// Grows a linear run from values[g] while one slope keeps every row within eps of the line
// through the anchor, up to max_rows rows.
SlopeInterval scan_run(const double* values, size_t g, size_t max_rows, double eps) {
  const double anchor = values[g];
  SlopeInterval run{1, -kInitialSlopeBound, kInitialSlopeBound};
  while (run.rows < max_rows) {
    const size_t j = g + run.rows;
    const double d = static_cast<double>(run.rows);
    const double cand_lo = (values[j] - eps - anchor) / d;
    const double cand_hi = (values[j] + eps - anchor) / d;
    const double new_lo = cand_lo > run.lo ? cand_lo : run.lo;
    const double new_hi = cand_hi < run.hi ? cand_hi : run.hi;
    if (!(new_hi >= new_lo)) break;
    run.lo = new_lo;
    run.hi = new_hi;
    ++run.rows;
  }
  return run;
}

// Rows of a linear segment, from its start, that fit its model as a linear record and, when
// the column may hold cubic records, as a cubic record too. Rounding can push a row that the
// slope interval admitted just past eps, and the cubic form of a steep line can lose the
// low digits of its rows.
size_t linear_rows_that_fit(const double* v, const SegmentPlan& seg, bool cubic_possible,
                            const RowCheck& fits) {
  const pla_linear_segment linear{seg.slope, seg.intercept, static_cast<uint16_t>(seg.length)};
  const cheb3_coeffs cubic = stored_coeffs(seg);
  const double h = grid_step(seg.length);
  for (size_t k = 0; k < seg.length; ++k) {
    if (!fits(v[k], linear_model(linear, k))) return k;
    if (cubic_possible && !fits(v[k], kelva::cheb3_value(cubic, grid_x(k, h, seg.length)))) {
      return k;
    }
  }
  return seg.length;
}

// The longest cubic from run[0] of min_length to max_length rows whose every row fits.
uint64_t find_cubic(const double* run, uint64_t min_length, uint64_t max_length,
                    const RowCheck& fits, cheb3_coeffs* out) {
  kelva::Cheb3PrefixFit fitter(run);
  cheb3_coeffs best{};
  const uint64_t length = kelva::cheb3_search_length(min_length, max_length, [&](uint64_t len) {
    cheb3_coeffs trial;
    fitter.fit(len, &trial);
    if (fits.model_suffices) {
      if (!kelva::cheb3_run_within(run, len, trial, fits.eps, true)) return false;
    } else {
      const double h = grid_step(len);
      for (uint64_t k = 0; k < len; ++k) {
        if (!fits(run[k], kelva::cheb3_value(trial, grid_x(k, h, len)))) return false;
      }
    }
    fitter.keep();
    best = trial;
    return true;
  });
  if (length != 0) *out = best;
  return length;
}

// Scans values into segments; returns how many were planned.
size_t plan_segments(const double* values, size_t n, uint32_t cubic_limit, double eps,
                     SegmentPlan* plans) {
  const RowCheck fits(eps);
  size_t count = 0;
  size_t g = 0;
  while (g < n) {
    const size_t room = n - g < kMaxSegmentLength ? n - g : kMaxSegmentLength;
    SlopeInterval run = scan_run(values, g, room, eps);
    SegmentPlan& seg = plans[count++];
    seg.start = g;
    if (cubic_limit != 0 && run.rows < cubic_limit) {
      const uint64_t length = find_cubic(values + g, run.rows, room, fits, &seg.coeffs);
      if (length != 0) {
        seg.length = static_cast<size_t>(length);
        seg.cubic = true;
        seg.slope = 0.0;
        seg.intercept = 0.0;
        g += seg.length;
        continue;
      }
    }
    seg.cubic = false;
    seg.intercept = values[g];
    seg.coeffs = cheb3_coeffs{0.0, 0.0, 0.0, 0.0};
    for (;;) {
      seg.length = run.rows;
      seg.slope = run.rows == 1 ? 0.0 : (run.lo + run.hi) * 0.5;
      const size_t fit = linear_rows_that_fit(values + g, seg, cubic_limit != 0, fits);
      if (fit == seg.length) break;
      // A one-row segment reproduces its anchor exactly in either form, so this ends.
      run = scan_run(values, g, fit > 1 ? fit : 1, eps);
    }
    g += seg.length;
  }
  return count;
}

// Planning already checked every row; this stays as the last guard before storing.
inline kelva_status_t take_residual(double value, double model, double eps, int64_t* out) {
  return row_residual(value, model, eps, out) ? KELVA_OK : KELVA_ERR_CODEC;
}

kelva_status_t compute_residuals(const double* values, const SegmentPlan* plans, size_t count,
                                 bool cubic_records, double eps, int64_t* residuals) {
  for (size_t s = 0; s < count; ++s) {
    const SegmentPlan& seg = plans[s];
    const double* v = values + seg.start;
    int64_t* r = residuals + seg.start;
    if (cubic_records) {
      const cheb3_coeffs stored = stored_coeffs(seg);
      double models[kModelChunk];
      for (size_t k0 = 0; k0 < seg.length; k0 += kModelChunk) {
        const size_t take = seg.length - k0 < kModelChunk ? seg.length - k0 : kModelChunk;
        kelva::cheb3_eval_grid(stored, seg.length, k0, take, models);
        for (size_t i = 0; i < take; ++i) {
          KELVA_TRY(take_residual(v[k0 + i], models[i], eps, &r[k0 + i]));
        }
      }
    } else {
      const pla_linear_segment stored{seg.slope, seg.intercept, static_cast<uint16_t>(seg.length)};
      for (size_t k = 0; k < seg.length; ++k) {
        KELVA_TRY(take_residual(v[k], linear_model(stored, k), eps, &r[k]));
      }
    }
  }
  return KELVA_OK;
}

uint64_t covered_rows(const uint8_t* segments, size_t segment_count, size_t record_size) {
  uint64_t rows = 0;
  for (size_t s = 0; s < segment_count; ++s) {
    rows += kelva::load_u16_le(segments + s * record_size + (record_size - 2));
  }
  return rows;
}

}  // namespace

extern "C" {

double pla_auto_epsilon(double lo, double hi) {
  const double range = hi - lo;
  return range < 1e-12 ? 1e-6 : 0.001 * range;
}

void pla_load_linear(const uint8_t* rec, pla_linear_segment* out) {
  out->slope = kelva::load_f64_le(rec);
  out->intercept = kelva::load_f64_le(rec + 8);
  out->length = kelva::load_u16_le(rec + 16);
}

void pla_store_linear(uint8_t* rec, const pla_linear_segment* seg) {
  kelva::store_f64_le(rec, seg->slope);
  kelva::store_f64_le(rec + 8, seg->intercept);
  kelva::store_u16_le(rec + 16, seg->length);
}

void pla_load_cubic(const uint8_t* rec, pla_cubic_segment* out) {
  out->coeffs.c0 = kelva::load_f64_le(rec);
  out->coeffs.c1 = kelva::load_f64_le(rec + 8);
  out->coeffs.c2 = kelva::load_f64_le(rec + 16);
  out->coeffs.c3 = kelva::load_f64_le(rec + 24);
  out->length = kelva::load_u16_le(rec + 32);
}

void pla_store_cubic(uint8_t* rec, const pla_cubic_segment* seg) {
  kelva::store_f64_le(rec, seg->coeffs.c0);
  kelva::store_f64_le(rec + 8, seg->coeffs.c1);
  kelva::store_f64_le(rec + 16, seg->coeffs.c2);
  kelva::store_f64_le(rec + 24, seg->coeffs.c3);
  kelva::store_u16_le(rec + 32, seg->length);
}

double pla_linear_model(const pla_linear_segment* seg, uint64_t k) { return linear_model(*seg, k); }

double pla_cubic_model(const pla_cubic_segment* seg, uint64_t k) {
  return kelva::cheb3_value(seg->coeffs, cheb3_grid_x(k, seg->length));
}

double pla_max_decode_error(double value, double eps) { return max_decode_error(value, eps); }

kelva_status_t pla_encode(const double* values, size_t n, uint32_t cubic_limit, uint8_t* segments,
                          size_t segment_capacity, size_t* segment_count, double eps,
                          uint8_t* cubic_flag, uint8_t* residuals, size_t residual_capacity,
                          size_t* residual_len) {
  if (values == nullptr || segments == nullptr || segment_count == nullptr ||
      residuals == nullptr || residual_len == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (n == 0) {
    *segment_count = 0;
    *residual_len = 0;
    if (cubic_flag != nullptr) *cubic_flag = 0;
    return KELVA_OK;
  }
  // No model or residual represents NaN or an infinity; such a column is stored otherwise.
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return KELVA_ERR_CODEC;
  }
  eps = effective_eps(values, n, eps);

  kelva::HeapArray<SegmentPlan> plans = kelva::make_heap_array<SegmentPlan>(n + 1);
  kelva::HeapArray<int64_t> scratch = kelva::make_heap_array<int64_t>(n);
  if (!plans || !scratch) return KELVA_ERR_MEMORY;

  const size_t count = plan_segments(values, n, cubic_limit, eps, plans.get());
  bool cubic = false;
  for (size_t s = 0; s < count; ++s) cubic = cubic || plans[s].cubic;
  KELVA_TRY(compute_residuals(values, plans.get(), count, cubic, eps, scratch.get()));

  *segment_count = count;
  if (cubic_flag != nullptr) *cubic_flag = cubic ? 1 : 0;
  const size_t record_size = cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
  if (count > segment_capacity / record_size) return KELVA_ERR_MEMORY;
  for (size_t s = 0; s < count; ++s) {
    const SegmentPlan& seg = plans[s];
    uint8_t* rec = segments + s * record_size;
    if (cubic) {
      const pla_cubic_segment stored{stored_coeffs(seg), static_cast<uint16_t>(seg.length)};
      pla_store_cubic(rec, &stored);
    } else {
      const pla_linear_segment stored{seg.slope, seg.intercept, static_cast<uint16_t>(seg.length)};
      pla_store_linear(rec, &stored);
    }
  }
  return residuals_encode_auto(scratch.get(), n, residuals, residual_capacity, residual_len);
}

kelva_status_t pla_decode(const uint8_t* segments, size_t segment_count, uint8_t kind,
                          const uint8_t* residuals, size_t residual_len, size_t n, double* out) {
  if (segments == nullptr || residuals == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  const bool cubic = kind != 0;
  const size_t record_size = cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
  // Lengths that disagree with the row count leave rows unaccounted for or spill past n.
  if (covered_rows(segments, segment_count, record_size) != n) return KELVA_ERR_FORMAT;
  if (n == 0) return KELVA_OK;

  kelva::ResidualReader reader;
  KELVA_TRY(reader.init(residuals, residual_len));
  int64_t chunk[kDecodeChunk];
  double* dst = out;
  for (size_t s = 0; s < segment_count; ++s) {
    const uint8_t* rec = segments + s * record_size;
    if (cubic) {
      pla_cubic_segment seg;
      pla_load_cubic(rec, &seg);
      for (size_t k0 = 0; k0 < seg.length; k0 += kDecodeChunk) {
        const size_t take = seg.length - k0 < kDecodeChunk ? seg.length - k0 : kDecodeChunk;
        KELVA_TRY(reader.read(chunk, take));
        kelva::cheb3_eval_grid(seg.coeffs, seg.length, k0, take, dst);
        for (size_t i = 0; i < take; ++i) dst[i] = reconstruct(chunk[i], dst[i]);
        dst += take;
      }
    } else {
      pla_linear_segment seg;
      pla_load_linear(rec, &seg);
      for (size_t k0 = 0; k0 < seg.length; k0 += kDecodeChunk) {
        const size_t take = seg.length - k0 < kDecodeChunk ? seg.length - k0 : kDecodeChunk;
        KELVA_TRY(reader.read(chunk, take));
        for (size_t i = 0; i < take; ++i) {
          *dst++ = reconstruct(chunk[i], linear_model(seg, k0 + i));
        }
      }
    }
  }
  return KELVA_OK;
}

kelva_status_t pla_query_mean(const uint8_t* segments, size_t segment_count, double* mean,
                              double* error_bound, double eps) {
  if (segments == nullptr || mean == nullptr) return KELVA_ERR_PARAM;
  if (segment_count == 0) return KELVA_ERR_NOTFOUND;
  double total = 0.0;
  uint64_t rows = 0;
  for (size_t s = 0; s < segment_count; ++s) {
    pla_linear_segment seg;
    pla_load_linear(segments + s * PLA_LINEAR_RECORD_SIZE, &seg);
    const double len = static_cast<double>(seg.length);
    total += len * seg.intercept + ((len - 1.0) * (seg.slope * len)) * 0.5;
    rows += seg.length;
  }
  if (rows == 0) return KELVA_ERR_QUERY;
  *mean = total / static_cast<double>(rows);
  if (error_bound != nullptr) *error_bound = eps;
  return KELVA_OK;
}

double pla_fit_epsilon(double fit_lo, double fit_hi) {
  const double derived = 0.001 * (fit_hi - fit_lo) / 0.998 * (1.0 + 1e-12);
  return derived > 1e-6 ? derived : 1e-6;
}

void pla_segments_view(const uint8_t* payload, uint64_t length, bool cubic, pla_segments* out) {
  out->records = payload;
  out->cubic = cubic;
  out->record_size = cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
  const uint64_t count = length / out->record_size;
  out->count = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

kelva_status_t pla_segments_open(const uint8_t* payload, uint64_t length, bool cubic,
                                 uint32_t num_rows, pla_segments* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  const uint32_t size = cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
  const uint64_t count = length / size;
  if (count == 0 || count > UINT32_MAX) return KELVA_ERR_FORMAT;
  // Segments that do not add up to the block would leave rows without a value.
  uint64_t rows = 0;
  for (uint64_t i = 0; i < count; ++i) rows += kelva::load_u16_le(payload + i * size + size - 2);
  if (rows != num_rows) return KELVA_ERR_FORMAT;
  out->records = payload;
  out->count = static_cast<uint32_t>(count);
  out->record_size = size;
  out->cubic = cubic;
  return KELVA_OK;
}

const uint8_t* pla_segment_record(const pla_segments* segs, uint32_t i) {
  assert(i < segs->count);
  return segs->records + static_cast<uint64_t>(i) * segs->record_size;
}

uint16_t pla_segment_length(const pla_segments* segs, uint32_t i) {
  return kelva::load_u16_le(pla_segment_record(segs, i) + segs->record_size - 2);
}

double pla_segment_value(const pla_segments* segs, uint32_t i, uint32_t k) {
  const uint8_t* const rec = pla_segment_record(segs, i);
  if (segs->cubic) {
    pla_cubic_segment seg;
    pla_load_cubic(rec, &seg);
    return cheb3_eval(&seg.coeffs, cheb3_grid_x(k, seg.length));
  }
  pla_linear_segment seg;
  pla_load_linear(rec, &seg);
  return pla_linear_model(&seg, k);
}

kelva_status_t pla_row_reader_open(const uint8_t* payload, uint64_t length, bool cubic,
                                   uint32_t num_rows, pla_row_reader* out) {
  if (out == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(pla_segments_open(payload, length, cubic, num_rows, &out->segs));
  out->segment = 0;
  out->segment_first = 0;
  out->restore = false;
  return KELVA_OK;
}

kelva_status_t pla_row_reader_restore(pla_row_reader* reader, const uint8_t* aux, uint64_t aux_len,
                                      uint32_t num_rows) {
  if (reader == nullptr) return KELVA_ERR_PARAM;
  residual_cursor cursor;
  KELVA_TRY(residual_cursor_open(aux, static_cast<size_t>(aux_len), num_rows, &cursor));
  reader->residuals = cursor;
  reader->restore = true;
  return KELVA_OK;
}

}  // extern "C"

namespace {

// Puts the reader on the segment that holds row.
void seek_segment(pla_row_reader* reader, uint32_t row) {
  if (row < reader->segment_first) {
    reader->segment = 0;
    reader->segment_first = 0;
  }
  // The segments cover every row (checked on open), so a later one holds this row.
  while (reader->segment_first + pla_segment_length(&reader->segs, reader->segment) <= row) {
    // Never past the last record, whatever the bytes hold now.
    if (reader->segment + 1 >= reader->segs.count) break;
    reader->segment_first += pla_segment_length(&reader->segs, reader->segment);
    ++reader->segment;
  }
}

}  // namespace

extern "C" {

void pla_read_rows(pla_row_reader* reader, uint32_t first, uint32_t count, double* out) {
  if (count == 0) return;
  seek_segment(reader, first);
  const pla_segments& segs = reader->segs;
  const uint64_t end = uint64_t{first} + count;  // exclusive
  uint64_t row = first;
  while (row < end) {
    const uint16_t length = pla_segment_length(&segs, reader->segment);
    const uint64_t k0 = row - reader->segment_first;
    if (k0 >= length) {
      // Segments that no longer cover the rows (bytes changed since opening): the rows
      // left take the row reader's values.
      for (; row < end; ++row) out[row - first] = pla_row_value(reader, static_cast<uint32_t>(row));
      break;
    }
    const uint64_t take = length - k0 < end - row ? length - k0 : end - row;
    double* const dst = out + (row - first);
    const uint8_t* const rec = pla_segment_record(&segs, reader->segment);
    if (segs.cubic) {
      pla_cubic_segment seg;
      pla_load_cubic(rec, &seg);
      kelva::cheb3_eval_grid(seg.coeffs, seg.length, k0, take, dst);
    } else {
      pla_linear_segment seg;
      pla_load_linear(rec, &seg);
      for (uint64_t i = 0; i < take; ++i) dst[i] = linear_model(seg, k0 + i);
    }
    row += take;
    if (row < end) {
      if (reader->segment + 1 >= segs.count) {
        for (; row < end; ++row) {
          out[row - first] = pla_row_value(reader, static_cast<uint32_t>(row));
        }
        break;
      }
      reader->segment_first += length;
      ++reader->segment;
    }
  }
  if (!reader->restore) return;
  int64_t residuals[kDecodeChunk];
  for (uint32_t done = 0; done < count;) {
    const uint32_t take = count - done < kDecodeChunk ? count - done : kDecodeChunk;
    residual_cursor_read(&reader->residuals, first + done, take, residuals);
    for (uint32_t i = 0; i < take; ++i) out[done + i] = reconstruct(residuals[i], out[done + i]);
    done += take;
  }
}

double pla_row_value(pla_row_reader* reader, uint32_t row) {
  seek_segment(reader, row);
  const double model = pla_segment_value(&reader->segs, reader->segment,
                                         static_cast<uint32_t>(row - reader->segment_first));
  if (!reader->restore) return model;
  return reconstruct(residual_cursor_at(&reader->residuals, row), model);
}

}  // extern "C"
