// Allocation failure injection: every allocation the library makes goes through one wrapper
// that a test build can make fail at its k-th call. Writing, opening and querying a small
// file are each run for k = 1, 2, ... until a run no longer reaches the k-th allocation:
// every failure must come back as KELVA_ERR_MEMORY (or a null handle), every success must
// give the answer of a run without failures, and nothing may leak (the sanitizer build
// checks that at exit).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/common.h"
#include "kelva.h"
#include "test_series.h"

namespace {

constexpr uint32_t kCols = 3;
constexpr size_t kRows = 4096 + 300;  // a full block and a partial one
constexpr int64_t kStart = 1700000000000000000;
constexpr int64_t kStep = 1000000;
const char* const kNames[kCols] = {"smooth", "state", "price"};

double value(size_t i, uint32_t c) {
  const double x = static_cast<double>(i);
  switch (c) {
    case 0:
      return 20.0 + 5.0 * std::sin(x * 0.003);
    case 1:
      return static_cast<double>((i / 700) % 3);
    default:
      return std::round(100.0 + 10.0 * std::sin(x * 0.01)) / 100.0;
  }
}

// Writes the file; KELVA_OK or the first failure.
kelva_status_t write_file(const std::string& path) {
  const kelva_coltype_t types[kCols] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
  kelva_opts_t opts;
  std::memset(&opts, 0, sizeof opts);
  opts.col_epsilon[0] = 0.01;
  kelva_writer_t* writer = kelva_writer_open(path.c_str(), kNames, types, kCols, &opts);
  if (writer == nullptr) return KELVA_ERR_MEMORY;
  kelva_status_t status = KELVA_OK;
  for (size_t i = 0; i < kRows && status == KELVA_OK; ++i) {
    double row[kCols];
    for (uint32_t c = 0; c < kCols; ++c) row[c] = value(i, c);
    status = kelva_writer_add_row(writer, kStart + static_cast<int64_t>(i) * kStep, row, kCols);
  }
  const kelva_status_t closed = kelva_writer_close(writer);
  return status != KELVA_OK ? status : closed;
}

// Every query family on an open reader, as one row of numbers to compare runs by.
kelva_status_t query_all(kelva_reader_t* reader, std::vector<double>* answers) {
  answers->clear();
  const int64_t from = kStart + 1000 * kStep;
  const int64_t to = kStart + 4500 * kStep;
  for (const char* col : kNames) {
    kelva_result_t r;
    KELVA_TRY(kelva_query_mean(reader, col, from, to, &r));
    answers->push_back(r.value);
    KELVA_TRY(kelva_query_min(reader, col, from, 0, &r));
    answers->push_back(r.value);
    KELVA_TRY(kelva_query_variance(reader, col, 0, to, &r));
    answers->push_back(r.value);
    KELVA_TRY(kelva_query_mean_where(reader, col, from, to, 1.0, KELVA_CMP_GT, &r));
    answers->push_back(r.value);
    double points[8];
    KELVA_TRY(kelva_query_downsample(reader, col, from, to, 8, points, nullptr));
    answers->insert(answers->end(), points, points + 8);
  }
  uint64_t count = 0;
  KELVA_TRY(kelva_query_count(reader, from, to, &count));
  answers->push_back(static_cast<double>(count));
  double row[kCols], bounds[kCols];
  KELVA_TRY(kelva_query_value_at(reader, nullptr, 0, kStart + 4200 * kStep, row, bounds, nullptr));
  answers->insert(answers->end(), row, row + kCols);
  std::vector<double> cells(50 * kCols);
  uint32_t rows = 0;
  KELVA_TRY(kelva_query_scan(reader, nullptr, 0, kStart + 4080 * kStep, 0, cells.data(), nullptr,
                             50, &rows, nullptr));
  answers->insert(answers->end(), cells.begin(), cells.end());
  return KELVA_OK;
}

// Whether every row of the file comes back within its column's bound of what was written.
bool reads_back(kelva_reader_t* reader) {
  std::vector<double> cells(kRows * kCols);
  std::vector<int64_t> ts(kRows);
  uint32_t rows = 0;
  if (kelva_query_scan(reader, nullptr, 0, 0, 0, cells.data(), ts.data(), kRows, &rows, nullptr) !=
          KELVA_OK ||
      rows != kRows) {
    return false;
  }
  for (size_t i = 0; i < kRows; ++i) {
    if (ts[i] != kStart + static_cast<int64_t>(i) * kStep) return false;
    for (uint32_t c = 0; c < kCols; ++c) {
      const double bound = c == 0 ? 0.01 * (1 + 1e-9) : 1e-9;
      if (!(std::fabs(cells[i * kCols + c] - value(i, c)) <= bound)) return false;
    }
  }
  return true;
}

// Runs `step` with allocation k failing, for k = 1, 2, ... until a run completes without
// reaching allocation k, and `check` (may be empty) after each run, without failures. Each
// status must be KELVA_OK or KELVA_ERR_MEMORY; returns how many runs failed.
uint64_t sweep(const char* what, const std::function<kelva_status_t()>& step,
               const std::function<void(kelva_status_t)>& check = {}) {
  uint64_t failures = 0;
  for (uint64_t k = 1;; ++k) {
    kelva::alloc_fail_at(k);
    const kelva_status_t status = step();
    const bool reached = kelva::alloc_count() >= k;
    kelva::alloc_fail_at(0);
    if (check) check(status);
    EXPECT_TRUE(status == KELVA_OK || status == KELVA_ERR_MEMORY)
        << what << ": allocation " << k << " failing gave " << kelva_status_str(status);
    if (!reached) {
      EXPECT_EQ(status, KELVA_OK) << what << ": a run without a failure must succeed";
      return failures;
    }
    if (status != KELVA_OK) ++failures;
    if (k > 100000) {
      ADD_FAILURE() << what << ": no end to the allocations";
      return failures;
    }
  }
}

TEST(AllocationFaults, EveryFailureIsAStatusAndLeaksNothing) {
  kelva_test::ScratchDir dir;
  ASSERT_TRUE(dir.make("kelva_alloc_"));
  const std::string good = dir.file("good.kelva");
  ASSERT_EQ(write_file(good), KELVA_OK);
  kelva_reader_t* reader = kelva_reader_open(good.c_str());
  ASSERT_NE(reader, nullptr);
  std::vector<double> expected;
  ASSERT_EQ(query_all(reader, &expected), KELVA_OK);

  // Writing: a failed write leaves no file claiming to be whole.
  const std::string path = dir.file("swept.kelva");
  const uint64_t write_failures = sweep(
      "write", [&] { return write_file(path); },
      [&](kelva_status_t status) {
        kelva_reader_t* written = kelva_reader_open(path.c_str());
        if (status == KELVA_OK) {
          // The codecs may differ (one that could not get its memory declines), the rows not.
          ASSERT_NE(written, nullptr);
          EXPECT_TRUE(reads_back(written));
        }
        if (written != nullptr) kelva_reader_close(written);
        std::remove(path.c_str());
      });
  EXPECT_GT(write_failures, 0u);

  // Opening, verifying and inspecting.
  const uint64_t open_failures = sweep("open", [&] {
    kelva_reader_t* opened = kelva_reader_open(good.c_str());
    if (opened == nullptr) return KELVA_ERR_MEMORY;
    return kelva_reader_close(opened);
  });
  EXPECT_GT(open_failures, 0u);
  sweep("verify", [&] {
    uint32_t checked = 0, corrupt = 0;
    return kelva_verify(good.c_str(), &checked, &corrupt);
  });
  sweep("inspect", [&] {
    kelva_file_info_t info;
    // Inspection reports any failure to open the file as an I/O error.
    const kelva_status_t status = kelva_inspect(good.c_str(), &info);
    return status == KELVA_ERR_IO ? KELVA_ERR_MEMORY : status;
  });

  // Querying: a query that succeeds gives the answers of a run without failures.
  const uint64_t query_failures = sweep("query", [&] {
    std::vector<double> answers;
    const kelva_status_t status = query_all(reader, &answers);
    if (status == KELVA_OK) {
      EXPECT_EQ(answers.size(), expected.size());
      for (size_t i = 0; i < answers.size() && i < expected.size(); ++i) {
        EXPECT_TRUE(answers[i] == expected[i] ||
                    (std::isnan(answers[i]) && std::isnan(expected[i])))
            << "answer " << i;
      }
    }
    return status;
  });
  EXPECT_GT(query_failures, 0u);
  EXPECT_EQ(kelva_reader_close(reader), KELVA_OK);
  dir.remove_all();
}

}  // namespace
