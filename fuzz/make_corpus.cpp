// Writes realistic data files, several blocks long, through the public writer into the seed
// corpora of the file-level targets: fuzz/corpus/file/ takes them as they are, and
// fuzz/corpus/reader/ with a few sets of query choices in front. Grid payloads of banded
// frames go to the grid targets' corpora (fuzz/corpus/grid/, fuzz/corpus/grid_packed/).
//
// Not part of the build; run it by hand when the file layout changes:
//   c++ -std=c++20 -Iinclude -Ilib fuzz/make_corpus.cpp build/libkelva.a -o /tmp/make_corpus
//   /tmp/make_corpus fuzz/corpus
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/codecs/grid.h"
#include "kelva.h"

namespace {

struct Series {
  std::string name;
  std::vector<std::string> columns;
  size_t rows;
  double epsilon;
  uint64_t col_skip;
  // Timestamp and values of row i.
  int64_t (*ts)(size_t i);
  double (*value)(size_t i, size_t col);
};

int64_t regular(size_t i) { return 1'700'000'000'000'000'000 + static_cast<int64_t>(i) * 1000000; }
int64_t jittered(size_t i) {
  return 1'000'000'000 + static_cast<int64_t>(i) * 250 + static_cast<int64_t>((i * 7919) % 97);
}

double lcg(size_t i) {
  uint64_t x = i * 6364136223846793005ull + 1442695040888963407ull;
  x ^= x >> 29;
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

double mixed(size_t i, size_t col) {
  const double x = static_cast<double>(i);
  switch (col) {
    case 0:
      return 20 + 5 * std::sin(x * 0.002);  // fitted segments
    case 1:
      return static_cast<double>((i / 700) % 5);  // run-length
    case 2:
      return std::round(100 * (50 + 3 * std::sin(x * 0.01) + lcg(i))) / 100;  // decimal
    default:
      return lcg(i + 17) * 10;  // quantised under the bound
  }
}

double smooth(size_t i, size_t) { return std::cos(static_cast<double>(i) * 0.003) * 100; }

double awkward(size_t i, size_t col) {
  if (col == 0) {
    if (i % 997 == 0) return NAN;
    if (i == 5000) return INFINITY;
    return lcg(i) * 1e300;
  }
  return i % 4096 == 0 ? NAN : static_cast<double>(i % 13) / 10;
}

double wide(size_t i, size_t col) { return static_cast<double>(i * (col + 1)) / 4; }

// Two slow waves under a bound of a thousandth of their range: grid blocks of banded frames.
double waves(size_t i, size_t) {
  const double x = static_cast<double>(i);
  return 20 + 5 * std::sin(x * 0.002) + 1.5 * std::cos(x * 0.0071);
}

bool write(const Series& s, const std::string& path) {
  std::vector<const char*> names;
  for (const std::string& c : s.columns) names.push_back(c.c_str());
  std::vector<kelva_coltype_t> types(names.size(), KELVA_COL_FLOAT64);
  kelva_opts_t opts{};
  opts.epsilon = s.epsilon;
  opts.col_skip = s.col_skip;
  kelva_writer_t* w =
      kelva_writer_open(path.c_str(), names.data(), types.data(), names.size(), &opts);
  if (w == nullptr) return false;
  std::vector<double> row(names.size());
  for (size_t i = 0; i < s.rows; ++i) {
    for (size_t c = 0; c < row.size(); ++c) row[c] = s.value(i, c);
    if (kelva_writer_add_row(w, s.ts(i), row.data(), row.size()) != KELVA_OK) return false;
  }
  return kelva_writer_close(w) == KELVA_OK;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  std::fclose(f);
  return bytes;
}

bool dump(const std::string& path, const std::vector<uint8_t>& prefix,
          const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(prefix.data(), 1, prefix.size(), f) == prefix.size() &&
                  std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  std::vector<std::string> many;
  for (int c = 0; c < 64; ++c) many.push_back("c" + std::to_string(c));
  const Series series[] = {
      {"mixed_3_blocks", {"smooth", "state", "price", "level"}, 9000, 0.05, 0, regular, mixed},
      {"smooth_2_blocks", {"v"}, 4200, 0.01, 0, jittered, smooth},
      {"nan_inf_2_blocks", {"wild", "tenths"}, 4500, 0, 0, regular, awkward},
      {"raw_and_decimal_3_blocks", {"raw", "price"}, 2 * 4096 + 300, 0, 1, jittered, mixed},
      {"64_columns", many, 40, 0.5, 0, regular, wide},
      {"no_rows", {"a", "b"}, 0, 0, 0, regular, wide},
      {"banded_2_blocks", {"wave"}, 2 * 4096, 0.013, 0, regular, waves},
  };
  // Query choices: whole range, a window inside a block, a window across blocks with a
  // point lookup, unbounded ends.
  const std::vector<std::vector<uint8_t>> choices = {
      std::vector<uint8_t>(16, 0),
      {40, 60, 1, 50, 2, 0x00, 0x04, 1, 7, 200, 0, 1, 0, 0, 0, 0},
      {20, 250, 1, 128, 1, 0x80, 0x01, 3, 63, 0xFF, 1, 0, 0, 0, 0, 0},
      {0, 90, 0, 0, 3, 0x40, 0xFF, 4, 0, 5, 0, 1, 0, 0, 0, 0},
  };
  const std::string scratch = root + "/.scratch.kelva";
  for (const Series& s : series) {
    if (!write(s, scratch)) {
      std::fprintf(stderr, "cannot write %s\n", s.name.c_str());
      return 1;
    }
    const std::vector<uint8_t> bytes = read_all(scratch);
    if (!dump(root + "/file/" + s.name, {}, bytes)) return 1;
    for (size_t k = 0; k < choices.size(); ++k) {
      if (!dump(root + "/reader/" + s.name + "_q" + std::to_string(k), choices[k], bytes)) return 1;
    }
  }
  std::remove(scratch.c_str());
  // Codec cases (mode byte, row count, payload) of banded frames on the step and decimal grids.
  for (int exact = 0; exact < 2; ++exact) {
    const size_t n = 1000;
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::round(waves(i, 0) * 100) / 100;
    std::vector<uint8_t> payload(grid_capacity(n));
    const size_t len = grid_encode_as(v.data(), n, 0.013, exact != 0, GRID_FRAMES_BANDED,
                                      payload.data(), payload.size());
    if (len == 0) return 1;
    payload.resize(len);
    const std::vector<uint8_t> head = {0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    const std::string name = exact ? "banded_decimals" : "banded_step";
    if (!dump(root + "/grid/" + name, head, payload)) return 1;
    if (!dump(root + "/grid_packed/" + name, head, payload)) return 1;
  }
  return 0;
}
