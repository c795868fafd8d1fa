// Query entry points on a reader handle. Each checks its pointers, turns column names into
// column numbers where the engine takes numbers, and hands the call to the query engine
// with the handle's engine record. The sum is the only answer computed here, from the mean.
#include <inttypes.h>

#include <cstdint>
#include <cstdio>

#include "adapters/c_api_errors.h"
#include "adapters/c_api_reader.h"
#include "adapters/last_error.h"
#include "core/common.h"
#include "core/query/engine.h"
#include "core/query/query_buckets.h"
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
  // Only the first count entries are set; the rest stay uninitialised, so readers must stop at
  // count.
  uint32_t cols[KELVA_MAX_COLUMNS];
  uint32_t count;
};

// A names array the table cannot hold, or with a null entry, is refused before any lookup.
kelva_status_t check_names(const char* const* names, uint32_t num_names) {
  // A null array means every column of the file, so num_names is then not a length and is judged
  // later, in query_columns.
  if (names == nullptr) return KELVA_OK;
  // This bound is what lets resolve_names write into cols without a check of its own. An empty but
  // non-null array passes and selects zero columns.
  if (num_names > KELVA_MAX_COLUMNS) {
    return kelva_fail(KELVA_ERR_PARAM, "%u column names given; a query takes at most %d", num_names,
                      KELVA_MAX_COLUMNS);
  }
  for (uint32_t i = 0; i < num_names; ++i) {
    if (names[i] == nullptr) return kelva_fail(KELVA_ERR_PARAM, "column name %u is NULL", i);
  }
  return KELVA_OK;
}

// Number of columns a names array covers (its checks already passed).
uint32_t covered_columns(const engine* eng, const char* const* names, uint32_t num_names) {
  if (names != nullptr) return num_names;
  // The clamp keeps the unnamed case inside cols too: a file with more columns than the table
  // holds is answered for its first KELVA_MAX_COLUMNS columns.
  const uint32_t n = eng->provider->num_cols;
  return n > KELVA_MAX_COLUMNS ? KELVA_MAX_COLUMNS : n;
}

// Fills out in the order of the names. A name given twice is looked up twice and takes two places.
// After a failure count is already set but cols may be only partly filled, so out must not be
// used.
kelva_status_t resolve_names(const engine* eng, const char* const* names, uint32_t num_names,
                             column_list* out) {
  out->count = covered_columns(eng, names, num_names);
  for (uint32_t i = 0; i < out->count; ++i) {
    // Without names the place in the list is the column number itself, and no lookup is needed.
    if (names == nullptr) {
      out->cols[i] = i;
    } else {
      // The engine's own status is dropped here; the caller gets the one from kelva_fail_column,
      // whose message lists the columns the file does have.
      if (engine_resolve_column(eng, names[i], &out->cols[i]) != KELVA_OK) {
        return kelva_fail_column(eng, names[i]);
      }
    }
  }
  return KELVA_OK;
}

// The columns of a multi-column query answering rows_per_column rows of each: the names are
// checked, the table's cell count is bounded (cell indexes are 32-bit, so it must stay below
// 2^32), and only then are the names looked up. *out_num_cols, when given, gets the count.
kelva_status_t query_columns(const engine* eng, const char* const* names, uint32_t num_names,
                             uint64_t rows_per_column, column_list* out, uint32_t* out_num_cols) {
  // Must come first: the steps below take num_names as the column count and read every entry of
  // names.
  KELVA_TRY(check_names(names, num_names));
  // Without names every column of the file is written; a count given with them is the room
  // the caller made, and a file with more columns must not overrun it.
  if (names == nullptr && num_names != 0 && covered_columns(eng, names, num_names) > num_names) {
    // For example, null names with num_names 3 on a file of 5 columns ends here, while num_names 0
    // states no room and skips the test.
    return kelva_fail(KELVA_ERR_MEMORY,
                      "the file has %u columns, more than the %u the values were sized for",
                      covered_columns(eng, names, num_names), num_names);
  }
  // The product is taken in 64 bits, so it cannot wrap before the test: callers pass at most a
  // 32-bit row count. With 2^31 rows, one column gives 2^31 cells and passes; two columns give
  // exactly 2^32 and are refused.
  const uint64_t cells = rows_per_column * covered_columns(eng, names, num_names);
  if (cells >= (uint64_t{1} << 32)) {
    return kelva_fail(KELVA_ERR_PARAM, "%" PRIu64 " output cells asked for; at most 2^32 - 1",
                      cells);
  }
  KELVA_TRY(resolve_names(eng, names, num_names, out));
  // Written before the engine runs, so the caller has the column count even if the query itself
  // then fails. The refusals above leave it untouched.
  if (out_num_cols != nullptr) *out_num_cols = out->count;
  return KELVA_OK;
}

// Gives null both for a handle without an engine record and for a record without a provider;
// callers report either as a missing reader. Past this check eng->provider can be dereferenced, as
// covered_columns does.
engine* reader_engine(kelva_reader_t* reader) {
  engine* eng = kelva_reader_engine(reader);
  if (eng == nullptr || eng->provider == nullptr) return nullptr;
  return eng;
}

// The shape shared by the single-column engine queries and sum_from_mean, so that column_query can
// run any of them behind the same checks.
typedef kelva_status_t (*column_query_fn)(const engine* eng, const char* column, int64_t t_start,
                                          int64_t t_end, kelva_result_t* result);

// The parameter failure shared by every entry point.
kelva_status_t missing(const char* what) { return kelva_fail(KELVA_ERR_PARAM, "%s is NULL", what); }

// Runs one single-column query: pointers are checked before query is called, and its status,
// success included, goes through kelva_fail_query, which returns it. `what` is only the name used
// in messages.
kelva_status_t column_query(column_query_fn query, const char* what, kelva_reader_t* reader,
                            const char* column, int64_t t_start, int64_t t_end,
                            kelva_result_t* result) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr) return missing("reader");
  if (result == nullptr) return missing("result");
  if (column == nullptr) return missing("column name");
  return kelva_fail_query(eng, query(eng, column, t_start, t_end, result), what, column, t_start,
                          t_end);
}

// The sum is the mean times the rows it covers, and so is its bound.
kelva_status_t sum_from_mean(const engine* eng, const char* column, int64_t t_start, int64_t t_end,
                             kelva_result_t* result) {
  // A local result takes the mean, so a failed query returns before anything is written to the
  // caller's result.
  kelva_result_t mean = {0.0, 0.0, 0, 0.0, 0.0};
  KELVA_TRY(engine_query_mean(eng, column, t_start, t_end, &mean));
  // The conversion is exact up to 2^53 rows. A mean of 2.5 with bound 0.01 over 400 rows becomes a
  // sum of 1000 with bound 4.
  const double n = static_cast<double>(mean.rows_scanned);
  result->value = mean.value * n;
  result->error_bound = mean.error_bound * n;
  result->rows_scanned = mean.rows_scanned;
  result->pct_data_read = mean.pct_data_read;
  result->pct_algebraic = mean.pct_algebraic;
  return KELVA_OK;
}

static_assert(sizeof(kelva_bucket_t) == 72, "kelva_bucket_t is packed without gaps");

// Records why a bucket query failed for kelva_last_error: an unknown column, no rows or a
// window without rows as the other queries tell them.
kelva_status_t fail_bucket_query(const engine* eng, kelva_status_t status, const char* what,
                                 const char* column, int64_t t_start, int64_t t_end,
                                 uint32_t num_buckets) {
  // The bucket entry points check only the reader themselves and leave the other arguments to the
  // engine, so this one status can have several causes and the message names them together.
  if (status == KELVA_ERR_PARAM) {
    return kelva_fail(status, "%s: a NULL pointer, %u buckets, or the window ends before it starts",
                      what, num_buckets);
  }
  return kelva_fail_query(eng, status, what, column, t_start, t_end);
}

}  // namespace

extern "C" {

kelva_status_t kelva_query_mean(kelva_reader_t* reader, const char* column, int64_t t_start,
                                int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_mean, "mean", reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_sum(kelva_reader_t* reader, const char* column, int64_t t_start,
                               int64_t t_end, kelva_result_t* result) {
  return column_query(sum_from_mean, "sum", reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_count(kelva_reader_t* reader, int64_t t_start, int64_t t_end,
                                 uint64_t* count) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr) return missing("reader");
  if (count == nullptr) return missing("count");
  // A count belongs to no column, hence the null column name, which kelva_fail_query accepts.
  return kelva_fail_query(eng, engine_query_count(eng, t_start, t_end, count), "count", nullptr,
                          t_start, t_end);
}

kelva_status_t kelva_query_min(kelva_reader_t* reader, const char* column, int64_t t_start,
                               int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_min, "min", reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_max(kelva_reader_t* reader, const char* column, int64_t t_start,
                               int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_max, "max", reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_variance(kelva_reader_t* reader, const char* column, int64_t t_start,
                                    int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_variance, "variance", reader, column, t_start, t_end, result);
}

kelva_status_t kelva_query_mean_where(kelva_reader_t* reader, const char* column, int64_t t_start,
                                      int64_t t_end, double threshold, kelva_cmp_t op,
                                      kelva_result_t* result) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr) return missing("reader");
  if (result == nullptr) return missing("result");
  if (column == nullptr) return missing("column name");
  // The query runs before op is examined; the code below only chooses the message for the status
  // it returned.
  const kelva_status_t status =
      engine_query_mean_where(eng, column, t_start, t_end, threshold, op, result);
  // Indexed by the numeric value of kelva_cmp_t, so the order here must follow that enumeration.
  static const char* const kOps[] = {">", ">=", "<", "<=", "=="};
  // The cast turns a negative operator into a large index, so one comparison covers both ends. It
  // also guards the kOps[op] lookup further down.
  if (static_cast<unsigned>(op) >= sizeof kOps / sizeof kOps[0]) {
    if (status == KELVA_OK) return status;
    return kelva_fail(status, "comparison operator %d is unknown; no value passes it",
                      static_cast<int>(op));
  }
  uint32_t col = 0;
  uint64_t rows = 0;
  // KELVA_ERR_NOTFOUND can mean an unknown column, a window without rows, or rows of which none
  // passes. Resolving the column and counting the window rules out the first two; if either
  // applies, kelva_fail_query describes it instead. The extra lookups run only after a failure.
  if (status == KELVA_ERR_NOTFOUND && engine_resolve_column(eng, column, &col) == KELVA_OK &&
      engine_query_count(eng, t_start, t_end, &rows) == KELVA_OK && rows > 0) {
    // Two 64-bit bounds take at most 20 characters each, plus brackets, comma, space and
    // terminator: 45 bytes, so 64 is enough.
    char window[64];
    kelva_describe_window(t_start, t_end, window, sizeof window);
    return kelva_fail(status,
                      "mean_where of '%.63s': none of the %" PRIu64
                      " rows in the window %s has a value %s %g",
                      column, rows, window, kOps[op], threshold);
  }
  return kelva_fail_query(eng, status, "mean_where", column, t_start, t_end);
}

kelva_status_t kelva_query_downsample(kelva_reader_t* reader, const char* column, int64_t t_start,
                                      int64_t t_end, uint32_t num_points, double* out_values,
                                      int64_t* out_ts) {
  engine* eng = reader_engine(reader);
  // Tested ahead of the pointers, so a call with 0 points is reported as such even when the reader
  // is null too. out_ts is not checked here but handed to the engine as it came.
  if (num_points == 0) return kelva_fail(KELVA_ERR_PARAM, "0 points asked for");
  if (eng == nullptr) return missing("reader");
  if (column == nullptr) return missing("column name");
  if (out_values == nullptr) return missing("out_values");
  return kelva_fail_query(
      eng, engine_query_downsample(eng, column, t_start, t_end, num_points, out_values, out_ts),
      "downsample", column, t_start, t_end);
}

kelva_status_t kelva_query_buckets(kelva_reader_t* reader, const char* column, int64_t t_start,
                                   int64_t t_end, uint32_t num_buckets,
                                   kelva_bucket_t* out_buckets) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr) return kelva_fail(KELVA_ERR_PARAM, "reader is NULL");
  // column and out_buckets go to the engine unchecked; a refusal comes back as KELVA_ERR_PARAM and
  // is worded by fail_bucket_query.
  const kelva_status_t status =
      engine_query_buckets(eng, column, t_start, t_end, num_buckets, out_buckets);
  return status == KELVA_OK
             ? status
             : fail_bucket_query(eng, status, "bucket query", column, t_start, t_end, num_buckets);
}

kelva_status_t kelva_query_downsample_m4(kelva_reader_t* reader, const char* column,
                                         int64_t t_start, int64_t t_end, uint32_t num_buckets,
                                         double* out_values, int64_t* out_ts,
                                         uint32_t* out_points) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr) return kelva_fail(KELVA_ERR_PARAM, "reader is NULL");
  // Handled as in kelva_query_buckets: all three output pointers are passed on as given.
  const kelva_status_t status = engine_query_downsample_m4(eng, column, t_start, t_end, num_buckets,
                                                           out_values, out_ts, out_points);
  return status == KELVA_OK ? status
                            : fail_bucket_query(eng, status, "M4 downsampling", column, t_start,
                                                t_end, num_buckets);
}

kelva_status_t kelva_query_value_at(kelva_reader_t* reader, const char* const* col_names,
                                    uint32_t num_names, int64_t ts, double* out_values,
                                    double* out_error_bounds, uint32_t* out_num_cols) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr) return missing("reader");
  if (out_values == nullptr) return missing("out_values");
  column_list list;
  // One timestamp gives one row per column, hence the 1. An unknown name returns from here.
  KELVA_TRY(query_columns(eng, col_names, num_names, 1, &list, out_num_cols));
  const kelva_status_t status =
      engine_query_value_at(eng, list.cols, list.count, ts, out_values, out_error_bounds);
  // The names were resolved above, so not found can now only concern the timestamp, and the
  // message says so without naming a column.
  if (status == KELVA_ERR_NOTFOUND) {
    return kelva_fail(status, "value_at: no row has the timestamp %" PRId64, ts);
  }
  // Other failures are described with the one-point window from ts to ts.
  return kelva_fail_query(eng, status, "value_at", nullptr, ts, ts);
}

kelva_status_t kelva_query_scan(kelva_reader_t* reader, const char* const* col_names,
                                uint32_t num_names, int64_t t_start, int64_t t_end,
                                double* out_values, int64_t* out_ts, uint32_t max_rows,
                                uint32_t* out_rows, uint32_t* out_num_cols) {
  engine* eng = reader_engine(reader);
  if (eng == nullptr) return missing("reader");
  if (out_values == nullptr) return missing("out_values");
  if (max_rows == 0) return kelva_fail(KELVA_ERR_PARAM, "max_rows is 0");
  column_list list;
  // The cell limit is applied to max_rows, not to the rows the window holds, so an oversized
  // max_rows is refused even for a short window.
  KELVA_TRY(query_columns(eng, col_names, num_names, max_rows, &list, out_num_cols));
  // Several columns may be involved, so a failure is described by its window alone, with no column
  // name.
  return kelva_fail_query(eng,
                          engine_query_scan(eng, list.cols, list.count, t_start, t_end, out_values,
                                            out_ts, max_rows, out_rows),
                          "scan", nullptr, t_start, t_end);
}

}  // extern "C"
