// The tiered store through the public header, with store_get_state to see where rows are.
#include "adapters/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/test_file_parser.h"
#include "../../tests/test_series.h"
#include "core/format/reader_test_support.h"
#include "kelva.h"

namespace {

// Column 0 is "temp" and column 1 is "load"; value() and the row pushed by push() use the same
// order, so a change here has to be made there too.
const char* const kNames[] = {"temp", "load"};
const kelva_coltype_t kTypes[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};

// Reports success without flushing. The writes still go through pwrite, so another reader of the
// same path sees them; only the cost of the flush is dropped.
int noop_fsync(int) { return 0; }
// Disk calls without fsync, for tests that sync hundreds of times.
const cold_io kFastIo = {cold_io_posix.pwrite, noop_fsync, cold_io_posix.ftruncate};

// A pure function of the row number, so tests recompute the expected values rather than store
// them. "temp" is a sine between 19 and 21, compared within a bound; "load" cycles through 0 to 6
// (row 9 gives 2), small whole numbers that can be summed exactly.
double value(int64_t i, int c) { return c == 0 ? 20 + std::sin(0.01 * i) : double(i % 7); }

// Row i gets timestamp 1000 + i, so pushing ascending i never runs into the refusal of late rows.
// The status is returned unchecked because some tests expect a refusal.
kelva_status_t push(kelva_store_t* s, int64_t i) {
  const double row[2] = {value(i, 0), value(i, 1)};
  return kelva_store_push(s, 1000 + i, row, 2);
}

// The default window 0, 0 covers all rows. n starts with all bits set, so a query that leaves it
// unwritten cannot pass for an empty store. EXPECT is used because gtest's ASSERT macros cannot
// return from a function that has a result.
uint64_t count(kelva_store_t* s, int64_t t0 = 0, int64_t t1 = 0) {
  uint64_t n = ~uint64_t{0};
  EXPECT_EQ(kelva_store_query_count(s, t0, t1, &n), KELVA_OK);
  return n;
}

// Counts through a separate reader, which sees only the blocks listed by the footer on disk.
// Comparing this with count() tells synced rows from those only the store knows of, even while the
// store is open. A file that does not open gives all bits set, which no test expects.
uint64_t file_count(const std::string& path) {
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  EXPECT_NE(r, nullptr);
  if (r == nullptr) return ~uint64_t{0};
  uint64_t n = 0;
  EXPECT_EQ(kelva_query_count(r, 0, 0, &n), KELVA_OK);
  kelva_reader_close(r);
  return n;
}

store_state state(kelva_store_t* s) {
  store_state st{};
  EXPECT_EQ(store_get_state(s, &st), KELVA_OK);
  return st;
}

// Disk calls in the order they were made: 'w' write, 's' fsync, 't' truncate.
std::string disk_log;
// Each letter is added before the real call, so the log holds the order of the attempts, whether
// or not they succeed. The log is shared by the whole program and has to be cleared before the
// part being measured.
ssize_t logged_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  disk_log += 'w';
  return cold_io_posix.pwrite(fd, buf, count, offset);
}
int logged_fsync(int fd) {
  disk_log += 's';
  return cold_io_posix.fsync(fd);
}
int logged_ftruncate(int fd, off_t length) {
  disk_log += 't';
  return cold_io_posix.ftruncate(fd, length);
}
// The initialisers are positional: write, fsync, truncate, the same order as in kFastIo.
const cold_io kLoggedIo = {logged_pwrite, logged_fsync, logged_ftruncate};

// Gives each test a directory of its own, so cold files of different tests cannot meet. Stores are
// not tracked here: a test closes its own, which also writes the rows still in memory to the cold
// file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_store_")); }
  void TearDown() override { dir_.remove_all(); }
  // An empty cold string becomes a null path, meaning a store without a file. The bound of 0.01
  // set here is the one the banded grid test checks its values against. Calling this on a path
  // that already holds a file starts that file afresh; kelva_store_open is the way to append.
  kelva_store_t* make(uint32_t warm_blocks, const std::string& cold, const cold_io* io = nullptr) {
    kelva_store_opts_t opts{};
    opts.epsilon_b = 0.01;
    opts.warm_max_blocks = warm_blocks;
    opts.cold_path = cold.empty() ? nullptr : cold.c_str();
    return store_create_with_io(kNames, kTypes, 2, &opts, io);
  }
  kelva_test::ScratchDir dir_;
};

TEST_F(StoreTest, RefusesRowsOfTheWrongWidthAndNullArguments) {
  kelva_store_t* s = make(0, "");
  ASSERT_NE(s, nullptr);
  // Three values are provided so that the push claiming three columns stays within the array; only
  // the count is wrong for this store of two columns.
  const double row[3] = {1, 2, 3};
  EXPECT_EQ(kelva_store_push(s, 1, row, 3), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_store_push(s, 1, row, 1), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_store_push(s, 1, nullptr, 2), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_store_push(nullptr, 1, row, 2), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_store_sync(nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_store_close(nullptr), KELVA_ERR_PARAM);
  uint64_t n;
  kelva_result_t r;
  EXPECT_EQ(kelva_store_query_count(s, 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_store_query_count(nullptr, 0, 0, &n), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_store_query_mean(s, "temp", 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_store_query_max(nullptr, "temp", 0, 0, &r), KELVA_ERR_PARAM);
  // None of the refused pushes above may have left a row behind.
  EXPECT_EQ(count(s), 0u);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);

  EXPECT_EQ(kelva_store_create(kNames, kTypes, 0, nullptr), nullptr);
  EXPECT_EQ(kelva_store_create(kNames, kTypes, 65, nullptr), nullptr);
  EXPECT_EQ(kelva_store_create(nullptr, kTypes, 2, nullptr), nullptr);
  EXPECT_EQ(kelva_store_open(nullptr, nullptr), nullptr);
  EXPECT_EQ(kelva_store_open(dir_.file("missing.kelva").c_str(), nullptr), nullptr);
}

TEST_F(StoreTest, AFullHotBufferBecomesOneWarmBlockWhenTheNextRowArrives) {
  kelva_store_t* s = make(0, "");
  for (int64_t i = 0; i < 4096; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  EXPECT_EQ(state(s).warm_blocks, 0u);
  EXPECT_EQ(state(s).hot_rows, 4096u);
  // Row 4097 finds the buffer full: the 4096 rows before it become the warm block and it is then
  // buffered alone, hence one block, one hot row and a count of 4097.
  ASSERT_EQ(push(s, 4096), KELVA_OK);
  EXPECT_EQ(state(s).warm_blocks, 1u);
  EXPECT_EQ(state(s).hot_rows, 1u);
  EXPECT_EQ(count(s), 4097u);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
}

TEST_F(StoreTest, QueriesSeeBufferedRowsWithoutMakingBlocksOfThem) {
  kelva_store_t* s = make(0, "");
  for (int64_t i = 0; i < 10; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  EXPECT_EQ(count(s), 10u);
  // Both ends of a window are inclusive: 1003, 1004 and 1005 match.
  EXPECT_EQ(count(s, 1003, 1005), 3u);
  kelva_result_t r{};
  ASSERT_EQ(kelva_store_query_max(s, "load", 0, 0, &r), KELVA_OK);
  EXPECT_NEAR(r.value, 6.0, r.error_bound);
  EXPECT_EQ(state(s).warm_blocks, 0u);
  EXPECT_EQ(state(s).hot_rows, 10u);
  ASSERT_EQ(push(s, 10), KELVA_OK);  // the served block is dropped, the rows stay hot
  // The earlier queries encoded ten rows into a block. Had that block survived the push, the count
  // would be stale at 10 or, with the hot rows added, too high.
  EXPECT_EQ(count(s), 11u);
  ASSERT_EQ(kelva_store_sync(s), KELVA_OK);
  ASSERT_EQ(kelva_store_sync(s), KELVA_OK);  // a second sync has nothing left to do
  // Still one block after two syncs: a sync with an empty hot buffer must not add an empty block.
  EXPECT_EQ(state(s).warm_blocks, 1u);
  EXPECT_EQ(state(s).hot_rows, 0u);
  EXPECT_EQ(count(s), 11u);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
}

TEST_F(StoreTest, AStoreWithoutOptionsHasNoBoundAndNoFile) {
  kelva_store_t* s = kelva_store_create(kNames, kTypes, 2, nullptr);
  ASSERT_NE(s, nullptr);
  // 5000 rows make one warm block of 4096 and leave 904 hot, so the mean below has to combine
  // both.
  for (int64_t i = 0; i < 5000; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  kelva_result_t r{};
  ASSERT_EQ(kelva_store_query_mean(s, "load", 0, 0, &r), KELVA_OK);
  double sum = 0;
  for (int64_t i = 0; i < 5000; ++i) sum += value(i, 1);
  // The sum is exact, 714 full cycles of 21 plus 0 and 1, or 14995. The extra 1e-12 leaves room
  // for rounding in the division should the reported bound be zero.
  EXPECT_NEAR(r.value, sum / 5000, r.error_bound + 1e-12);
  EXPECT_EQ(r.rows_scanned, 5000u);
  EXPECT_EQ(state(s).cold_blocks, 0u);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
}

TEST_F(StoreTest, AnUnknownColumnLeavesTheResultUntouched) {
  kelva_store_t* s = make(0, "");
  ASSERT_EQ(push(s, 1), KELVA_OK);
  // Recognisable values: a failed lookup that cleared or partly filled the result would change the
  // 42 or the 7.
  kelva_result_t r{42.0, 1.0, 7, 3.0, 4.0};
  EXPECT_EQ(kelva_store_query_mean(s, "nope", 0, 0, &r), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(kelva_store_query_min(s, "nope", 0, 0, &r), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(r.value, 42.0);
  EXPECT_EQ(r.rows_scanned, 7u);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
}

TEST_F(StoreTest, EvictedBlocksAreServedAndEveryRowReachesTheColdFile) {
  const std::string path = dir_.file("cold.kelva");
  kelva_store_t* s = make(1, path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(file_count(path), 0u);  // a complete, empty file from the start
  // 12388 rows: blocks are made when rows 4097, 8193 and 12289 arrive, and 100 rows stay hot. The
  // warm tier may keep one block, so the two older ones go to the file.
  const int64_t n = 3 * 4096 + 100;
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  // Two blocks left the warm tier for the file; none is synced yet, all are counted.
  EXPECT_EQ(state(s).cold_blocks, 2u);
  EXPECT_EQ(state(s).cold_synced, 0u);
  EXPECT_EQ(count(s), uint64_t(n));
  // The evicted blocks are in the file but its footer does not list them yet, so a reader finds
  // nothing while the store counts every row.
  EXPECT_EQ(file_count(path), 0u);
  ASSERT_EQ(kelva_store_sync(s), KELVA_OK);
  // The two evicted blocks, the warm one and the block made from the 100 hot rows.
  EXPECT_EQ(state(s).cold_synced, 4u);
  EXPECT_EQ(file_count(path), uint64_t(n));
  EXPECT_EQ(count(s), uint64_t(n));  // the warm block now in the file is counted once
  for (int64_t i = n; i < n + 5000; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  EXPECT_EQ(count(s), uint64_t(n + 5000));
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  EXPECT_EQ(file_count(path), uint64_t(n + 5000));

  // Appending to the finished file, and queries equal to the reader's.
  s = kelva_store_open(path.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(count(s), uint64_t(n + 5000));
  // Numbering goes on where the file ends, since a row older than its last block would be refused.
  for (int64_t i = n + 5000; i < n + 6000; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  EXPECT_EQ(file_count(path), uint64_t(n + 6000));
}

TEST_F(StoreTest, AStoreThatDidNotCloseKeepsItsUnsyncedBlocksWhenOpenedAgain) {
  // The file as a killed process leaves it: one sync, then blocks written after it that no
  // footer lists. Opening it again serves them and lists them in the file, and new blocks go
  // after them, not over them.
  const std::string path = dir_.file("live.kelva");
  const std::string crashed = dir_.file("crashed.kelva");
  kelva_store_t* s = make(1, path, &kFastIo);
  ASSERT_NE(s, nullptr);
  int64_t i = 0;
  for (; i < 2 * 4096 + 10; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  ASSERT_EQ(kelva_store_sync(s), KELVA_OK);
  for (; i < 7 * 4096 + 10; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  const store_state at_crash = state(s);
  // Without blocks beyond the footer the copy would have nothing to recover and the test would
  // prove nothing.
  ASSERT_GT(at_crash.cold_blocks, at_crash.cold_synced);
  // The copy has to be taken before the close, which would write the remaining rows and list every
  // block. Rows in the last warm block and in the hot buffer are not in the copy, as they would be
  // lost with the process.
  std::filesystem::copy_file(path, crashed);
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  // The footer lists the rows of the sync; every block after it is a full one.
  const uint64_t synced = 2 * 4096 + 10;
  // The sync covers 8202 rows. Three full blocks were evicted after it, so 8202 + 12288 = 20490
  // rows are expected back. Widening before the multiplication keeps the product in 64 bits.
  const uint64_t on_disk = synced + uint64_t{at_crash.cold_blocks - at_crash.cold_synced} * 4096;
  EXPECT_EQ(file_count(crashed), synced);

  s = kelva_store_open(crashed.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(count(s), on_disk);
  EXPECT_EQ(state(s).cold_blocks, at_crash.cold_blocks);
  EXPECT_EQ(state(s).cold_synced, at_crash.cold_blocks);  // listed on disk by the open
  EXPECT_EQ(file_count(crashed), on_disk);
  // Rows are numbered from 0 without gaps, so the number of recovered rows is also the number of
  // the next row to push.
  const int64_t resume = static_cast<int64_t>(on_disk);
  for (i = resume; i < resume + 2 * 4096; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);

  // Every row, the recovered ones and the new ones, read back as written.
  kelva_reader_t* r = kelva_reader_open(crashed.c_str());
  ASSERT_NE(r, nullptr);
  const uint64_t total = on_disk + 2 * 4096;
  std::vector<double> values(total);
  std::vector<int64_t> ts(total);
  uint32_t rows = 0;
  uint32_t cols = 0;
  const char* const load[] = {"load"};
  ASSERT_EQ(kelva_query_scan(r, load, 1, 0, 0, values.data(), ts.data(),
                             static_cast<uint32_t>(total), &rows, &cols),
            KELVA_OK);
  kelva_reader_close(r);
  ASSERT_EQ(rows, total);
  for (uint64_t k = 0; k < total; ++k) {
    // Position k must hold row k, so a lost, repeated, overwritten or misplaced block shows up at
    // the first row it affects.
    ASSERT_EQ(ts[k], 1000 + static_cast<int64_t>(k)) << k;
    ASSERT_EQ(values[k], value(static_cast<int64_t>(k), 1)) << k;
  }
}

TEST_F(StoreTest, SyncWritesThenFlushesToDiskBeforeAndAfterTheCut) {
  const std::string path = dir_.file("durable.kelva");
  kelva_store_t* s = make(0, path, &kLoggedIo);
  ASSERT_NE(s, nullptr);
  for (int64_t i = 0; i < 100; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  // Drops the calls made while creating the file, leaving only those of the sync.
  disk_log.clear();
  ASSERT_EQ(kelva_store_sync(s), KELVA_OK);
  // The header's version raised for the block's version-4 timestamp runs, the block, the
  // footer, fsync, the cut that makes the footer the file's, fsync.
  EXPECT_EQ(disk_log, "wwwsts");
  // The first fsync has to precede the cut, because the cut puts the new footer in force and what
  // it lists must already be on disk; the second makes the cut itself last.
  disk_log.clear();
  ASSERT_EQ(kelva_store_sync(s), KELVA_OK);
  EXPECT_EQ(disk_log, "");  // nothing new: no disk call at all
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  EXPECT_EQ(disk_log, "wsts");  // the compact footer after the last block, then the cut
  EXPECT_EQ(file_count(path), 100u);
}

// Blocks whose grid payloads have banded frames raise the cold file's header to version 7
// before they are written; the file reads back within the bound.
TEST_F(StoreTest, BandedGridBlocksRaiseTheColdFileToVersion7) {
  const std::string path = dir_.file("coded.kelva");
  kelva_store_t* s = make(0, path);
  ASSERT_NE(s, nullptr);
  for (int64_t i = 0; i < 9000; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  const kelva_test::Bytes bytes = kelva_test::read_whole_file(path);
  ASSERT_GT(bytes.size(), 8u);
  // Byte 6 of the header holds the format version.
  EXPECT_EQ(bytes[6], 7);
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr);
  const char* name = kNames[0];
  std::vector<double> values(9000);
  std::vector<int64_t> ts(9000);
  uint32_t rows = 0, cols = 0;
  ASSERT_EQ(kelva_query_scan(r, &name, 1, 0, 0, values.data(), ts.data(), 9000, &rows, &cols),
            KELVA_OK);
  ASSERT_EQ(rows, 9000u);
  for (int64_t i = 0; i < 9000; ++i) ASSERT_LE(std::fabs(values[i] - value(i, 0)), 0.01) << i;
  kelva_reader_close(r);
}

TEST_F(StoreTest, AColdPathThroughALinkKeepsTheLink) {
  const std::string target = dir_.file("target.kelva"), link = dir_.file("link.kelva");
  kelva_store_t* s = make(1, target);
  // The target has to exist as a finished file before the link to it is replaced through. It holds
  // no rows, so the final 14000 are exactly the 9000 and 5000 pushed through the link.
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  s = make(1, link);  // replaces the target, not the link
  ASSERT_NE(s, nullptr);
  for (int64_t i = 0; i < 9000; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  s = kelva_store_open(link.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  for (int64_t i = 9000; i < 14000; ++i) ASSERT_EQ(push(s, i), KELVA_OK);  // grows the target
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  char buf[512];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink fails on a regular file, so this also catches a link that was replaced by one. It
  // writes no terminating zero, which is why the string below is built from n.
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), target);
  EXPECT_EQ(file_count(target), 14000u);
  EXPECT_EQ(make(1, dir_.path()), nullptr);  // a directory is no cold file
}

TEST_F(StoreTest, AVersion3FileTakesNewBlocksAndKeepsItsOwn) {
  const std::string golden =
      std::string(KELVA_SOURCE_DIR) + "/tests/data/v3_written_before_v4.kelva";
  // The test grows the file, so it works on a copy and leaves the stored sample as it is.
  const std::string path = dir_.file("v3.kelva");
  {
    std::FILE* in = std::fopen(golden.c_str(), "rb");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(in != nullptr && out != nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) ASSERT_EQ(std::fwrite(buf, 1, n, out), n);
    std::fclose(in);
    std::fclose(out);
  }
  kelva_file_info_t info;
  ASSERT_EQ(kelva_inspect(path.c_str(), &info), KELVA_OK);
  const uint64_t before = info.total_rows;
  // Values and timestamps are read before the append, to be compared with what the grown file
  // returns.
  std::vector<double> old_values(before);
  std::vector<int64_t> old_ts(before);
  const char* first = info.col_names[0];
  uint32_t got = 0, cols = 0;
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(kelva_query_scan(r, &first, 1, 0, 0, old_values.data(), old_ts.data(),
                             static_cast<uint32_t>(before), &got, &cols),
            KELVA_OK);
  kelva_reader_close(r);

  kelva_store_t* s = kelva_store_open(path.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  std::vector<double> row(info.num_cols, 1.5);
  for (int64_t i = 1; i <= 5000; ++i) {  // evenly spaced: timestamp runs, a version-4 form
    // Starting 1000 after the file's newest timestamp keeps every new row behind the existing
    // blocks.
    ASSERT_EQ(kelva_store_push(s, info.ts_max + 1000 * i, row.data(), row.size()), KELVA_OK);
  }
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  EXPECT_EQ(file_count(path), before + 5000);
  ASSERT_EQ(kelva_inspect(path.c_str(), &info), KELVA_OK);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char header[8];
  ASSERT_EQ(std::fread(header, 1, 8, f), 8u);
  std::fclose(f);
  EXPECT_EQ(header[6], 4);
  r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr);
  std::vector<double> values(before);
  std::vector<int64_t> ts(before);
  // The window ends at the last old timestamp and new rows begin 1000 later, so exactly the old
  // rows fit the buffers.
  ASSERT_EQ(kelva_query_scan(r, &first, 1, 0, old_ts[before - 1], values.data(), ts.data(),
                             static_cast<uint32_t>(before), &got, &cols),
            KELVA_OK);
  kelva_reader_close(r);
  ASSERT_EQ(got, before);
  EXPECT_EQ(ts, old_ts);
  // Exact equality, not a bound: the old blocks must come through the append without being encoded
  // again.
  EXPECT_EQ(values, old_values);
}

TEST_F(StoreTest, FilesBeforeVersion3GrowInTheirOwnVersion) {
  for (const uint8_t version : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE("version " + std::to_string(version));
    const kelva_test::Bytes v3 = kelva_test::build_file(kelva_test::simple_spec(2, 100));
    const kelva_test::TempFile file(kelva_test::downgrade(v3, version));
    kelva_store_t* s = kelva_store_open(file.path(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(count(s), 200u);
    const double one = 1.5;
    for (int64_t i = 1; i <= 5000; ++i) {  // evenly spaced: version 4 would store runs
      ASSERT_EQ(kelva_store_push(s, 100000 + 10 * i, &one, 1), KELVA_OK);
    }
    ASSERT_EQ(kelva_store_close(s), KELVA_OK);
    const kelva_test::Bytes grown = kelva_test::read_whole_file(file.path());
    ASSERT_GT(grown.size(), 8u);
    // The header is raised only from version 3 on, so here it must keep the version the file came
    // with.
    EXPECT_EQ(grown[6], version);
    EXPECT_EQ(file_count(file.path()), 5200u);
    kelva_reader_t* r = kelva_reader_open(file.path());
    ASSERT_NE(r, nullptr);
    kelva_result_t mean{};
    // The window opens at the first pushed timestamp, 100000 + 10, which leaves out the 200 rows
    // the file started with and tests the new blocks alone.
    ASSERT_EQ(kelva_query_mean(r, "c0", 100010, 0, &mean), KELVA_OK);
    EXPECT_EQ(mean.rows_scanned, 5000u);
    EXPECT_NEAR(mean.value, 1.5, mean.error_bound);
    kelva_reader_close(r);
  }
}

TEST_F(StoreTest, AnOpenedFileAnswersAsTheReaderDoes) {
  const std::string path = dir_.file("written.kelva");
  kelva_opts_t wopts{};
  wopts.epsilon = 0.05;
  kelva_writer_t* w = kelva_writer_open(path.c_str(), kNames, kTypes, 2, &wopts);
  ASSERT_NE(w, nullptr);
  for (int64_t i = 0; i < 9000; ++i) {
    const double row[2] = {value(i, 0), value(i, 1)};
    ASSERT_EQ(kelva_writer_add_row(w, 1000 + i, row, 2), KELVA_OK);
  }
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr);
  kelva_store_opts_t opts{};
  opts.epsilon_b = 7.0;               // not used for an opened file
  opts.cold_path = "/nonexistent/x";  // not used either
  kelva_store_t* s = kelva_store_open(path.c_str(), &opts);
  ASSERT_NE(s, nullptr);
  // A zero end leaves that side open. Timestamps run from 1000 to 9999, so the last window covers
  // 6001 rows and cuts the data at both ends.
  const int64_t windows[][2] = {{0, 0}, {1500, 0}, {0, 5000}, {2000, 8000}};
  for (const auto& w2 : windows) {
    kelva_result_t a{}, b{};
    ASSERT_EQ(kelva_query_mean(r, "temp", w2[0], w2[1], &a), KELVA_OK);
    ASSERT_EQ(kelva_store_query_mean(s, "temp", w2[0], w2[1], &b), KELVA_OK);
    // Compared without tolerance: store and reader must reach the same bits from the same file.
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.error_bound, b.error_bound);
    EXPECT_EQ(a.rows_scanned, b.rows_scanned);
  }
  kelva_reader_close(r);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
}

TEST_F(StoreTest, RowsOutOfOrderAreSortedUntilTheyWouldPrecedeABlock) {
  kelva_store_t* s = make(0, "");
  const double row[2] = {1, 2};
  // Descending within the hot buffer: accepted, and windows count right.
  for (int64_t t = 100; t > 0; --t) ASSERT_EQ(kelva_store_push(s, t * 10, row, 2), KELVA_OK);
  // Of the timestamps 10, 20 and so on up to 1000, fifty are at most 500. They were pushed newest
  // first, so the window is right only if the rows were sorted before being encoded.
  EXPECT_EQ(count(s, 10, 500), 50u);
  ASSERT_EQ(kelva_store_sync(s), KELVA_OK);
  EXPECT_EQ(count(s, 10, 500), 50u);
  EXPECT_EQ(kelva_store_push(s, 999, row, 2), KELVA_ERR_PARAM);  // older than the block
  EXPECT_EQ(kelva_store_push(s, 1000, row, 2), KELVA_OK);        // equal is fine

  // A batch is checked whole: one late row refuses all of it.
  const int64_t ts[3] = {2000, 3000, 5};
  const double values[6] = {1, 2, 3, 4, 5, 6};
  // 99 shows that a refused batch still sets the number of stored rows, to 0.
  size_t stored = 99;
  EXPECT_EQ(kelva_store_push_rows(s, ts, values, 3, 2, &stored), KELVA_ERR_PARAM);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(kelva_store_push_rows(s, ts, values, 3, 3, &stored), KELVA_ERR_PARAM);
  // The same arrays without the late third row: 2000 and 3000 are both newer than the block's
  // 1000.
  EXPECT_EQ(kelva_store_push_rows(s, ts, values, 2, 2, &stored), KELVA_OK);
  EXPECT_EQ(stored, 2u);
  // 100 rows from the loop, the one at 1000 and the two of the batch.
  EXPECT_EQ(count(s), 103u);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
}

TEST_F(StoreTest, ABatchThatFlushesChecksLaterRowsAgainstTheFlushedBlock) {
  kelva_store_t* s = make(0, "");
  std::vector<int64_t> ts(4097);
  std::vector<double> values(2 * ts.size(), 1.0);
  for (size_t i = 0; i < 4096; ++i) ts[i] = 10000 + int64_t(i);
  // The check has to foresee the flush in the middle of the batch: by the time this row is stored,
  // the newest timestamp in a block is 14095. Comparing it only with the blocks present at the
  // call would let it through.
  ts[4096] = 5;  // fine while buffered alone, but the first 4096 become a block before it
  EXPECT_EQ(kelva_store_push_rows(s, ts.data(), values.data(), ts.size(), 2, nullptr),
            KELVA_ERR_PARAM);
  // Zero, not 4096: the batch was refused before its first row was stored.
  EXPECT_EQ(count(s), 0u);
  ts[4096] = 20000;
  EXPECT_EQ(kelva_store_push_rows(s, ts.data(), values.data(), ts.size(), 2, nullptr), KELVA_OK);
  EXPECT_EQ(count(s), 4097u);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
}

TEST_F(StoreTest, AFullColdFileRefusesNewBlocksButKeepsEveryRow) {
  const std::string path = dir_.file("full.kelva");
  kelva_store_t* s = make(4, path, &kFastIo);
  ASSERT_NE(s, nullptr);
  for (int64_t i = 0; i < 512; ++i) {
    ASSERT_EQ(push(s, i), KELVA_OK) << i;
    ASSERT_EQ(kelva_store_sync(s), KELVA_OK);  // one block a row
  }
  EXPECT_EQ(push(s, 512), KELVA_ERR_FULL);
  // Newer than the last row at 1511, so the refusal is for lack of room and not for order.
  const int64_t ts[1] = {2000};
  const double row[2] = {1, 1};
  EXPECT_EQ(kelva_store_push_rows(s, ts, row, 1, 2, nullptr), KELVA_ERR_FULL);
  EXPECT_EQ(count(s), 512u);
  // Refused pushes leave the store usable, and what it had accepted can still be synced and
  // closed.
  EXPECT_EQ(kelva_store_sync(s), KELVA_OK);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
  EXPECT_EQ(file_count(path), 512u);

  // The last block may fill up to 4096 rows, but no block may follow it.
  s = make(0, path, &kFastIo);
  // 511 blocks of one row each leave room for exactly one more.
  for (int64_t i = 0; i < 511; ++i) {
    ASSERT_EQ(push(s, i), KELVA_OK);
    ASSERT_EQ(kelva_store_sync(s), KELVA_OK);
  }
  for (int64_t i = 511; i < 511 + 4096; ++i) ASSERT_EQ(push(s, i), KELVA_OK);
  // The buffered 4096 rows already claim block 512, so this row would need block 513. The close
  // then writes the full buffer, giving 4607 rows in the file.
  EXPECT_EQ(push(s, 511 + 4096), KELVA_ERR_FULL);
  EXPECT_EQ(kelva_store_close(s), KELVA_OK);
  EXPECT_EQ(file_count(path), 511u + 4096u);
}

}  // namespace
