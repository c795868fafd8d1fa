/* The C side of bench/python_bench.py: the same rows written and the same query answered
 * through the public header, timed in the same run as the Python layer.
 *
 *   python_peer write ROWS_FILE NUM_COLS OUT_PATH REPEATS   best seconds for the whole file
 *   python_peer mean FILE COLUMN CALLS                      mean seconds per call
 *
 * ROWS_FILE holds NUM_ROWS int64 timestamps followed by NUM_ROWS x NUM_COLS doubles. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kelva.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int bench_write(const char *rows_path, size_t num_cols, const char *out, int repeats) {
  FILE *f = fopen(rows_path, "rb");
  if (f == NULL) return 1;
  fseek(f, 0, SEEK_END);
  long bytes = ftell(f);
  fseek(f, 0, SEEK_SET);
  size_t num_rows = (size_t)bytes / (8 * (1 + num_cols));
  int64_t *ts = malloc(num_rows * sizeof *ts);
  double *values = malloc(num_rows * num_cols * sizeof *values);
  if (ts == NULL || values == NULL || fread(ts, 8, num_rows, f) != num_rows ||
      fread(values, 8, num_rows * num_cols, f) != num_rows * num_cols) {
    return 1;
  }
  fclose(f);
  char names_buf[64][8];
  const char *names[64];
  kelva_coltype_t types[64];
  for (size_t c = 0; c < num_cols; c++) {
    snprintf(names_buf[c], sizeof names_buf[c], "c%zu", c);
    names[c] = names_buf[c];
    types[c] = KELVA_COL_FLOAT64;
  }
  kelva_opts_t opts;
  memset(&opts, 0, sizeof opts);
  opts.epsilon = 0.01;
  double best = 1e30;
  for (int r = 0; r < repeats; r++) {
    double start = now();
    kelva_writer_t *w = kelva_writer_open(out, names, types, num_cols, &opts);
    if (w == NULL) return 1;
    for (size_t i = 0; i < num_rows; i++) {
      if (kelva_writer_add_row(w, ts[i], values + i * num_cols, num_cols) != KELVA_OK) return 1;
    }
    if (kelva_writer_close(w) != KELVA_OK) return 1;
    double took = now() - start;
    if (took < best) best = took;
  }
  printf("%.9f\n", best);
  free(ts);
  free(values);
  return 0;
}

static int bench_mean(const char *path, const char *column, long calls) {
  kelva_reader_t *r = kelva_reader_open(path);
  if (r == NULL) return 1;
  kelva_result_t result;
  double start = now();
  for (long i = 0; i < calls; i++) {
    if (kelva_query_mean(r, column, 0, 0, &result) != KELVA_OK) return 1;
  }
  printf("%.12f\n", (now() - start) / (double)calls);
  kelva_reader_close(r);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "write") == 0) {
    return bench_write(argv[2], (size_t)atoi(argv[3]), argv[4], atoi(argv[5]));
  }
  if (argc == 5 && strcmp(argv[1], "mean") == 0) {
    return bench_mean(argv[2], argv[3], atol(argv[4]));
  }
  fprintf(stderr, "usage: python_peer write ROWS NUM_COLS OUT REPEATS | mean FILE COLUMN CALLS\n");
  return 2;
}
