/*
 * Drives the partitioned store through its public calls and checks the outcome from several sides:
 * the manifest in the handle, the manifest reloaded from disk, the directory listing and the query
 * answers. Small scripted cases pin file naming, rollover, reopening, damage, failed saves and
 * compaction, while a seeded random run compares answers with a plain list of the pushed rows.
 * Tests share no state: each directory is a fresh TempDir, and handles go through Handle, which
 * closes what a test leaves open. Rows become visible in the manifest only once their partition is
 * finished, so the order of push, sync, close and reopen matters in the expectations.
 */
#include "adapters/partition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "partition_test_support.h"

namespace {

using kelva_test::partition_config;
using kelva_test::read_text;
using kelva_test::TempDir;
using kelva_test::write_text;

// Timestamps are in nanoseconds: 86400 s * 10^9.
constexpr int64_t kDay = 86400000000000ll;
constexpr int64_t kHour = 3600000000000ll;

// Owns one open partition handle. A failed ASSERT returns from the test at once, and the
// destructor then still closes the handle. Declare it after the TempDir: locals are destroyed in
// reverse order, so the close runs before the directory object goes away.
struct Handle {
  kelva_partition_t* p = nullptr;
  ~Handle() {
    if (p != nullptr) kelva_partition_close(p);
  }
  kelva_status_t open(const kelva_partition_config_t& c) { return kelva_partition_open(&p, &c); }
  // Clears p even when the close fails, so the destructor does not close the same handle twice and
  // the Handle can be opened again.
  kelva_status_t close() {
    const kelva_status_t s = kelva_partition_close(p);
    p = nullptr;
    return s;
  }
  // Passes exactly one value, so it fits one-column configurations; tests with two columns call
  // kelva_partition_push themselves.
  kelva_status_t push(int64_t ts, double v) { return kelva_partition_push(p, ts, &v, 1); }
  // A zero bound leaves that end of the window open, so count() covers all rows, the active
  // partition's included. EXPECT is used because ASSERT cannot be used in a function that returns
  // a value.
  uint64_t count(int64_t t0 = 0, int64_t t1 = 0) {
    kelva_result_t r{};
    EXPECT_EQ(kelva_partition_query_count(p, t0, t1, &r), KELVA_OK);
    EXPECT_EQ(r.value, static_cast<double>(r.rows_scanned));
    return r.rows_scanned;
  }
};

// The listed partition names, in manifest order.
std::vector<std::string> listed(const kelva_partition_t* p) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < p->man.num_parts; ++i) names.push_back(p->man.parts[i].name);
  return names;
}

// Reads the manifest afresh from disk, so it shows what a later open would find and not what the
// handle holds in memory. The placeholder name keeps a failed load apart from a manifest that
// loads and lists nothing.
std::vector<std::string> listed_on_disk(const TempDir& dir) {
  auto m = std::make_unique<manifest>();
  if (manifest_load(m.get(), dir.path().c_str()) != KELVA_OK) return {"<no manifest>"};
  std::vector<std::string> names;
  for (uint32_t i = 0; i < m->num_parts; ++i) names.push_back(m->parts[i].name);
  return names;
}

using Names = std::vector<std::string>;

TEST(Partition, RowsGoToOneFilePerPeriodAndTheManifestListsFinishedOnes) {
  TempDir dir;
  Handle h;
  ASSERT_EQ(h.open(partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0)), KELVA_OK);
  ASSERT_EQ(h.push(10, 1.0), KELVA_OK);
  ASSERT_EQ(h.push(kDay - 1, 2.0), KELVA_OK);
  // Timestamps 10 and kDay - 1 both have key 0, so one partition is still active and the manifest
  // lists none. The row at kDay has key 1 and finishes the first.
  EXPECT_EQ(kelva_partition_num_parts(h.p), 0u);
  ASSERT_EQ(h.push(kDay, 3.0), KELVA_OK);
  EXPECT_EQ(listed(h.p), Names{"part_d_0_0.kelva"});
  EXPECT_EQ(listed_on_disk(dir), Names{"part_d_0_0.kelva"});
  EXPECT_EQ(h.p->man.parts[0].rows, 2u);
  EXPECT_EQ(h.p->man.parts[0].ts_min, 10);
  EXPECT_EQ(h.p->man.parts[0].ts_max, kDay - 1);
  EXPECT_EQ(h.p->man.parts[0].stats[0].sum, 3.0);
  EXPECT_EQ(h.count(), 3u);
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(listed_on_disk(dir), (Names{"part_d_0_0.kelva", "part_d_1_1.kelva"}));
  EXPECT_EQ(dir.files(), (Names{"kelva.manifest", "part_d_0_0.kelva", "part_d_1_1.kelva"}));
  EXPECT_EQ(kelva_partition_num_parts(nullptr), 0u);
}

// Keys are the timestamp divided by the period, truncated toward zero.
TEST(Partition, KeysTruncateTowardZero) {
  // A file name carries the key and then a running number. Traced by integer division: -1 / kDay
  // is 0, -kDay / kDay is -1, and 2 * kHour + 5 gives 2 by the hour. A month is a fixed 30 days,
  // so 30 * kDay has key 1 and one nanosecond less has key 0.
  struct {
    uint32_t granularity;
    int64_t ts;
    const char* file;
  } const cases[] = {
      {KELVA_PARTITION_DAY, -1, "part_d_0_0.kelva"},
      {KELVA_PARTITION_DAY, 1, "part_d_0_0.kelva"},
      {KELVA_PARTITION_DAY, -kDay, "part_d_-1_0.kelva"},
      {KELVA_PARTITION_DAY, 86399999999999, "part_d_0_0.kelva"},
      {KELVA_PARTITION_HOUR, 2 * kHour + 5, "part_h_2_0.kelva"},
      {KELVA_PARTITION_MONTH, 30 * kDay, "part_m_1_0.kelva"},
      {KELVA_PARTITION_MONTH, 30 * kDay - 1, "part_m_0_0.kelva"},
      {9, kDay, "part_d_1_0.kelva"},  // unknown granularity: days
  };
  for (const auto& c : cases) {
    TempDir dir;
    Handle h;
    ASSERT_EQ(h.open(partition_config(dir.path(), {"x"}, c.granularity, 0)), KELVA_OK);
    ASSERT_EQ(h.push(c.ts, 1.0), KELVA_OK);
    ASSERT_EQ(h.close(), KELVA_OK);
    EXPECT_EQ(listed_on_disk(dir), Names{c.file}) << c.ts;
  }
  // One handle across the edges of key 0, which spans 2 * 86400 s - 1 ns.
  TempDir dir;
  // Seven rows land in four files: -kDay - 1 and -kDay share key -1, the next three share key 0,
  // kDay has key 1, and INT64_MAX / kDay is 106751. The running number rises across keys instead
  // of restarting for each.
  Handle h;
  ASSERT_EQ(h.open(partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0)), KELVA_OK);
  for (const int64_t ts : {-kDay - 1, -kDay, -kDay + 1, int64_t{0}, kDay - 1, kDay, INT64_MAX}) {
    ASSERT_EQ(h.push(ts, 1.0), KELVA_OK);
  }
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(listed_on_disk(dir), (Names{"part_d_-1_0.kelva", "part_d_0_1.kelva", "part_d_1_2.kelva",
                                        "part_d_106751_3.kelva"}));
}

// New files start for the row limit, a row of an earlier period and a row older than the
// active partition's rows; finished files are never written again.
TEST(Partition, RowLimitEarlierPeriodsAndLateRowsStartNewFiles) {
  TempDir dir;
  Handle h;
  kelva_partition_config_t c = partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0);
  c.max_part_rows = 3;
  ASSERT_EQ(h.open(c), KELVA_OK);
  const int64_t k = 19000;
  // With a limit of 3, rows 0 to 2 fill file 0 and rows 3 and 4 go to file 1. The next day's row
  // then starts file 2, so file 0 is long finished when its bytes are read below for the later
  // comparison.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(h.push(k * kDay + i, i), KELVA_OK);
  ASSERT_EQ(h.push((k + 1) * kDay, 9), KELVA_OK);
  const std::string first = read_text(dir.file("part_d_19000_0.kelva"));
  // Day k again without the limit, a buffer and a row more: the first 4096 rows become a block.
  ASSERT_EQ(h.close(), KELVA_OK);
  c.max_part_rows = 0;
  ASSERT_EQ(h.open(c), KELVA_OK);
  for (int i = 0; i <= KELVA_BLOCK_ROWS; ++i) ASSERT_EQ(h.push(k * kDay + 1000 + i, 7), KELVA_OK);
  ASSERT_EQ(h.push(k * kDay + 999, 8), KELVA_OK);  // older than rows in that block
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(listed_on_disk(dir),
            (Names{"part_d_19000_0.kelva", "part_d_19000_1.kelva", "part_d_19001_2.kelva",
                   "part_d_19000_3.kelva", "part_d_19000_4.kelva"}));
  // Row counts in manifest order, matching the names above: 3 and 2 from the limit, 1 for the next
  // day, 4097 after the reopen, and 1 for the late row at 999, which lies before the 1000 where
  // file 3 begins.
  const uint64_t rows[] = {3, 2, 1, KELVA_BLOCK_ROWS + 1, 1};
  auto m = std::make_unique<manifest>();
  ASSERT_EQ(manifest_load(m.get(), dir.path().c_str()), KELVA_OK);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m->parts[i].rows, rows[i]);
  // Equal bytes show that returning to day 19000 did not touch its finished file.
  EXPECT_EQ(read_text(dir.file("part_d_19000_0.kelva")), first);
}

TEST(Partition, OpenRefusesWhatItCannotServe) {
  TempDir dir;
  write_text(dir.file("plain"), "x");
  // The last case and the "fresh" directory further down fix one rule between them: open creates
  // the final directory of a path but not a missing parent.
  struct {
    const char* what;
    kelva_partition_config_t config;
    kelva_status_t status;
  } cases[] = {
      {"regular file", partition_config(dir.file("plain"), {"x"}, 1, 0), KELVA_ERR_IO},
      {"no columns", partition_config(dir.path(), {}, 1, 0), KELVA_ERR_PARAM},
      {"empty dir", partition_config("", {"x"}, 1, 0), KELVA_ERR_PARAM},
      {"space in a name", partition_config(dir.path(), {"a b"}, 1, 0), KELVA_ERR_PARAM},
      {"colon in a name", partition_config(dir.path(), {"a:b"}, 1, 0), KELVA_ERR_PARAM},
      {"empty name", partition_config(dir.path(), {"x", ""}, 1, 0), KELVA_ERR_PARAM},
      {"line break", partition_config(dir.path(), {"a\nb"}, 1, 0), KELVA_ERR_PARAM},
      {"two levels missing", partition_config(dir.file("a/b"), {"x"}, 1, 0), KELVA_ERR_IO},
  };
  // Set by hand so that the case holds zero columns whatever partition_config makes of an empty
  // list.
  cases[1].config.num_cols = 0;
  kelva_partition_config_t too_many = partition_config(dir.path(), {"x"}, 1, 0);
  too_many.num_cols = 65;
  kelva_partition_config_t unterminated = partition_config(dir.path(), {"x"}, 1, 0);
  // Fills the array to its last byte, leaving no terminating zero; code that took it for a C
  // string would read past its end.
  std::memset(unterminated.dir, 'd', sizeof unterminated.dir);
  kelva_partition_config_t bad_type = partition_config(dir.path(), {"x"}, 1, 0);
  bad_type.columns[0].type = 4;
  for (const auto& c : cases) {
    // Starts null so the check after the call shows that a refused open hands back no handle, and
    // there is nothing to close.
    kelva_partition_t* p = nullptr;
    EXPECT_EQ(kelva_partition_open(&p, &c.config), c.status) << c.what;
    EXPECT_EQ(p, nullptr);
  }
  for (const kelva_partition_config_t* c : {&too_many, &unterminated, &bad_type}) {
    kelva_partition_t* p = nullptr;
    EXPECT_EQ(kelva_partition_open(&p, c), KELVA_ERR_PARAM);
  }
  kelva_partition_t* p = nullptr;
  EXPECT_EQ(kelva_partition_open(nullptr, &too_many), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_open(&p, nullptr), KELVA_ERR_PARAM);

  // A missing directory is made; the longest directory that fits is served.
  Handle h;
  ASSERT_EQ(h.open(partition_config(dir.file("fresh"), {"x"}, 1, 0)), KELVA_OK);
  ASSERT_EQ(h.push(1, 1), KELVA_OK);
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(dir.files("fresh"), (Names{"kelva.manifest", "part_d_0_0.kelva"}));
  std::string deep = dir.path();
  // Adds components of 101 characters, slash included, while the path is shorter than 409, so it
  // stops at 509 at most and leaves room for a slash and at least one more character. From a
  // 20-character start the lengths run 121, 222, 323, 424.
  while (deep.size() + 102 < 511) {
    deep += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  // Fills up to exactly 511 characters: from 424, a slash and 86 letters. This last directory is
  // not made here, so open has to create it at the longest length.
  deep += "/" + std::string(511 - deep.size() - 1, 'e');
  ASSERT_EQ(deep.size(), 511u);
  ASSERT_EQ(h.open(partition_config(deep, {"x"}, 1, 0)), KELVA_OK);
  ASSERT_EQ(h.push(1, 1), KELVA_OK);
  ASSERT_EQ(h.close(), KELVA_OK);
}

TEST(Partition, MissingArgumentsAndEmptyDirectories) {
  TempDir dir;
  Handle h;
  ASSERT_EQ(h.open(partition_config(dir.path(), {"x", "y"}, 1, 0)), KELVA_OK);
  kelva_result_t r{};
  // A nonzero start shows that the count query writes its 0 instead of leaving the result alone.
  // Over no rows count succeeds with 0, whereas mean and min report KELVA_ERR_NOTFOUND since they
  // have no value to give.
  r.value = 5;
  EXPECT_EQ(kelva_partition_query_count(h.p, 0, 0, &r), KELVA_OK);
  EXPECT_EQ(r.value, 0.0);
  EXPECT_EQ(r.rows_scanned, 0u);
  EXPECT_EQ(kelva_partition_query_mean(h.p, "x", 0, 0, &r), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(kelva_partition_query_min(h.p, "x", 0, 0, &r), KELVA_ERR_NOTFOUND);
  const double v[3] = {1, 2, 3};
  EXPECT_EQ(kelva_partition_push(h.p, 1, v, 3), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_push(h.p, 1, nullptr, 2), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_push(nullptr, 1, v, 2), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_query_mean(h.p, nullptr, 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_query_max(h.p, "x", 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_query_count(nullptr, 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_sync(nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_close(nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_compact(nullptr, 0, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_partition_sync(h.p), KELVA_OK);  // saves the (empty) manifest
  // An empty list here means a manifest was written and loaded; without one the helper would
  // return its placeholder name.
  EXPECT_EQ(listed_on_disk(dir), Names{});
}

TEST(Partition, AnswersCombineAcrossPartitions) {
  TempDir dir;
  Handle h;
  ASSERT_EQ(h.open(partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0)), KELVA_OK);
  // Day 0: 100 rows of 10 with one 5; day 1: 300 rows of 20 with one -2 (active).
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(h.push(i + 1, i == 50 ? 5.0 : 10.0 + (i == 51 ? 5 : 0)), KELVA_OK);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(h.push(kDay + i, i == 7 ? -2.0 : 20.0 + (i == 8 ? 22 : 0)), KELVA_OK);
  // Day 0 sums to 98 * 10 + 5 + 15 = 1000 and day 1 to 298 * 20 - 2 + 42 = 6000, so the mean is
  // 7000 / 400 = 17.5. Averaging the two daily means, 10 and 20, would give 15, so the partitions
  // must be weighted by their rows.
  kelva_result_t r{};
  ASSERT_EQ(kelva_partition_query_mean(h.p, "x", 0, 0, &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r.value, 17.5);
  EXPECT_EQ(r.rows_scanned, 400u);
  EXPECT_LT(r.error_bound, 1e-9);  // exact values: only rounding
  ASSERT_EQ(kelva_partition_query_min(h.p, "x", 0, 0, &r), KELVA_OK);
  EXPECT_EQ(r.value, -2.0);
  EXPECT_EQ(r.rows_scanned, 400u);
  // The window ends at row 5 of day 1, before the 42 at row 8, so the maximum is the plain 20. An
  // answer taken from the whole partition's statistics would be wrong here.
  ASSERT_EQ(kelva_partition_query_max(h.p, "x", 0, kDay + 5, &r), KELVA_OK);
  EXPECT_EQ(r.value, 20.0);
  ASSERT_EQ(kelva_partition_query_max(h.p, "x", 1, 100, &r), KELVA_OK);
  EXPECT_EQ(r.value, 15.0);
  EXPECT_EQ(kelva_partition_query_mean(h.p, "nope", 0, 0, &r), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(h.count(kDay, 0), 300u);
  // Both ends are inclusive: timestamps 50 to 100 give 51 rows of day 0, and kDay to kDay + 9 give
  // 10 of day 1.
  EXPECT_EQ(h.count(50, kDay + 9), 61u);
  ASSERT_EQ(h.close(), KELVA_OK);
}

// Reopening never reuses a file name, removes what the manifest does not list, and refuses a
// manifest it cannot read instead of starting afresh over it.
TEST(Partition, ReopenKeepsNamesFreshAndRemovesUnlistedFiles) {
  TempDir dir;
  const kelva_partition_config_t c = partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0);
  Handle h;
  ASSERT_EQ(h.open(c), KELVA_OK);
  ASSERT_EQ(h.push(5, 1), KELVA_OK);
  ASSERT_EQ(h.close(), KELVA_OK);
  const std::string kept = read_text(dir.file("part_d_0_0.kelva"));
  write_text(dir.file("part_d_0_7.kelva"), "left by a crash");
  write_text(dir.file("part_d_0_0.kelva.tmp.12.0"), "a store's temporary");
  write_text(dir.file("kelva.manifest.tmp"), "half a manifest");
  write_text(dir.file("notes.txt"), "not ours");

  // Open deletes the unlisted partition file and both temporaries, yet leaves notes.txt, whose
  // name has no form the store uses. Number 7 still counts as used after its file is gone, so the
  // next file gets 8.
  ASSERT_EQ(h.open(c), KELVA_OK);
  EXPECT_EQ(dir.files(), (Names{"kelva.manifest", "notes.txt", "part_d_0_0.kelva"}));
  ASSERT_EQ(h.push(6, 2), KELVA_OK);  // the same day again
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(listed_on_disk(dir), (Names{"part_d_0_0.kelva", "part_d_0_8.kelva"}));
  EXPECT_EQ(read_text(dir.file("part_d_0_0.kelva")), kept);

  // Without a manifest nothing is removed, and names still skip the files there.
  std::remove(dir.file("kelva.manifest").c_str());
  // With no manifest the old files are neither adopted nor deleted: the new manifest will list
  // file 9 alone, while files 0 and 8 stay on disk.
  ASSERT_EQ(h.open(c), KELVA_OK);
  ASSERT_EQ(h.push(7, 3), KELVA_OK);
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(listed_on_disk(dir), Names{"part_d_0_9.kelva"});
  EXPECT_EQ(read_text(dir.file("part_d_0_0.kelva")), kept);

  const std::string broken = "v1 day\n";
  write_text(dir.file("kelva.manifest"), broken);
  kelva_partition_t* p = nullptr;
  EXPECT_EQ(kelva_partition_open(&p, &c), KELVA_ERR_FORMAT);
  EXPECT_EQ(read_text(dir.file("kelva.manifest")), broken);
  // The manifest, notes.txt and partition files 0, 8 and 9.
  EXPECT_EQ(dir.files().size(), 5u);  // nothing removed either
}

TEST(Partition, SyncFinishesTheActivePartition) {
  TempDir dir;
  Handle h;
  ASSERT_EQ(h.open(partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0)), KELVA_OK);
  ASSERT_EQ(h.push(1, 1), KELVA_OK);
  ASSERT_EQ(h.push(2, 2), KELVA_OK);
  ASSERT_EQ(kelva_partition_sync(h.p), KELVA_OK);
  EXPECT_EQ(listed_on_disk(dir), Names{"part_d_0_0.kelva"});
  ASSERT_EQ(kelva_partition_sync(h.p), KELVA_OK);  // nothing active: harmless
  // Same day as before, but its file is finished, so this row opens a second one. The count of 3
  // below combines the finished partition with the active row.
  ASSERT_EQ(h.push(3, 3), KELVA_OK);
  EXPECT_EQ(h.count(), 3u);
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(listed_on_disk(dir), (Names{"part_d_0_0.kelva", "part_d_0_1.kelva"}));
}

// A listed file that cannot be read fails queries and compaction with its status.
TEST(Partition, DamagedPartitionsFailQueriesAndCompaction) {
  TempDir dir;
  const kelva_partition_config_t c = partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0);
  Handle h;
  ASSERT_EQ(h.open(c), KELVA_OK);
  for (int d = 0; d < 3; ++d) ASSERT_EQ(h.push(d * kDay + 1, d), KELVA_OK);
  ASSERT_EQ(h.close(), KELVA_OK);
  const std::string manifest_text = read_text(dir.file("kelva.manifest"));
  const std::string good = read_text(dir.file("part_d_1_1.kelva"));
  struct {
    const char* what;
    std::string bytes;
    bool remove;
  } const damage[] = {
      {"missing", "", true},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"not a data file", std::string(200, 'z'), false},
  };
  // Every round damages the middle file, opens over it and ends by writing the good bytes back, so
  // the rounds do not build on each other. Open itself succeeds even when a listed file is
  // missing; the damage shows when a query or a compaction needs that file.
  for (const auto& d : damage) {
    if (d.remove) {
      std::remove(dir.file("part_d_1_1.kelva").c_str());
    } else {
      write_text(dir.file("part_d_1_1.kelva"), d.bytes);
    }
    ASSERT_EQ(h.open(c), KELVA_OK) << d.what;
    kelva_result_t r{};
    EXPECT_NE(kelva_partition_query_count(h.p, 0, 0, &r), KELVA_OK) << d.what;
    EXPECT_NE(kelva_partition_query_mean(h.p, "x", 0, 0, &r), KELVA_OK) << d.what;
    EXPECT_NE(kelva_partition_query_max(h.p, "x", 0, 0, &r), KELVA_OK) << d.what;
    // This window begins at day 2 and does not touch the damaged day 1, so the query can still be
    // answered.
    EXPECT_EQ(kelva_partition_query_max(h.p, "x", 2 * kDay, 0, &r), KELVA_OK) << d.what;
    EXPECT_NE(kelva_partition_compact(h.p, 0, 0), KELVA_OK) << d.what;
    EXPECT_EQ(kelva_partition_num_parts(h.p), 3u);
    ASSERT_EQ(h.close(), KELVA_OK);
    EXPECT_EQ(read_text(dir.file("kelva.manifest")), manifest_text) << d.what;
    // The manifest and three partitions, or one fewer where the file was removed. A merged file
    // left behind by the failed compaction would raise the count.
    EXPECT_EQ(dir.files().size(), d.remove ? 3u : 4u) << d.what;
    write_text(dir.file("part_d_1_1.kelva"), good);
  }
}

TEST(Partition, CompactionMergesInTimeOrderAndReplacesTheEntries) {
  TempDir dir;
  const kelva_partition_config_t c =
      partition_config(dir.path(), {"x", "y"}, KELVA_PARTITION_DAY, 0);
  Handle h;
  ASSERT_EQ(h.open(c), KELVA_OK);
  // 19000 * 86400 s is 1641600000 s. Seconds matter here because a merged file is named by the
  // whole seconds of its earliest row, unlike the day keys of the other files.
  const int64_t base = 1641600000000000000ll;  // day 19000
  // Days 19000 to 19002, then day 19003 and day 19000 again (a late file), 10 rows each.
  const int64_t days[] = {0, 1, 2, 3, 0};
  // Both files of day 0 hold the same timestamps: base, then base + 1001 to base + 1009.
  // Compaction therefore meets files that overlap in time and duplicate timestamps, and it must
  // keep all the rows.
  for (int64_t d : days) {
    for (int i = 0; i < 10; ++i) {
      const double v[2] = {static_cast<double>(d * 100 + i), -static_cast<double>(i)};
      ASSERT_EQ(
          kelva_partition_push(h.p, base + d * kDay + (d == 0 && i == 0 ? 0 : 1000) + i, v, 2),
          KELVA_OK);
    }
    ASSERT_EQ(kelva_partition_sync(h.p), KELVA_OK);
  }
  // Fewer than two overlapping partitions leave nothing to merge; that counts as success and
  // changes no entry.
  EXPECT_EQ(kelva_partition_compact(h.p, base + 5 * kDay, 0), KELVA_OK);  // selects nothing
  EXPECT_EQ(kelva_partition_compact(h.p, base + 3 * kDay, 0), KELVA_OK);  // selects one
  ASSERT_EQ(kelva_partition_num_parts(h.p), 5u);
  const uint64_t before = h.count();
  kelva_result_t mean_before{};
  ASSERT_EQ(kelva_partition_query_mean(h.p, "x", 0, 0, &mean_before), KELVA_OK);

  // Days 19001 and 19002 through a window starting inside day 19001.
  ASSERT_EQ(kelva_partition_compact(h.p, base + kDay + 1005, base + 2 * kDay + 1003), KELVA_OK);
  // The replaced entries leave their places and the merged one goes to the end. Its name comes
  // from 1641600000 + 86400 = 1641686400 seconds and the next running number, 5.
  EXPECT_EQ(listed(h.p), (Names{"part_d_19000_0.kelva", "part_d_19003_3.kelva",
                                "part_d_19000_4.kelva", "part_d_1641686400_5.kelva"}));
  // The window only selects partitions; it does not trim them. All 20 rows are kept, including
  // those before kDay + 1005 and after 2 * kDay + 1003.
  const partition_entry& merged = h.p->man.parts[3];
  EXPECT_EQ(merged.rows, 20u);
  EXPECT_EQ(merged.ts_min, base + kDay + 1000);
  EXPECT_EQ(merged.ts_max, base + 2 * kDay + 1009);
  EXPECT_EQ(merged.stats[0].min, 100.0);
  EXPECT_EQ(merged.stats[0].max, 209.0);
  EXPECT_EQ(merged.stats[1].count, 20u);
  EXPECT_EQ(listed_on_disk(dir), listed(h.p));
  EXPECT_EQ(dir.files(),
            (Names{"kelva.manifest", "part_d_1641686400_5.kelva", "part_d_19000_0.kelva",
                   "part_d_19000_4.kelva", "part_d_19003_3.kelva"}));

  // Everything: the two files of day 19000 come first, in time order.
  ASSERT_EQ(kelva_partition_compact(h.p, 0, 0), KELVA_OK);
  ASSERT_EQ(listed(h.p), Names{"part_d_1641600000_6.kelva"});
  EXPECT_EQ(h.p->man.parts[0].rows, 50u);
  EXPECT_EQ(h.count(), before);
  kelva_result_t mean_after{};
  ASSERT_EQ(kelva_partition_query_mean(h.p, "x", 0, 0, &mean_after), KELVA_OK);
  EXPECT_DOUBLE_EQ(mean_after.value, mean_before.value);
  // Rows 1 to 5 of each day 19000 file lie at base + 1001 to base + 1005, so two files give 10.
  // Row 0 sits at base, outside the window.
  EXPECT_EQ(h.count(base + 1000, base + 1005), 10u);
  kelva_file_info_t info{};
  ASSERT_EQ(kelva_inspect(dir.file("part_d_1641600000_6.kelva").c_str(), &info), KELVA_OK);
  EXPECT_EQ(info.total_rows, 50u);
  EXPECT_EQ(info.num_blocks, 5u);  // block records copied, not merged
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(dir.files(), (Names{"kelva.manifest", "part_d_1641600000_6.kelva"}));
}

}  // namespace

namespace {

struct Row {
  int64_t ts;
  double a;
  double b;
};

struct Exact {
  uint64_t count = 0;
  double mean = 0, min = 0, max = 0;
};

// The reference answer, by a full scan that uses the store's window rules: inclusive ends, with 0
// meaning open. The sum is a long double to keep the reference's own rounding small. With no
// matching row the count is 0 and the other fields stay 0, so callers look at the count first.
Exact exact(const std::vector<Row>& rows, int col, int64_t t0, int64_t t1) {
  Exact e;
  long double sum = 0;
  for (const Row& r : rows) {
    if ((t0 != 0 && r.ts < t0) || (t1 != 0 && r.ts > t1)) continue;
    const double v = col == 0 ? r.a : r.b;
    if (e.count == 0 || v < e.min) e.min = v;
    if (e.count == 0 || v > e.max) e.max = v;
    sum += v;
    ++e.count;
  }
  if (e.count > 0) e.mean = static_cast<double>(sum / e.count);
  return e;
}

// The result comes in by reference, so callers may run the query in the first argument and pass
// the same r in the second: its fields are read only in the body, after the query has filled them.
// A failed ASSERT here leaves this helper, not the calling test.
void expect_within(kelva_status_t s, const kelva_result_t& r, double want, uint64_t rows,
                   const char* what) {
  if (rows == 0) {
    EXPECT_EQ(s, KELVA_ERR_NOTFOUND) << what;
    return;
  }
  ASSERT_EQ(s, KELVA_OK) << what << ": " << kelva_last_error()->message;
  // The reported bound is the real promise. The slack on top is for rounding and grows with the
  // value: 1e-9 up to a magnitude of 1, and 5e-8 for 50.
  EXPECT_LE(std::fabs(r.value - want), r.error_bound + 1e-9 * std::max(1.0, std::fabs(want)))
      << what << " bound " << r.error_bound;
  EXPECT_GE(r.pct_data_read, 0.0);
  EXPECT_LE(r.pct_data_read, 100.0);
  EXPECT_GE(r.pct_algebraic, 0.0);
  EXPECT_LE(r.pct_algebraic, 100.0);
}

// Random pushes (late rows and earlier days among them), syncs, reopenings, compactions and
// the four queries over random windows, against a plain list of every row pushed.
TEST(PartitionModel, AnswersMatchEveryRowPushedThroughReopensAndCompactions) {
  for (const uint64_t max_part_rows : {uint64_t{0}, uint64_t{700}}) {
    TempDir dir;
    kelva_partition_config_t c =
        partition_config(dir.path(), {"a", "b"}, KELVA_PARTITION_DAY, 0.05);
    c.warm_max_blocks = 3;
    c.max_part_rows = max_part_rows;
    // A fixed seed per limit makes a failing run repeatable.
    std::mt19937_64 rng(42 + max_part_rows);
    std::vector<Row> rows;
    Handle h;
    ASSERT_EQ(h.open(c), KELVA_OK);
    int64_t clock = 5 * kDay;
    for (int step = 0; step < 160; ++step) {
      // Of 20 outcomes, 9 push a batch, 2 sync, 1 reopens, 1 compacts and 7 query.
      const uint64_t op = rng() % 20;
      if (op < 9) {
        const int n = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 9000 : 400));
        int64_t t = clock;
        // Goes back less than three days from a clock that starts at day 5, so timestamps stay
        // above day 2 and a bound of 0 can only mean an open end.
        if (rng() % 6 == 0) t = clock - static_cast<int64_t>(rng() % (3 * kDay));  // late rows
        for (int i = 0; i < n; ++i) {
          // Steps are at least 28.8 s, about 3000 rows a day, so a long batch crosses several day
          // partitions and, with up to 9000 rows, can fill more than two blocks.
          t += kDay / 3000 + static_cast<int64_t>(rng() % 1000);
          // Column a is a sine with noise below 1; b holds a whole number from 0 to 6 for a tenth
          // of a day, about 300 rows. The two give the encoder very different data.
          const Row r{t, std::sin(t * 1e-12) * 50 + (rng() % 1000) * 1e-3,
                      static_cast<double>((t / (kDay / 10)) % 7)};
          const double v[2] = {r.a, r.b};
          ASSERT_EQ(kelva_partition_push(h.p, r.ts, v, 2), KELVA_OK) << kelva_last_error()->message;
          rows.push_back(r);
        }
        // A late batch must not pull the clock back, or later batches would drift into the past.
        clock = std::max(clock, t);
      } else if (op < 11) {
        ASSERT_EQ(kelva_partition_sync(h.p), KELVA_OK);
      } else if (op < 12) {
        ASSERT_EQ(h.close(), KELVA_OK);
        ASSERT_EQ(h.open(c), KELVA_OK);
      } else if (op < 13) {
        // The + 1 keeps the divisor above zero while the clock still stands at day 5, before any
        // batch has moved it.
        const int64_t t0 =
            rng() % 2 ? 0 : 5 * kDay + static_cast<int64_t>(rng() % (clock - 5 * kDay + 1));
        const int64_t t1 = rng() % 2 ? 0 : t0 + static_cast<int64_t>(rng() % (2 * kDay));
        ASSERT_EQ(kelva_partition_compact(h.p, t0, t1), KELVA_OK) << kelva_last_error()->message;
      } else {
        int64_t t0 = 0, t1 = 0;
        if (rng() % 3 != 0) {
          t0 = 4 * kDay + static_cast<int64_t>(rng() % (clock - 4 * kDay + 1));
          t1 = t0 + static_cast<int64_t>(rng() % kDay) * (1 + static_cast<int64_t>(rng() % 3));
        }
        EXPECT_EQ(h.count(t0, t1), exact(rows, 0, t0, t1).count) << t0 << " " << t1;
        for (int col = 0; col < 2; ++col) {
          const char* name = col == 0 ? "a" : "b";
          const Exact e = exact(rows, col, t0, t1);
          kelva_result_t r{};
          expect_within(kelva_partition_query_mean(h.p, name, t0, t1, &r), r, e.mean, e.count,
                        "mean");
          if (e.count > 0) {
            EXPECT_EQ(r.rows_scanned, e.count);
          }
          expect_within(kelva_partition_query_min(h.p, name, t0, t1, &r), r, e.min, e.count, "min");
          expect_within(kelva_partition_query_max(h.p, name, t0, t1, &r), r, e.max, e.count, "max");
        }
      }
    }
    ASSERT_EQ(h.close(), KELVA_OK);
    ASSERT_EQ(h.open(c), KELVA_OK);
    EXPECT_EQ(h.count(), rows.size());
    // Each file's own row total must match its manifest entry, and together they must equal the
    // pushed rows, so nothing was lost or doubled by rollovers, reopenings or merges.
    uint64_t listed_rows = 0;
    for (uint32_t i = 0; i < h.p->man.num_parts; ++i) {
      kelva_file_info_t info{};
      ASSERT_EQ(kelva_inspect(dir.file(h.p->man.parts[i].name).c_str(), &info), KELVA_OK);
      EXPECT_EQ(info.total_rows, h.p->man.parts[i].rows);
      listed_rows += info.total_rows;
    }
    EXPECT_EQ(listed_rows, rows.size());
  }
}

// A file that can take no more blocks is finished and the rows go on in a new file; a
// manifest that cannot be saved fails the operation that needed it, and a later save lists
// everything.
TEST(Partition, FullFilesRollOverAndFailedSavesAreReportedAndRetried) {
  TempDir dir;
  Handle h;
  ASSERT_EQ(h.open(partition_config(dir.path(), {"x"}, KELVA_PARTITION_MONTH, 0)), KELVA_OK);
  // 512 blocks of 4096 rows are 2097152 rows. The loop runs to i == full, one row more than fits,
  // and that row has to open the second file although the period is the same.
  const uint64_t full = uint64_t{KELVA_MAX_BLOCKS} * KELVA_BLOCK_ROWS;
  for (uint64_t i = 0; i <= full; ++i) ASSERT_EQ(h.push(static_cast<int64_t>(i), 1.0), KELVA_OK);
  EXPECT_EQ(listed(h.p), Names{"part_m_0_0.kelva"});
  EXPECT_EQ(h.p->man.parts[0].rows, full);
  EXPECT_EQ(h.count(), full + 1);

  // A directory in the place of the temporary file makes every save fail until it is removed.
  ASSERT_EQ(mkdir(dir.file("kelva.manifest.tmp").c_str(), 0755), 0);  // saves cannot start
  const std::string saved = read_text(dir.file("kelva.manifest"));
  EXPECT_EQ(kelva_partition_sync(h.p), KELVA_ERR_IO);
  EXPECT_NE(std::string(kelva_last_error()->message).find("kelva.manifest"), std::string::npos);
  EXPECT_EQ(read_text(dir.file("kelva.manifest")), saved);
  // Succeeds although saves still fail: the sync above had already finished the active partition,
  // so this row just starts a new file.
  EXPECT_EQ(h.push(static_cast<int64_t>(30 * kDay), 2.0), KELVA_OK);
  // This row would have to finish month 1 first, and that needs a save. It is refused and not
  // stored, so the count is full + 1 rows of month 0 plus the one of month 1.
  EXPECT_EQ(h.push(static_cast<int64_t>(60 * kDay), 2.0), KELVA_ERR_IO);  // finishing needs a save
  EXPECT_EQ(h.count(), full + 2);
  rmdir(dir.file("kelva.manifest.tmp").c_str());
  ASSERT_EQ(kelva_partition_sync(h.p), KELVA_OK);
  EXPECT_EQ(listed_on_disk(dir),
            (Names{"part_m_0_0.kelva", "part_m_0_1.kelva", "part_m_1_2.kelva"}));
  ASSERT_EQ(h.close(), KELVA_OK);
}

}  // namespace

namespace {

// Small blocks stored exactly are merged into full blocks encoded afresh; blocks of lossy
// codecs are copied as they are. Either way every answer stays within its bound of the
// values first written.
TEST(Partition, CompactionMergesOnlyExactSmallBlocksAndKeepsBoundsTrue) {
  // The value function decides the codec and so the outcome. Levels repeat in runs of 7 and are
  // stored exactly, so six blocks of 100 rows join into one of 600, well under 4096. The sine is
  // stored within the 0.1 bound, and encoding it again would add a second error to the first, so
  // its six blocks stay.
  struct Case {
    const char* what;
    double (*value)(int i);
    uint32_t blocks_after;
  } const cases[] = {
      {"levels", [](int i) { return static_cast<double>((i / 7) % 3); }, 1},
      {"smooth", [](int i) { return 20.0 + 10.0 * std::sin(i * 0.01); }, 6},
  };
  for (const Case& k : cases) {
    TempDir dir;
    const kelva_partition_config_t c =
        partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0.1);
    Handle h;
    ASSERT_EQ(h.open(c), KELVA_OK);
    std::vector<Row> rows;
    // The sync after every 100 rows ends the file, which gives six partitions of one short block
    // each.
    for (int part = 0; part < 6; ++part) {
      for (int i = 0; i < 100; ++i) {
        const int n = part * 100 + i;
        rows.push_back({kDay + n * 1000000000ll, k.value(n), 0});
        ASSERT_EQ(h.push(rows.back().ts, rows.back().a), KELVA_OK);
      }
      ASSERT_EQ(kelva_partition_sync(h.p), KELVA_OK);
    }
    ASSERT_EQ(kelva_partition_compact(h.p, 0, 0), KELVA_OK) << k.what;
    ASSERT_EQ(kelva_partition_num_parts(h.p), 1u);
    kelva_file_info_t info{};
    ASSERT_EQ(kelva_inspect(dir.file(h.p->man.parts[0].name).c_str(), &info), KELVA_OK);
    EXPECT_EQ(info.num_blocks, k.blocks_after) << k.what;
    EXPECT_EQ(info.total_rows, 600u);
    // Everything; rows 150 to 420, which start and end inside former blocks and cross three of
    // their borders; and rows 3 to 5, a small piece of a single block.
    const int64_t windows[][2] = {{0, 0},
                                  {kDay + 150000000000ll, kDay + 420000000000ll},
                                  {kDay + 3000000000ll, kDay + 5000000000ll}};
    for (const auto& w : windows) {
      const Exact e = exact(rows, 0, w[0], w[1]);
      EXPECT_EQ(h.count(w[0], w[1]), e.count);
      kelva_result_t r{};
      expect_within(kelva_partition_query_mean(h.p, "x", w[0], w[1], &r), r, e.mean, e.count,
                    k.what);
      expect_within(kelva_partition_query_min(h.p, "x", w[0], w[1], &r), r, e.min, e.count, k.what);
      expect_within(kelva_partition_query_max(h.p, "x", w[0], w[1], &r), r, e.max, e.count, k.what);
    }
    ASSERT_EQ(h.close(), KELVA_OK);
  }
}

}  // namespace

namespace {

// A compaction whose manifest save fails changes nothing that counts: the manifest in memory
// and on disk still lists the old files, which all stay; the unlisted new file goes at the
// next open.
TEST(Partition, CompactionWhoseSaveFailsKeepsTheOldPartitions) {
  TempDir dir;
  const kelva_partition_config_t c = partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0);
  Handle h;
  ASSERT_EQ(h.open(c), KELVA_OK);
  for (int d = 0; d < 3; ++d) ASSERT_EQ(h.push(d * kDay + 1, d), KELVA_OK);
  ASSERT_EQ(kelva_partition_sync(h.p), KELVA_OK);
  const Names before = listed(h.p);
  const std::string manifest_text = read_text(dir.file("kelva.manifest"));
  ASSERT_EQ(mkdir(dir.file("kelva.manifest.tmp").c_str(), 0755), 0);
  // The merged file is already written when the save fails, so the entries taken out of the
  // manifest in memory have to be put back. The next check compares their order as well as their
  // names.
  EXPECT_EQ(kelva_partition_compact(h.p, 0, 0), KELVA_ERR_IO);
  EXPECT_EQ(listed(h.p), before);
  EXPECT_EQ(read_text(dir.file("kelva.manifest")), manifest_text);
  EXPECT_EQ(h.count(), 3u);
  rmdir(dir.file("kelva.manifest.tmp").c_str());
  ASSERT_EQ(h.close(), KELVA_OK);
  EXPECT_EQ(dir.files().size(), 5u);  // the manifest, three partitions, the unlisted new file
  ASSERT_EQ(h.open(c), KELVA_OK);
  EXPECT_EQ(dir.files().size(), 4u);
  EXPECT_EQ(h.count(), 3u);
  // With saves possible again the same compaction goes through, which shows that the failed
  // attempt left the partitions usable.
  ASSERT_EQ(kelva_partition_compact(h.p, 0, 0), KELVA_OK);
  EXPECT_EQ(kelva_partition_num_parts(h.p), 1u);
  EXPECT_EQ(h.count(), 3u);
}

}  // namespace

namespace {

// One file holds at most 512 blocks: the earliest partitions whose blocks fit are merged and
// the rest stay; a second compaction passes over the full file and merges what is left.
TEST(Partition, CompactionTakesTheEarliestPartitionsThatFitOneFile) {
  TempDir dir;
  kelva_partition_config_t c = partition_config(dir.path(), {"x"}, KELVA_PARTITION_DAY, 0.1);
  c.max_part_rows = 100;
  Handle h;
  ASSERT_EQ(h.open(c), KELVA_OK);
  // 520 partitions of one 100-row block each, eight blocks more than a file can hold. At one row
  // per millisecond they span 52 s, so the row limit alone splits them, not the day.
  const int parts = KELVA_MAX_BLOCKS + 8;
  for (int i = 0; i < parts * 100; ++i) {
    ASSERT_EQ(h.push(kDay + i * 1000000ll, 20.0 + 10.0 * std::sin(i * 0.01)), KELVA_OK);
  }
  ASSERT_EQ(kelva_partition_sync(h.p), KELVA_OK);
  ASSERT_EQ(kelva_partition_num_parts(h.p), static_cast<uint32_t>(parts));
  ASSERT_EQ(kelva_partition_compact(h.p, 0, 0), KELVA_OK);
  // The 512 earliest become one file and 8 remain. The merged entry is appended, hence index 8,
  // although its rows are the oldest.
  ASSERT_EQ(kelva_partition_num_parts(h.p), 9u);
  const partition_entry& merged = h.p->man.parts[8];
  EXPECT_EQ(merged.rows, uint64_t{KELVA_MAX_BLOCKS} * 100);
  EXPECT_EQ(merged.ts_min, kDay);
  EXPECT_EQ(h.count(), static_cast<uint64_t>(parts) * 100);
  ASSERT_EQ(kelva_partition_compact(h.p, 0, 0), KELVA_OK);
  // In time order the full file comes first, and its 512 blocks leave no room for the next
  // partition. A group of one is not worth merging, so the group restarts at the 8 small files,
  // which become one of 800 rows.
  ASSERT_EQ(kelva_partition_num_parts(h.p), 2u);
  EXPECT_EQ(h.p->man.parts[0].rows, uint64_t{KELVA_MAX_BLOCKS} * 100);
  EXPECT_EQ(h.p->man.parts[1].rows, 800u);
  EXPECT_EQ(h.count(), static_cast<uint64_t>(parts) * 100);
}

}  // namespace
