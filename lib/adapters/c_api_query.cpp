// Query entry points on a reader handle. Each checks its pointers, turns column names into
// column numbers where the engine takes numbers, and hands the call to the query engine
// with the handle's engine record. The sum is the only answer computed here, from the mean.
#include <cstdint>

#include "adapters/c_api_reader.h"
#include "core/common.h"
#include "core/query/engine.h"
#include "core/query/query_downsample.h"
#include "core/query/query_mean.h"
#include "core/query/query_minmax.h"
#include "core/query/query_point.h"
#include "core/query/query_variance.h"
#include "core/query/query_where.h"
#include "kelva.h"

namespace {

// Column numbers of a multi-column query, in the order of the names.
struct column_list {
  uint32_t cols[KELVA_MAX_COLUMNS];
  uint32_t count;
};

// A names array the table cannot hold, or with a null entry, is refused before any lookup.
kelva_status_t check_names(const char* const* names, uint32_t num_names) {
  if (names == nullptr) return KELVA_OK;
  if (num_names > KELVA_MAX_COLUMNS) return KELVA_ERR_PARAM;
  for (uint32_t i = 0; i < num_names; ++i) {
    if (names[i] == nullptr) return KELVA_ERR_PARAM;
  }
  return KELVA_OK;
}

// Number of columns a names array covers (its checks already passed).
uint32_t covered_columns(const engine* eng, const char* const* names, uint32_t num_names) {
  if (names != nullptr) return num_names;
  const uint32_t n = eng->provider->num_cols;
  return n > KELVA_MAX_COLUMNS ? KELVA_MAX_COLUMNS : n;
}

kelva_status_t resolve_names(const engine* eng, const char* const* names, uint32_t num_names,
                             column_list* out) {
  out->count = covered_columns(eng, names, num_names);
  for (uint32_t i = 0; i < out->count; ++i) {
    if (names == nullptr) {
      out->cols[i] = i;
    } else {
      KELVA_TRY(engine_resolve_column(eng, names[i], &out->cols[i]));
    }
  }
  return KELVA_OK;
}

// The columns of a multi-column query answering rows_per_column rows of each: the names are
// checked, the table's cell count is bounded (cell indexes are 32-bit, so it must stay below
// 2^32), and only then are the names looked up. *out_num_cols, when given, gets the count.
kelva_status_t query_columns(const engine* eng, const char* const* names, uint32_t num_names,
                             uint64_t rows_per_column, column_list* out, uint32_t* out_num_cols) {
  KELVA_TRY(check_names(names, num_names));
  // Without names every column of the file is written; a count given with them is the room
  // the caller made, and a file with more columns must not overrun it.
  if (names == nullptr && num_names != 0 && covered_columns(eng, names, num_names) > num_names) {
    return KELVA_ERR_MEMORY;
  }
  const uint64_t cells = rows_per_column * covered_columns(eng, names, num_names);
  if (cells >= (uint64_t{1} << 32)) return KELVA_ERR_PARAM;
  KELVA_TRY(resolve_names(eng, names, num_names, out));
  if (out_num_cols != nullptr) *out_num_cols = out->count;
  return KELVA_OK;
}

engine* reader_engine(kelva_reader_t* reader) {
  engine* eng = kelva_reader_engine(reader);
  if (eng == nullptr || eng->provider == nullptr) return nullptr;
  return eng;
}

typedef kelva_status_t (*column_query_fn)(const engine* eng, const char* column, int64_t t_start,
                                          int64_t t_end, kelva_result_t* result);

kelva_status_t column_query(column_query_fn query, kelva_reader_t* reader, const char* column,
                            int64_t t_start, int64_t t_end, kelva_result_t* result) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr || result == nullptr) return KELVA_ERR_PARAM;
  return query(eng, column, t_start, t_end, result);
}

// The sum is the mean times the rows it covers, and so is its bound.
kelva_status_t sum_from_mean(const engine* eng, const char* column, int64_t t_start, int64_t t_end,
                             kelva_result_t* result) {
  kelva_result_t mean = {0.0, 0.0, 0, 0.0, 0.0};
  KELVA_TRY(engine_query_mean(eng, column, t_start, t_end, &mean));
  const double n = static_cast<double>(mean.rows_scanned);
  result->value = mean.value * n;
  result->error_bound = mean.error_bound * n;
  result->rows_scanned = mean.rows_scanned;
  result->pct_data_read = mean.pct_data_read;
  result->pct_algebraic = mean.pct_algebraic;
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t kelva_query_mean(kelva_reader_t* reader, const char* column, int64_t t_start,
                                int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_mean, reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_sum(kelva_reader_t* reader, const char* column, int64_t t_start,
                               int64_t t_end, kelva_result_t* result) {
  return column_query(sum_from_mean, reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_count(kelva_reader_t* reader, int64_t t_start, int64_t t_end,
                                 uint64_t* count) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr || count == nullptr) return KELVA_ERR_PARAM;
  return engine_query_count(eng, t_start, t_end, count);
}

kelva_status_t kelva_query_min(kelva_reader_t* reader, const char* column, int64_t t_start,
                               int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_min, reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_max(kelva_reader_t* reader, const char* column, int64_t t_start,
                               int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_max, reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_variance(kelva_reader_t* reader, const char* column, int64_t t_start,
                                    int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_variance, reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_mean_where(kelva_reader_t* reader, const char* column, int64_t t_start,
                                      int64_t t_end, double threshold, kelva_cmp_t op,
                                      kelva_result_t* result) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr || result == nullptr) return KELVA_ERR_PARAM;
  return engine_query_mean_where(eng, column, t_start, t_end, threshold, op, result);
}

kelva_status_t kelva_query_downsample(kelva_reader_t* reader, const char* column, int64_t t_start,
                                      int64_t t_end, uint32_t num_points, double* out_values,
                                      int64_t* out_ts) {
  engine* eng = reader_engine(reader);
  if (num_points == 0 || eng == nullptr || column == nullptr || out_values == nullptr) {
    return KELVA_ERR_PARAM;
  }
  return engine_query_downsample(eng, column, t_start, t_end, num_points, out_values, out_ts);
}

kelva_status_t kelva_query_value_at(kelva_reader_t* reader, const char* const* col_names,
                                    uint32_t num_names, int64_t ts, double* out_values,
                                    double* out_error_bounds, uint32_t* out_num_cols) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr || out_values == nullptr) return KELVA_ERR_PARAM;
  column_list list;
  KELVA_TRY(query_columns(eng, col_names, num_names, 1, &list, out_num_cols));
  return engine_query_value_at(eng, list.cols, list.count, ts, out_values, out_error_bounds);
}

kelva_status_t kelva_query_scan(kelva_reader_t* reader, const char* const* col_names,
                                uint32_t num_names, int64_t t_start, int64_t t_end,
                                double* out_values, int64_t* out_ts, uint32_t max_rows,
                                uint32_t* out_rows, uint32_t* out_num_cols) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr || out_values == nullptr || max_rows == 0) return KELVA_ERR_PARAM;
  column_list list;
  KELVA_TRY(query_columns(eng, col_names, num_names, max_rows, &list, out_num_cols));
  return engine_query_scan(eng, list.cols, list.count, t_start, t_end, out_values, out_ts, max_rows,
                           out_rows);
}

}  // extern "C"
