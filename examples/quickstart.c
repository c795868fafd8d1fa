/* The shortest tour of the library, in C: write a file of two columns, open it, ask it a few
 * questions.
 *
 *   quickstart [path]     (default: quickstart.kelva in the current directory)
 *
 * Exits with 0 when every call succeeded and every answer lies within its error bound. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "kelva.h"

/* Writes 10000 one-second rows of two computed columns, closes the file, reopens it and asks for a
   count, a mean, a maximum and one row. Because the columns are plain functions of the row number,
   exact answers can be recomputed and compared with the returned bounds. The flag ok gathers the
   outcome of every step and becomes the exit code. */
#define NUM_ROWS 10000
#define SECOND 1000000000LL

/* Returns 1 on success and 0 on failure, printing the failure. Callers write check(...) && ok,
   with the call first, so that it still runs after an earlier step has failed. */
static int check(kelva_status_t status, const char *what) {
  if (status != KELVA_OK) fprintf(stderr, "%s: %s\n", what, kelva_status_str(status));
  return status == KELVA_OK;
}

static double temperature(int i) { return 20.0 + 5.0 * sin(i / 600.0); }
/* Steps through 0, 1, 2 every 1000 rows: row 4321 gives 4 % 3 = 1. */
static double state(int i) { return (double)((i / 1000) % 3); }

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "quickstart.kelva";
  const char *names[2] = {"temperature", "state"};
  /* The second column is declared as an integer type, yet its values are passed in and returned as
     doubles. */
  const kelva_coltype_t types[2] = {KELVA_COL_FLOAT64, KELVA_COL_INT32};
  const int64_t start = 1700000000LL * SECOND;
  kelva_opts_t opts;
  kelva_writer_t *writer;
  kelva_reader_t *reader;
  kelva_result_t mean, max;
  uint64_t count = 0;
  double exact_mean = 0.0, exact_max = -INFINITY, row_values[2], bounds[2];
  uint32_t num_cols = 0;
  int i, ok = 1;

  printf("kelva %s (library %u)\n", KELVA_VERSION_STRING, kelva_version());

  memset(&opts, 0, sizeof opts);
  opts.col_epsilon[0] = 0.01; /* temperature may be off by a hundredth of a degree */
  writer = kelva_writer_open(path, names, types, 2, &opts);
  if (writer == NULL) {
    fprintf(stderr, "cannot create %s\n", path);
    return 1;
  }
  /* Stops at the first row that is refused. */
  for (i = 0; i < NUM_ROWS && ok; ++i) {
    const double values[2] = {temperature(i), state(i)};
    ok = check(kelva_writer_add_row(writer, start + i * SECOND, values, 2), "add_row");
    exact_mean += values[0] / NUM_ROWS;
    if (values[0] > exact_max) exact_max = values[0];
  }
  /* The writer is closed even after a failed add_row. */
  ok = check(kelva_writer_close(writer), "writer_close") && ok;
  if (!ok) return 1;

  reader = kelva_reader_open(path);
  if (reader == NULL) {
    fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  ok = check(kelva_query_count(reader, 0, 0, &count), "count") && count == NUM_ROWS;
  ok = check(kelva_query_mean(reader, "temperature", 0, 0, &mean), "mean") && ok;
  ok = check(kelva_query_max(reader, "temperature", 0, 0, &max), "max") && ok;
  ok = check(kelva_query_value_at(reader, NULL, 0, start + 4321 * SECOND, row_values, bounds,
                                  &num_cols),
             "value_at") &&
       ok;
  if (ok) {
    printf("%" PRIu64 " rows\n", count);
    printf("mean temperature %.4f +- %.4f (exact %.4f)\n", mean.value, mean.error_bound,
           exact_mean);
    printf("max temperature  %.4f +- %.4f (exact %.4f)\n", max.value, max.error_bound, exact_max);
    printf("row at 4321 s: temperature %.4f, state %.0f\n", row_values[0], row_values[1]);
    /* The slack of 1e-9 absorbs rounding in the sums; state is compared without any. */
    ok = fabs(mean.value - exact_mean) <= mean.error_bound + 1e-9 &&
         fabs(max.value - exact_max) <= max.error_bound + 1e-9 && num_cols == 2 &&
         fabs(row_values[0] - temperature(4321)) <= bounds[0] + 1e-9 &&
         row_values[1] == state(4321);
    if (!ok) fprintf(stderr, "an answer lies outside its error bound\n");
  }
  ok = check(kelva_reader_close(reader), "reader_close") && ok;
  /* Deletes the file even if its path was given as an argument. */
  remove(path);
  return ok ? 0 : 1;
}
