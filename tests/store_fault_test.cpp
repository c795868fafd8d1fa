// Failure injection on the cold file of the tiered store: its disk calls (writes, flushes to
// disk, truncations) fail at the k-th call, once or from then on, or the disk fills up at a
// byte count. Every store operation during which a call failed must report KELVA_ERR_IO, never
// KELVA_OK; afterwards the file still opens with at least the rows of the last successful
// sync, and a store whose failure passed keeps and finally writes every row it acknowledged.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/store.h"
#include "kelva.h"
#include "test_series.h"

namespace {

const char* const kNames[] = {"x", "y", "z"};
const kelva_coltype_t kTypes[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};

// What the injected disk does; one instance per run, reached through a global because the
// disk calls carry no user pointer.
struct Disk {
  uint64_t fail_at = 0;  // 1-based call number that fails; 0: none
  bool sticky = false;   // every call after fail_at fails too
  uint64_t budget = 0;   // bytes the disk takes in total before it is full; 0: unlimited
  uint64_t calls = 0;
  uint64_t written = 0;
  uint64_t failures = 0;
};
Disk disk;

bool fail_now() {
  ++disk.calls;
  const bool fail = disk.fail_at != 0 &&
                    (disk.calls == disk.fail_at || (disk.sticky && disk.calls > disk.fail_at));
  if (fail) ++disk.failures;
  return fail;
}

ssize_t faulty_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (fail_now()) {
    errno = EIO;
    return -1;
  }
  if (disk.budget != 0) {
    if (disk.written >= disk.budget) {
      ++disk.failures;
      errno = ENOSPC;
      return -1;
    }
    // A full disk takes what fits, then refuses.
    if (count > disk.budget - disk.written) {
      ++disk.failures;
      count = static_cast<size_t>(disk.budget - disk.written);
    }
  }
  const ssize_t n = ::pwrite(fd, buf, count, offset);
  if (n > 0) disk.written += static_cast<uint64_t>(n);
  return n;
}

int faulty_fsync(int fd) {
  if (fail_now()) {
    errno = EIO;
    return -1;
  }
  (void)fd;  // durability is not what this test is about; skipping it keeps the sweep fast
  return 0;
}

int faulty_ftruncate(int fd, off_t length) {
  if (fail_now()) {
    errno = EIO;
    return -1;
  }
  return ::ftruncate(fd, length);
}

const cold_io kFaultyIo = {faulty_pwrite, faulty_fsync, faulty_ftruncate};

constexpr int64_t kStart = 1'000'000;

void row_values(int64_t i, double* v) {
  v[0] = std::sin(0.003 * double(i)) * 100;
  v[1] = double(i % 11);
  v[2] = double(i) * 0.5;
}

// One scripted run against the injected disk. Rows are numbered; the run records which were
// acknowledged and which sync succeeded last.
struct Outcome {
  bool created = false;
  uint64_t acknowledged = 0;  // rows pushed with KELVA_OK (always a prefix of the sequence)
  uint64_t synced = 0;        // acknowledged rows at the last successful sync
  bool any_failure_reported = false;
  kelva_status_t close_status = KELVA_OK;
};

// Checks an operation's status against the disk: a failed call during it means KELVA_ERR_IO.
void expect_reported(kelva_status_t status, uint64_t failures_before, const char* what,
                     Outcome* run) {
  if (disk.failures > failures_before) {
    EXPECT_EQ(status, KELVA_ERR_IO) << what << " hid a failed disk call";
  } else {
    EXPECT_EQ(status, KELVA_OK) << what << " failed without a failed disk call";
  }
  if (status != KELVA_OK) run->any_failure_reported = true;
}

Outcome script(const std::string& path) {
  Outcome run;
  kelva_store_opts_t opts{};
  opts.epsilon_b = 0.001;
  opts.warm_max_blocks = 1;
  opts.cold_path = path.c_str();
  uint64_t before = disk.failures;
  kelva_store_t* s = store_create_with_io(kNames, kTypes, 3, &opts, &kFaultyIo);
  if (s == nullptr) {
    EXPECT_GT(disk.failures, before) << "create failed without a failed disk call";
    run.any_failure_reported = true;
    return run;
  }
  run.created = true;
  int64_t next = 0;
  const int64_t steps[] = {4096 * 2 + 10, 3000, 4096 * 3, 500};
  for (int step = 0; step < 4; ++step) {
    for (int64_t k = 0; k < steps[step]; ++k) {
      double v[3];
      row_values(next, v);
      before = disk.failures;
      const kelva_status_t status = kelva_store_push(s, kStart + next, v, 3);
      expect_reported(status, before, "push", &run);
      if (status == KELVA_OK) {
        ++next;
        run.acknowledged = static_cast<uint64_t>(next);
      }
    }
    uint64_t n = 0;
    EXPECT_EQ(kelva_store_query_count(s, 0, 0, &n), KELVA_OK);
    EXPECT_EQ(n, run.acknowledged) << "a query lost or doubled rows";
    before = disk.failures;
    const kelva_status_t status = kelva_store_sync(s);
    expect_reported(status, before, "sync", &run);
    if (status == KELVA_OK) run.synced = run.acknowledged;
  }
  before = disk.failures;
  run.close_status = kelva_store_close(s);
  expect_reported(run.close_status, before, "close", &run);
  if (run.close_status == KELVA_OK) run.synced = run.acknowledged;
  return run;
}

// The file holds a prefix of the row sequence, at least `at_least` rows long.
void expect_file_prefix(const std::string& path, uint64_t at_least, uint64_t at_most) {
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr) << "the cold file does not open";
  uint64_t n = 0;
  ASSERT_EQ(kelva_query_count(r, 0, 0, &n), KELVA_OK);
  EXPECT_GE(n, at_least);
  EXPECT_LE(n, at_most);
  if (n > 0) {
    std::vector<int64_t> ts(n);
    std::vector<double> values(n * 3);
    uint32_t rows = 0, cols = 0;
    ASSERT_EQ(kelva_query_scan(r, nullptr, 0, 0, 0, values.data(), ts.data(),
                               static_cast<uint32_t>(n), &rows, &cols),
              KELVA_OK);
    ASSERT_EQ(rows, n);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(ts[i], kStart + int64_t(i)) << "row " << i;
  }
  kelva_reader_close(r);
}

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_faults_")); }
  void TearDown() override { dir_.remove_all(); }
  kelva_test::ScratchDir dir_;
};

// Counts the disk calls of a clean run, to sweep k over all of them.
uint64_t clean_calls(const std::string& path) {
  disk = Disk{};
  const Outcome run = script(path);
  EXPECT_TRUE(run.created);
  EXPECT_EQ(run.close_status, KELVA_OK);
  return disk.calls;
}

TEST_F(StoreFaults, AOneOffFailureIsReportedAndNoAcknowledgedRowIsLost) {
  const std::string path = dir_.file("cold.kelva");
  const uint64_t calls = clean_calls(path);
  ASSERT_GT(calls, 10u);
  for (uint64_t k = 1; k <= calls; ++k) {
    disk = Disk{};
    disk.fail_at = k;
    const Outcome run = script(path);
    SCOPED_TRACE("failing call " + std::to_string(k));
    ASSERT_EQ(disk.failures, 1u);
    EXPECT_TRUE(run.any_failure_reported);
    if (!run.created) continue;
    // The failure passed: close wrote every acknowledged row, exactly once.
    if (run.close_status == KELVA_OK) {
      expect_file_prefix(path, run.acknowledged, run.acknowledged);
    } else {
      expect_file_prefix(path, run.synced, run.acknowledged);
    }
  }
}

TEST_F(StoreFaults, ADiskThatStaysBrokenLeavesTheLastSyncedFile) {
  const std::string path = dir_.file("cold.kelva");
  const uint64_t calls = clean_calls(path);
  for (uint64_t k = 1; k <= calls; k += 3) {
    disk = Disk{};
    disk.fail_at = k;
    disk.sticky = true;
    const Outcome run = script(path);
    SCOPED_TRACE("broken from call " + std::to_string(k));
    EXPECT_TRUE(run.any_failure_reported);
    if (!run.created) continue;
    EXPECT_EQ(run.close_status, KELVA_ERR_IO);
    expect_file_prefix(path, run.synced, run.acknowledged);
  }
}

TEST_F(StoreFaults, AFullDiskIsReportedAndTheFileKeepsWhatWasSynced) {
  const std::string path = dir_.file("cold.kelva");
  disk = Disk{};
  (void)script(path);
  const uint64_t total = disk.written;
  ASSERT_GT(total, 0u);
  // Budgets from a few bytes to nearly all of it, in steps that land inside headers, blocks
  // and footers alike.
  for (uint64_t budget = 7; budget < total; budget += total / 37 + 13) {
    disk = Disk{};
    disk.budget = budget;
    const Outcome run = script(path);
    SCOPED_TRACE("disk of " + std::to_string(budget) + " bytes");
    EXPECT_TRUE(run.any_failure_reported);
    if (!run.created) continue;
    EXPECT_EQ(run.close_status, KELVA_ERR_IO);
    expect_file_prefix(path, run.synced, run.acknowledged);
  }
}

}  // namespace
