// A store killed at random moments: a child process pushes a known sequence of rows into a
// store with a cold file (created afresh, or opened on what the last round left), syncs now
// and then and reports each completed sync through a pipe; the parent kills it with SIGKILL
// after a random delay. The cold file must then open with the plain reader and hold a prefix
// of the sequence at least as long as the last completed sync: nothing synced is lost, no row
// appears twice or out of place, and no row appears that was never pushed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelva.h"
#include "test_series.h"

namespace {

const char* const kNames[] = {"a", "b"};
const kelva_coltype_t kTypes[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
constexpr int64_t kStart = 5'000'000;

void row_values(uint64_t i, double* v) {
  v[0] = 10 * std::sin(0.002 * double(i));
  v[1] = double(i % 13);
}

// Rows in the file; every row's timestamp checked against the sequence. ~0 when it does not
// open or does not hold a prefix.
uint64_t file_prefix(const std::string& path) {
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  if (r == nullptr) return ~uint64_t{0};
  uint64_t n = 0;
  if (kelva_query_count(r, 0, 0, &n) != KELVA_OK) n = ~uint64_t{0};
  if (n != ~uint64_t{0} && n > 0) {
    std::vector<int64_t> ts(n);
    std::vector<double> values(n * 2);
    uint32_t rows = 0, cols = 0;
    if (kelva_query_scan(r, nullptr, 0, 0, 0, values.data(), ts.data(), static_cast<uint32_t>(n),
                         &rows, &cols) != KELVA_OK ||
        rows != n) {
      n = ~uint64_t{0};
    }
    for (uint64_t i = 0; n != ~uint64_t{0} && i < n; ++i) {
      if (ts[i] != kStart + int64_t(i)) n = ~uint64_t{0};
    }
  }
  kelva_reader_close(r);
  return n;
}

// The child: never returns. Reports each completed sync's row count (8 bytes, atomic on a
// pipe) after writing a first report once the store is open.
[[noreturn]] void child(const std::string& path, bool reopen, int report, uint64_t seed) {
  kelva_store_opts_t opts{};
  opts.epsilon_b = 0.01;
  opts.warm_max_blocks = 2;
  opts.cold_path = path.c_str();
  kelva_store_t* s =
      reopen ? kelva_store_open(path.c_str(), &opts) : kelva_store_create(kNames, kTypes, 2, &opts);
  if (s == nullptr) _exit(2);
  uint64_t next = 0;
  if (kelva_store_query_count(s, 0, 0, &next) != KELVA_OK) _exit(3);
  if (write(report, &next, sizeof next) != sizeof next) _exit(4);
  std::mt19937_64 rng(seed);
  for (;;) {
    const uint64_t until = next + 1 + rng() % 6000;
    for (; next < until; ++next) {
      double v[2];
      row_values(next, v);
      if (kelva_store_push(s, kStart + int64_t(next), v, 2) != KELVA_OK) _exit(5);
    }
    if (rng() % 3 == 0) {
      if (kelva_store_sync(s) != KELVA_OK) _exit(6);
      if (write(report, &next, sizeof next) != sizeof next) _exit(4);
    }
    // A full file is refused at the next block; start over in a fresh one.
    if (next > 400'000) _exit(0);
  }
}

void remove_dir_contents(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::remove((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

TEST(StoreCrash, AKilledStoreLeavesAReadableFileWithEverySyncedRow) {
  kelva_test::ScratchDir dir;
  ASSERT_TRUE(dir.make("kelva_crash_"));
  const std::string path = dir.path() + "/cold.kelva";
  std::mt19937_64 rng(12345);
  uint64_t on_file = ~uint64_t{0};  // rows the file held after the last round; ~0: no file
  int rounds_with_sync = 0;
  for (int round = 0; round < 40; ++round) {
    const bool reopen = on_file != ~uint64_t{0} && on_file < 300'000 && rng() % 3 != 0;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const uint64_t seed = rng();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      child(path, reopen, pipe_fds[1], seed);
    }
    close(pipe_fds[1]);
    const long delay_us = 2000 + long(rng() % 90000);
    const timespec pause{0, delay_us * 1000};
    nanosleep(&pause, nullptr);
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus)) {
      ASSERT_EQ(WEXITSTATUS(wstatus), 0) << "the child failed";
    }

    // Reports: the first is the row count at open; the last, the last completed sync.
    std::vector<uint64_t> reports;
    uint64_t value = 0;
    while (read(pipe_fds[0], &value, sizeof value) == sizeof value) reports.push_back(value);
    close(pipe_fds[0]);
    SCOPED_TRACE("round " + std::to_string(round) + (reopen ? " (reopened)" : " (created)"));
    const uint64_t held = file_prefix(path);
    if (reports.empty()) {
      // Killed before the store was open: the path holds the last round's file, or none.
      if (on_file == ~uint64_t{0}) {
        EXPECT_TRUE(held == ~uint64_t{0} || held == 0);
      } else {
        EXPECT_NE(held, ~uint64_t{0}) << "the file does not open or is not a prefix";
      }
    } else {
      ASSERT_NE(held, ~uint64_t{0}) << "the file does not open or is not a prefix";
      EXPECT_GE(held, reports.back());
      if (reports.size() > 1) ++rounds_with_sync;
    }
    if (held != ~uint64_t{0}) on_file = held;
  }
  EXPECT_GE(rounds_with_sync, 3);
  remove_dir_contents(dir.path());
  dir.remove_all();
}

}  // namespace
