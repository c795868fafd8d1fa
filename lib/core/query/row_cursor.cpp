// The row cursor and the bound of served values.
#include "core/query/row_cursor.h"

#include <cmath>
#include <limits>

#include "core/common.h"
#include "core/query/algebra.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fitted extremes of a whole segment run, for blocks whose written range is unknown; the
// cubic extremes are those of the curve over its whole span, which enclose its grid values.
bool segment_fit_range(const pla_segments& segs, double* lo, double* hi) {
  if (segs.cubic) {
    return algebra_cheb_min_max(segs.records, segs.count, lo, hi, 0.0) == KELVA_OK;
  }
  kelva_result_t mn{};
  kelva_result_t mx{};
  if (algebra_min(segs.records, segs.count, &mn, 0.0) != KELVA_OK) return false;
  if (algebra_max(segs.records, segs.count, &mx, 0.0) != KELVA_OK) return false;
  *lo = mn.value;
  *hi = mx.value;
  return true;
}

}  // namespace

extern "C" {

kelva_status_t engine_row_cursor_open(const fmt_column_entry* entry, uint32_t num_rows,
                                      engine_row_cursor* out) {
  if (entry == nullptr || entry->payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  return codec_row_reader_open(entry->codec, entry->payload, entry->payload_len, num_rows, out);
}

double engine_row_cursor_value(engine_row_cursor* cursor, uint32_t row) {
  return codec_row_value(cursor, row);
}

kelva_status_t engine_row_cursor_read(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                      double* out) {
  return codec_read_rows(cursor, first, last, out);
}

kelva_status_t engine_segments_open(const fmt_column_entry* entry, uint32_t num_rows,
                                    pla_segments* out) {
  if (entry == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (!codec_is_segment(entry->codec)) return KELVA_ERR_FORMAT;
  return pla_segments_open(entry->payload, entry->payload_len,
                           (entry->codec & 0xFFu) == KELVA_CODEC_PLA_CHEB3, num_rows, out);
}

double engine_value_error_bound(const engine* eng, uint32_t block, uint32_t col,
                                const fmt_column_entry* entry) {
  const block_provider* provider = eng->provider;
  const double eps = col < KELVA_MAX_COLUMNS ? provider->col_epsilon[col] : 0.0;
  const uint32_t codec = entry->codec & 0xFFu;
  if (codec_is_segment(codec)) {
    if (eps > 0) return eps;
    col_block_stats stats;
    if (provider->get_col_stats != nullptr &&
        provider->get_col_stats(provider->ctx, block, col, &stats) == KELVA_OK) {
      return pla_auto_epsilon(stats.min, stats.max);
    }
    pla_segments segs;
    pla_segments_view(entry->payload, entry->payload_len, codec == KELVA_CODEC_PLA_CHEB3, &segs);
    double lo = 0.0;
    double hi = 0.0;
    if (!segment_fit_range(segs, &lo, &hi)) return kInf;
    return pla_fit_epsilon(lo, hi);
  }
  switch (codec) {
    case KELVA_CODEC_RAW_STATS:
    case KELVA_CODEC_RLE:
    case KELVA_CODEC_DECIMAL:
    case KELVA_CODEC_GRID:
      return codec_value_bound(codec, entry->payload, entry->payload_len);
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16: {
      // Quantisation is chosen under the column's bound, which then covers its codes too.
      const double own = codec_value_bound(codec, entry->payload, entry->payload_len);
      return own > eps ? own : eps;
    }
    default:
      return eps;
  }
}

kelva_status_t engine_row_cursor_open_rows(const engine* eng, uint32_t block, uint32_t col,
                                           const fmt_column_entry* entry, uint32_t num_rows,
                                           engine_row_cursor* out, double* bound) {
  if (eng == nullptr || eng->provider == nullptr || bound == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(engine_row_cursor_open(entry, num_rows, out));
  const double fitted = engine_value_error_bound(eng, block, col, entry);
  *bound = fitted;
  // A stream of zeros only is that of a column stored as its models (or of rows that all
  // lie on them): the fitted values are all it tells.
  if (!codec_is_segment(entry->codec) || entry->aux_len == 0 ||
      residual_stream_all_zero(entry->aux, static_cast<size_t>(entry->aux_len), num_rows)) {
    return KELVA_OK;
  }
  // The encoder kept a row against its model only when residual * 1e-6 + model came back
  // within pla_max_decode_error of the value: 0.5e-6 + 1e-15 + 2^-50 (|value| + min(eps,
  // 1e6)). The model as evaluated here may differ from the encoder's by a few units in the
  // last place of the values; 2^-46 covers both roundings with room to spare.
  const block_provider* provider = eng->provider;
  double magnitude = kInf;
  col_block_stats stats;
  if (provider->get_col_stats != nullptr &&
      provider->get_col_stats(provider->ctx, block, col, &stats) == KELVA_OK &&
      std::isfinite(stats.min) && std::isfinite(stats.max)) {
    magnitude = std::fmax(std::fabs(stats.min), std::fabs(stats.max));
  } else {
    pla_segments segs;
    pla_segments_view(entry->payload, entry->payload_len,
                      (entry->codec & 0xFFu) == KELVA_CODEC_PLA_CHEB3, &segs);
    double lo = 0.0;
    double hi = 0.0;
    if (segment_fit_range(segs, &lo, &hi)) {
      magnitude = std::fmax(std::fabs(lo), std::fabs(hi)) + fitted;
    }
  }
  const double eps_part = fitted < 1e6 ? fitted : 1e6;
  const double rebuilt = 0.5e-6 + 1e-15 + 0x1p-46 * (magnitude + eps_part);
  if (!(rebuilt < fitted)) return KELVA_OK;
  KELVA_TRY(pla_row_reader_restore(&out->segments, entry->aux, entry->aux_len, num_rows));
  *bound = rebuilt;
  return KELVA_OK;
}

}  // extern "C"
