// A child process pushes rows into a partition directory, syncing and compacting now and
// then, and is killed with SIGKILL at a random moment; the directory is reopened after each
// kill. Whatever the moment, the reopened directory holds every row acknowledged (pushed
// before a sync that returned OK), no row that was never pushed, and no row twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "adapters/partition.h"
#include "partition_test_support.h"

namespace {

using kelva_test::partition_config;
using kelva_test::TempDir;

constexpr int64_t kStep = 86400000000000ll / 700;  // about 700 rows a day

// Messages from the child: 'P' then n: rows below n may be pushed from now on; 'A' then n:
// every row below n pushed so far is acknowledged.
struct message {
  char kind;
  uint64_t n;
};

void send(int fd, char kind, uint64_t n) {
  const message m{kind, n};
  if (write(fd, &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(3);
}

[[noreturn]] void child(const kelva_partition_config_t& config, uint64_t base, uint32_t seed,
                        int fd) {
  std::mt19937 rng(seed);
  kelva_partition_t* p = nullptr;
  if (kelva_partition_open(&p, &config) != KELVA_OK) _exit(2);
  uint64_t i = base;
  for (int batch = 0;; ++batch) {
    const uint64_t end = i + 50 + rng() % 400;
    send(fd, 'P', end);
    for (; i < end; ++i) {
      const double v[2] = {static_cast<double>(i), std::sin(static_cast<double>(i) * 0.01)};
      if (kelva_partition_push(p, static_cast<int64_t>(i) * kStep, v, 2) != KELVA_OK) _exit(4);
    }
    if (kelva_partition_sync(p) == KELVA_OK) send(fd, 'A', i);
    if (batch % 5 == 4) kelva_partition_compact(p, 0, 0);
  }
}

// Every timestamp the listed partitions hold, from the files themselves.
std::vector<int64_t> stored_timestamps(const kelva_partition_t* p) {
  std::vector<int64_t> all;
  for (uint32_t i = 0; i < p->man.num_parts; ++i) {
    const std::string path = std::string(p->config.dir) + "/" + p->man.parts[i].name;
    kelva_reader_t* r = kelva_reader_open(path.c_str());
    EXPECT_NE(r, nullptr) << path;
    if (r == nullptr) continue;
    const uint64_t rows = p->man.parts[i].rows;
    std::vector<double> values(rows + 1);
    std::vector<int64_t> ts(rows + 1);
    const char* col = "i";
    uint32_t got = 0;
    EXPECT_EQ(kelva_query_scan(r, &col, 1, 0, 0, values.data(), ts.data(),
                               static_cast<uint32_t>(rows + 1), &got, nullptr),
              KELVA_OK);
    EXPECT_EQ(got, rows) << path;
    for (uint32_t k = 0; k < got; ++k) {
      EXPECT_EQ(std::llround(values[k]) * kStep, ts[k]) << path;  // rows stay whole
    }
    all.insert(all.end(), ts.begin(), ts.begin() + got);
    kelva_reader_close(r);
  }
  return all;
}

TEST(PartitionCrash, KilledAtRandomMomentsLosesNoAcknowledgedRowAndCountsNoneTwice) {
  TempDir dir;
  kelva_partition_config_t config =
      partition_config(dir.path(), {"i", "v"}, KELVA_PARTITION_DAY, 0.01);
  config.max_part_rows = 500;
  const uint32_t seed = static_cast<uint32_t>(time(nullptr));
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::vector<std::pair<uint64_t, uint64_t>> acknowledged;  // [first, end) ranges
  uint64_t pushed = 0;                                      // rows below this may exist
  bool any_ack_killed_later = false;
  for (int round = 0; round < 40; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint64_t base = pushed;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(config, base, seed + round, fds[1]);
    }
    close(fds[1]);
    // Most rounds wait for the child to be at work (its first message); some kill it while
    // it may still be opening the directory.
    message m;
    uint64_t acked = base;
    if (round % 4 != 3 && read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
      pushed = std::max(pushed, m.n);
    }
    const timespec pause = {0, static_cast<long>(rng() % 30000000)};
    nanosleep(&pause, nullptr);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
    while (read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
      if (m.kind == 'P') pushed = std::max(pushed, m.n);
      if (m.kind == 'A') acked = std::max(acked, m.n);
    }
    close(fds[0]);
    if (acked > base) {
      acknowledged.emplace_back(base, acked);
      any_ack_killed_later = true;
    }

    kelva_partition_t* p = nullptr;
    ASSERT_EQ(kelva_partition_open(&p, &config), KELVA_OK) << "round " << round;
    std::vector<int64_t> ts = stored_timestamps(p);
    kelva_result_t count{};
    ASSERT_EQ(kelva_partition_query_count(p, 0, 0, &count), KELVA_OK);
    EXPECT_EQ(count.rows_scanned, ts.size());
    std::sort(ts.begin(), ts.end());
    EXPECT_EQ(std::adjacent_find(ts.begin(), ts.end()), ts.end()) << "a row in two partitions";
    ASSERT_TRUE(ts.empty() || (ts.front() >= 0 && ts.back() < static_cast<int64_t>(pushed) * kStep))
        << "a row that was never pushed";
    for (const auto& range : acknowledged) {
      const auto first =
          std::lower_bound(ts.begin(), ts.end(), static_cast<int64_t>(range.first) * kStep);
      const auto last =
          std::lower_bound(ts.begin(), ts.end(), static_cast<int64_t>(range.second) * kStep);
      ASSERT_EQ(static_cast<uint64_t>(last - first), range.second - range.first)
          << "acknowledged rows lost in round " << round;
    }
    ASSERT_EQ(kelva_partition_close(p), KELVA_OK);
  }
  EXPECT_TRUE(any_ack_killed_later);
}

}  // namespace
