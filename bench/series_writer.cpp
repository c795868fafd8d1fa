// Writes one series to a Kelva file and reads it back, for the peer comparison script
// (bench/compare_peers.py), which cannot assume the Python module is built.
//
//   kelva_series_writer SERIES OUT.kelva EPSILON [models-only]
//
// SERIES holds n:u64, then n timestamps (i64) and n values (f64), little-endian. Prints one
// line: file bytes, the largest |read - written| over every row, the seconds taken to
// write the file and to read every row back with kelva_query_scan, and the bytes of the
// value column's entries (the rest of the file is its header, block framing, timestamps
// and footer).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelva.h"

namespace {

bool read_series(const char* path, std::vector<int64_t>* ts, std::vector<double>* values) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint64_t n = 0;
  bool ok = std::fread(&n, sizeof n, 1, f) == 1 && n > 0 && n < (uint64_t{1} << 31);
  if (ok) {
    ts->resize(n);
    values->resize(n);
    ok = std::fread(ts->data(), sizeof(int64_t), n, f) == n &&
         std::fread(values->data(), sizeof(double), n, f) == n;
  }
  std::fclose(f);
  return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SERIES OUT.kelva EPSILON [models-only]\n", argv[0]);
    return 2;
  }
  std::vector<int64_t> ts;
  std::vector<double> values;
  if (!read_series(argv[1], &ts, &values)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  kelva_opts_ex_t ex;
  std::memset(&ex, 0, sizeof ex);
  ex.size = sizeof ex;
  ex.opts.epsilon = std::atof(argv[3]);
  if (argc > 4 && std::strcmp(argv[4], "models-only") == 0) ex.flags = KELVA_WRITE_MODELS_ONLY;
  const char* names[] = {"v"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};

  const auto write_start = std::chrono::steady_clock::now();
  kelva_writer_t* w = kelva_writer_open_ex(argv[2], names, types, 1, &ex);
  if (w == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  size_t stored = 0;
  if (kelva_writer_add_rows(w, ts.data(), values.data(), ts.size(), 1, &stored) != KELVA_OK ||
      kelva_writer_close(w) != KELVA_OK) {
    std::fprintf(stderr, "writing failed after %zu rows\n", stored);
    return 1;
  }
  const double write_seconds = seconds_since(write_start);

  const auto read_start = std::chrono::steady_clock::now();
  kelva_reader_t* r = kelva_reader_open(argv[2]);
  if (r == nullptr) return 1;
  std::vector<double> back(values.size());
  std::vector<int64_t> back_ts(values.size());
  uint32_t rows = 0;
  uint32_t cols = 0;
  if (kelva_query_scan(r, names, 1, 0, 0, back.data(), back_ts.data(),
                       static_cast<uint32_t>(values.size()), &rows, &cols) != KELVA_OK ||
      rows != values.size()) {
    std::fprintf(stderr, "reading failed\n");
    return 1;
  }
  const double read_seconds = seconds_since(read_start);
  kelva_reader_close(r);
  double worst = 0.0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double err = std::fabs(back[i] - values[i]);
    if (!(err <= worst)) worst = err;  // NaN counts as the worst
    if (back_ts[i] != ts[i]) worst = INFINITY;
  }
  FILE* f = std::fopen(argv[2], "rb");
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fclose(f);
  kelva_file_info_t info;
  std::memset(&info, 0, sizeof info);
  if (kelva_inspect(argv[2], &info) != KELVA_OK) return 1;
  std::printf("%ld %.17g %.9f %.9f %llu\n", bytes, worst, write_seconds, read_seconds,
              static_cast<unsigned long long>(info.col_compressed_bytes[0]));
  return 0;
}
