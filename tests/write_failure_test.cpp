// Writes that fail part way, through the public header: a disk that fills at byte N (a
// file size limit in a child process), a process killed mid-write, a damaged finished file.
// Whatever happens, the path holds its old file or the complete new one, the writer never
// reports success for rows it did not store, and kelva_repair keeps every intact block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/format/layout.h"
#include "kelva.h"
#include "test_file_parser.h"
#include "test_series.h"

namespace {

constexpr size_t kRows = 5 * 4096 + 100;  // five full blocks and a short last one

double ramp(size_t i) { return 0.25 * static_cast<double>(i); }
double steps(size_t i) { return static_cast<double>((i / 500) % 7); }
int64_t ts_of(size_t i) { return 1'000'000 + static_cast<int64_t>(i) * 10; }

// What the child process saw.
struct Outcome {
  int64_t first_failed_row = -1;
  int32_t row_status = KELVA_OK;
  int32_t close_status = KELVA_OK;
};

// Writes rows [0, rows) to path; with stop_after_blocks set, tells the parent through
// `ready` after that many blocks and 100 rows more, then waits to be killed.
Outcome write_rows(const std::string& path, size_t rows, int ready = -1, size_t stop_rows = 0) {
  Outcome out;
  const char* names[] = {"ramp", "steps"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
  kelva_writer_t* w = kelva_writer_open(path.c_str(), names, types, 2, nullptr);
  if (w == nullptr) {
    out.close_status = kelva_last_error()->status;
    return out;
  }
  for (size_t i = 0; i < rows; ++i) {
    if (ready >= 0 && i == stop_rows) {
      const char byte = 1;
      if (write(ready, &byte, 1) != 1) _exit(3);
      for (;;) pause();
    }
    const double row[2] = {ramp(i), steps(i)};
    const kelva_status_t s = kelva_writer_add_row(w, ts_of(i), row, 2);
    if (s != KELVA_OK && out.first_failed_row < 0) {
      out.first_failed_row = static_cast<int64_t>(i);
      out.row_status = s;
    }
  }
  out.close_status = kelva_writer_close(w);
  return out;
}

// Runs write_rows in a child whose files may not grow past limit bytes.
Outcome write_with_size_limit(const std::string& path, uint64_t limit) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    const Outcome out = write_rows(path, kRows);
    const bool sent = write(fds[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    _exit(sent ? 0 : 4);
  }
  close(fds[1]);
  Outcome out;
  const ssize_t got = read(fds[0], &out, sizeof out);
  close(fds[0]);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof out));
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  return out;
}

class WriteFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.make("kelva_failure_"));
    path_ = dir_.file("data.kelva");
    // The old file at the path: 3000 rows of 7.0.
    const char* names[] = {"old"};
    const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
    kelva_writer_t* w = kelva_writer_open(path_.c_str(), names, types, 1, nullptr);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 3000; ++i) {
      const double v = 7.0;
      ASSERT_EQ(kelva_writer_add_row(w, i, &v, 1), KELVA_OK);
    }
    ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
    old_bytes_ = kelva_test::read_whole_file(path_);
  }
  void TearDown() override { dir_.remove_all(); }

  // The temporary files a failed writer left beside the path.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    for (const std::string& name : dir_.entries()) {
      if (name.rfind("data.kelva.tmp-", 0) == 0) found.push_back(dir_.path() + "/" + name);
    }
    return found;
  }

  // A repaired file must hold exactly the first `rows` rows written, readable and verified.
  void expect_holds_first_rows(const std::string& p, uint64_t rows) {
    uint32_t checked = 0;
    uint32_t corrupt = 1;
    ASSERT_EQ(kelva_verify(p.c_str(), &checked, &corrupt), KELVA_OK);
    EXPECT_EQ(corrupt, 0u);
    kelva_reader_t* r = kelva_reader_open(p.c_str());
    ASSERT_NE(r, nullptr) << kelva_last_error()->message;
    uint64_t count = 0;
    ASSERT_EQ(kelva_query_count(r, 0, 0, &count), KELVA_OK);
    EXPECT_EQ(count, rows);
    if (rows > 0) {
      kelva_result_t res{};
      ASSERT_EQ(kelva_query_sum(r, "ramp", 0, 0, &res), KELVA_OK);
      const double want = 0.25 * static_cast<double>(rows) * static_cast<double>(rows - 1) / 2;
      EXPECT_LE(std::fabs(res.value - want), res.error_bound + 1e-9 * want);
      ASSERT_EQ(kelva_query_max(r, "steps", 0, 0, &res), KELVA_OK);
      EXPECT_EQ(res.value, rows > 3000 ? 6.0 : std::floor((rows - 1) / 500.0));
      double row[2];
      ASSERT_EQ(kelva_query_value_at(r, nullptr, 0, ts_of(rows - 1), row, nullptr, nullptr),
                KELVA_OK);
      EXPECT_NEAR(row[0], ramp(rows - 1), 1e-6);
    }
    EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
  }

  kelva_test::ScratchDir dir_;
  std::string path_;
  std::vector<uint8_t> old_bytes_;
};

// The disk fills at byte N, for N in the header, inside and between blocks, inside the
// footer and just short of the end: the path keeps the old file, the failure is reported as
// an I/O error by the call that hit it and by close, and the temporary file repairs to every
// block that reached it whole.
TEST_F(WriteFailureTest, FullDiskLeavesTheOldFileAndRepairableBlocks) {
  // The complete file, written without a limit elsewhere, gives the block boundaries.
  const std::string reference = dir_.file("reference.kelva");
  ASSERT_EQ(write_rows(reference, kRows).close_status, KELVA_OK);
  kelva_test::ParsedFile f;
  std::string error;
  const std::vector<uint8_t> full = kelva_test::read_whole_file(reference);
  ASSERT_TRUE(kelva_test::parse_kelva_file(full, &f, &error)) << error;
  ASSERT_EQ(f.blocks.size(), 6u);
  const uint64_t size = full.size();
  const auto block_end = [&](size_t b) {
    return f.blocks[b].index.offset + f.blocks[b].index.size;
  };
  const uint64_t footer = block_end(5);

  const uint64_t limits[] = {0,
                             f.header_size - 1,
                             f.header_size + 10,
                             block_end(0) - 1,
                             block_end(0),
                             block_end(2) + 1,
                             block_end(4),
                             footer - 1,
                             footer,
                             footer + 40,
                             size - 1,
                             size};
  for (const uint64_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const Outcome out = write_with_size_limit(path_, limit);
    if (limit >= size) {
      EXPECT_EQ(out.first_failed_row, -1);
      EXPECT_EQ(out.close_status, KELVA_OK);
      EXPECT_EQ(kelva_test::read_whole_file(path_), full);
      EXPECT_TRUE(temp_files().empty());
      continue;
    }
    EXPECT_EQ(out.close_status, KELVA_ERR_IO);
    if (out.first_failed_row >= 0) {
      EXPECT_EQ(out.row_status, KELVA_ERR_IO);
    }
    EXPECT_EQ(kelva_test::read_whole_file(path_), old_bytes_);
    const std::vector<std::string> temps = temp_files();
    ASSERT_EQ(temps.size(), 1u);
    // Every block whose bytes all reached the disk comes back.
    uint32_t want_blocks = 0;
    uint64_t want_rows = 0;
    for (size_t b = 0; b < f.blocks.size() && block_end(b) <= limit; ++b) {
      ++want_blocks;
      want_rows += f.blocks[b].num_rows;
    }
    const std::string repaired = dir_.file("repaired.kelva");
    uint32_t blocks = 99;
    uint64_t rows = 99;
    if (limit < f.header_size) {
      EXPECT_EQ(kelva_repair(temps[0].c_str(), repaired.c_str(), &blocks, &rows), KELVA_ERR_FORMAT);
    } else {
      ASSERT_EQ(kelva_repair(temps[0].c_str(), repaired.c_str(), &blocks, &rows), KELVA_OK)
          << kelva_last_error()->message;
      EXPECT_EQ(blocks, want_blocks);
      EXPECT_EQ(rows, want_rows);
      expect_holds_first_rows(repaired, rows);
    }
    std::remove(temps[0].c_str());
  }
}

// A process killed after 20 blocks: the path keeps the old file, and the temporary file
// gives back all 20 blocks.
TEST_F(WriteFailureTest, KilledWriterLeavesTheOldFileAndItsBlocks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const size_t stop = 20 * 4096 + 100;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    write_rows(path_, stop + 1000, fds[1], stop);
    _exit(5);
  }
  close(fds[1]);
  char byte = 0;
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  close(fds[0]);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  ASSERT_TRUE(WIFSIGNALED(wstatus));

  EXPECT_EQ(kelva_test::read_whole_file(path_), old_bytes_);
  const std::vector<std::string> temps = temp_files();
  ASSERT_EQ(temps.size(), 1u);
  // The unfinished file is not a data file a reader accepts, and says what to do.
  EXPECT_EQ(kelva_reader_open(temps[0].c_str()), nullptr);
  EXPECT_NE(std::string(kelva_last_error()->message).find("kelva_repair"), std::string::npos)
      << kelva_last_error()->message;
  const std::string repaired = dir_.file("repaired.kelva");
  uint32_t blocks = 0;
  uint64_t rows = 0;
  ASSERT_EQ(kelva_repair(temps[0].c_str(), repaired.c_str(), &blocks, &rows), KELVA_OK);
  EXPECT_EQ(blocks, 20u);
  EXPECT_EQ(rows, 20u * 4096);
  expect_holds_first_rows(repaired, rows);
}

// A finished file with a damaged block (found through its footer), with a damaged footer
// (found by walking the records), repaired in place; and what repair refuses.
TEST_F(WriteFailureTest, RepairKeepsEveryIntactBlockOfADamagedFile) {
  const std::string good = dir_.file("good.kelva");
  ASSERT_EQ(write_rows(good, kRows).close_status, KELVA_OK);
  const std::vector<uint8_t> bytes = kelva_test::read_whole_file(good);
  kelva_test::ParsedFile f;
  std::string error;
  ASSERT_TRUE(kelva_test::parse_kelva_file(bytes, &f, &error)) << error;
  const auto write_bytes = [&](const std::string& p, const std::vector<uint8_t>& b) {
    FILE* out = std::fopen(p.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), out), b.size());
    std::fclose(out);
  };
  const uint64_t footer = f.blocks.back().index.offset + f.blocks.back().index.size;
  struct Case {
    const char* what;
    uint64_t flip;  // offset of the byte flipped
    uint32_t blocks;
    uint64_t rows;
  } cases[] = {
      {"intact file", 0, 6, kRows},
      {"damaged block 2", f.blocks[2].index.offset + 100, 5, kRows - 4096},
      {"damaged footer offset", bytes.size() - 3, 6, kRows},
      {"damaged first index entry", footer + 9, 6, kRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = bytes;
    if (c.flip != 0) damaged[c.flip] ^= 0x5A;
    const std::string p = dir_.file("damaged.kelva");
    write_bytes(p, damaged);
    uint32_t blocks = 0;
    uint64_t rows = 0;
    ASSERT_EQ(kelva_repair(p.c_str(), p.c_str(), &blocks, &rows), KELVA_OK)
        << kelva_last_error()->message;
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(rows, c.rows);
    uint32_t checked = 0;
    uint32_t corrupt = 1;
    ASSERT_EQ(kelva_verify(p.c_str(), &checked, &corrupt), KELVA_OK);
    EXPECT_EQ(checked, c.blocks);
    EXPECT_EQ(corrupt, 0u);
    if (c.flip == 0) {
      EXPECT_EQ(kelva_test::read_whole_file(p), bytes);  // an intact file comes back as it was
    }
  }

  // Footer statistics a reader refuses (a minimum above the maximum) give way to those of
  // the block's own values: the repaired file opens.
  {
    std::vector<uint8_t> damaged = bytes;
    const size_t num_cols = f.blocks[1].stats.size();
    const uint64_t min_at = f.footer_offset +
                            kelva::footer_block_size(static_cast<uint32_t>(num_cols)) +
                            kelva::kBlockIndexEntrySize;
    kelva::store_f64_le(damaged.data() + min_at, f.blocks[1].stats[0].max + 1);
    const std::string p = dir_.file("inverted.kelva");
    write_bytes(p, damaged);
    uint32_t blocks = 0;
    ASSERT_EQ(kelva_repair(p.c_str(), p.c_str(), &blocks, nullptr), KELVA_OK);
    EXPECT_EQ(blocks, 6u);
    kelva_reader_t* reader = kelva_reader_open(p.c_str());
    ASSERT_NE(reader, nullptr) << kelva_last_error()->message;
    kelva_result_t result;
    ASSERT_EQ(kelva_query_min(reader, f.cols[0].name.c_str(), 0, 0, &result), KELVA_OK);
    EXPECT_EQ(kelva_reader_close(reader), KELVA_OK);
  }

  const std::string text = dir_.file("notes.txt");
  write_bytes(text, std::vector<uint8_t>(100, 'x'));
  const std::string out = dir_.file("out.kelva");
  EXPECT_EQ(kelva_repair(text.c_str(), out.c_str(), nullptr, nullptr), KELVA_ERR_FORMAT);
  EXPECT_NE(std::string(kelva_last_error()->message).find("cannot be repaired"), std::string::npos);
  const std::string missing = dir_.path() + "/missing.kelva";
  EXPECT_EQ(kelva_repair(missing.c_str(), out.c_str(), nullptr, nullptr), KELVA_ERR_IO);
  EXPECT_NE(std::string(kelva_last_error()->message).find("No such file or directory"),
            std::string::npos);
  EXPECT_EQ(kelva_repair(nullptr, out.c_str(), nullptr, nullptr), KELVA_ERR_PARAM);
  EXPECT_FALSE(kelva_test::read_whole_file(out).size() > 0);
}

}  // namespace
