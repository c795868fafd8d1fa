// A disk that fills up under a partition directory: a child process writes with a file size
// limit (writes past it fail as on a full disk), so partition files, the stores' cold files
// and manifest saves fail at every kind of moment as the limit varies. Every failure must be
// reported as KELVA_ERR_IO, never as success, and afterwards the directory must open, its
// earlier partitions and every acknowledged row must still be there, and every listed file
// must read in full.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/partition.h"
#include "partition_test_support.h"

namespace {

using kelva_test::partition_config;
using kelva_test::read_text;
using kelva_test::TempDir;

constexpr int64_t kDay = 86400000000000ll;
constexpr int kCols = 8;
constexpr int kEarlierDays = 12;
constexpr int kEarlierRows = 30;
constexpr int kRounds = 5;
// The fourth round outgrows the room a store's cold file starts with (1 MiB), so failures
// also strike while a partition file grows.
constexpr int kRoundRows[kRounds] = {300, 300, 300, 100000, 300};

struct report {
  int op;  // 0 push, 1 sync, 2 compact, 3 close
  int round;
  kelva_status_t status;
};

kelva_status_t push_day(kelva_partition_t* p, int day, int rows) {
  for (int i = 0; i < rows; ++i) {
    double v[kCols];
    for (int c = 0; c < kCols; ++c) v[c] = std::sin(i * 0.37 + c) * 1000.0 + day;
    const kelva_status_t s = kelva_partition_push(p, day * kDay + 1 + i * 100000000ll, v, kCols);
    if (s != KELVA_OK) return s;
  }
  return KELVA_OK;
}

[[noreturn]] void child(const kelva_partition_config_t& config, rlim_t limit, int fd) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit rl;
  getrlimit(RLIMIT_FSIZE, &rl);
  rl.rlim_cur = limit;
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
  auto send = [fd](int op, int round, kelva_status_t s) {
    const report r{op, round, s};
    if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(3);
  };
  kelva_partition_t* p = nullptr;
  if (kelva_partition_open(&p, &config) != KELVA_OK) _exit(4);
  for (int round = 0; round < kRounds; ++round) {
    send(0, round, push_day(p, kEarlierDays + round, kRoundRows[round]));
    send(1, round, kelva_partition_sync(p));
    if (round == 2) send(2, round, kelva_partition_compact(p, 0, 0));
  }
  send(3, 0, kelva_partition_close(p));
  _exit(0);
}

uint64_t count_days(kelva_partition_t* p, int first_day, int days) {
  kelva_result_t r{};
  EXPECT_EQ(kelva_partition_query_count(p, first_day * kDay + 1, (first_day + days) * kDay - 1, &r),
            KELVA_OK);
  return r.rows_scanned;
}

TEST(PartitionFaults, AFullDiskIsReportedAndLeavesTheDirectoryReadable) {
  std::vector<std::string> names;
  for (int c = 0; c < kCols; ++c) names.push_back("c" + std::to_string(c));
  int failures = 0;
  int successes = 0;
  // From below a manifest to above everything, and finely where the large round grows.
  std::vector<rlim_t> limits;
  for (rlim_t limit = 1024; limit < (rlim_t{1} << 20); limit = limit * 3 / 2) {
    limits.push_back(limit);
  }
  for (rlim_t limit = rlim_t{1} << 20; limit < (rlim_t{5} << 19); limit += 256 << 10) {
    limits.push_back(limit);
  }
  limits.push_back(rlim_t{8} << 20);
  for (const rlim_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    TempDir dir;
    const kelva_partition_config_t config =
        partition_config(dir.path(), names, KELVA_PARTITION_DAY, 0.1);
    {
      kelva_partition_t* p = nullptr;
      ASSERT_EQ(kelva_partition_open(&p, &config), KELVA_OK);
      for (int d = 0; d < kEarlierDays; ++d) ASSERT_EQ(push_day(p, d, kEarlierRows), KELVA_OK);
      ASSERT_EQ(kelva_partition_close(p), KELVA_OK);
    }

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(config, limit, fds[1]);
    }
    close(fds[1]);
    std::vector<report> reports;
    report r;
    while (read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) reports.push_back(r);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    bool acked[kRounds] = {};
    for (const report& rep : reports) {
      EXPECT_TRUE(rep.status == KELVA_OK || rep.status == KELVA_ERR_IO)
          << "operation " << rep.op << " round " << rep.round << ": " << rep.status;
      if (rep.status == KELVA_OK) {
        ++successes;
      } else {
        ++failures;
      }
      if (rep.op == 1 && rep.status == KELVA_OK) {
        // A sync that succeeded after a failed push acknowledges only what was stored.
        bool pushed = false;
        for (const report& q : reports)
          pushed |= q.op == 0 && q.round == rep.round && q.status == KELVA_OK;
        acked[rep.round] = pushed;
      }
    }

    kelva_partition_t* p = nullptr;
    ASSERT_EQ(kelva_partition_open(&p, &config), KELVA_OK);
    EXPECT_EQ(count_days(p, 0, kEarlierDays), uint64_t{kEarlierDays} * kEarlierRows);
    for (int round = 0; round < kRounds; ++round) {
      const uint64_t n = count_days(p, kEarlierDays + round, 1);
      if (acked[round]) {
        EXPECT_EQ(n, uint64_t(kRoundRows[round])) << "round " << round;
      }
      EXPECT_LE(n, uint64_t(kRoundRows[round]));
    }
    for (uint32_t i = 0; i < p->man.num_parts; ++i) {
      const std::string path = dir.file(p->man.parts[i].name);
      uint32_t checked = 0, corrupt = 0;
      EXPECT_EQ(kelva_verify(path.c_str(), &checked, &corrupt), KELVA_OK) << path;
      EXPECT_EQ(corrupt, 0u) << path;
      kelva_file_info_t info{};
      ASSERT_EQ(kelva_inspect(path.c_str(), &info), KELVA_OK) << path;
      EXPECT_EQ(info.total_rows, p->man.parts[i].rows) << path;
      EXPECT_EQ(checked, info.num_blocks) << path;
    }
    ASSERT_EQ(kelva_partition_close(p), KELVA_OK);
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

}  // namespace
