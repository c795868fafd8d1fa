// What the writer promises through the public header: a path holds its previous file or
// the complete new one, rows come in time order, a full file refuses rows instead of
// losing them, and batches are all or nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kelva.h"
#include "test_series.h"

namespace {

std::string last_message() { return kelva_last_error()->message; }

class WriterTrustTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_trust_")); }
  void TearDown() override { dir_.remove_all(); }

  kelva_writer_t* open(const std::string& p, size_t num_cols = 1) {
    static const char* const names[] = {"a", "b", "c"};
    const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
    return kelva_writer_open(p.c_str(), names, types, num_cols, nullptr);
  }
  // A one-column file of `rows` rows, value = base + row, timestamps 1000 + row.
  void write_file(const std::string& p, size_t rows, double base) {
    kelva_writer_t* w = open(p);
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < rows; ++i) {
      const double v = base + static_cast<double>(i);
      ASSERT_EQ(kelva_writer_add_row(w, 1000 + static_cast<int64_t>(i), &v, 1), KELVA_OK);
    }
    ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
  }
  static double mean_of(kelva_reader_t* r) {
    kelva_result_t res{};
    EXPECT_EQ(kelva_query_mean(r, "a", 0, 0, &res), KELVA_OK);
    return res.value;
  }

  kelva_test::ScratchDir dir_;
};

// Rewriting a file that a reader has mapped: the reader keeps answering from the old file,
// and until the new writer closes, the path still holds the old one.
TEST_F(WriterTrustTest, RewriteLeavesOpenReadersTheirFile) {
  const std::string p = dir_.file("data.kelva");
  write_file(p, 10000, 0.0);  // mean 4999.5
  kelva_reader_t* old_reader = kelva_reader_open(p.c_str());
  ASSERT_NE(old_reader, nullptr);

  kelva_writer_t* w = open(p);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 9000; ++i) {
    const double v = 1e6;
    ASSERT_EQ(kelva_writer_add_row(w, i, &v, 1), KELVA_OK);
  }
  EXPECT_DOUBLE_EQ(mean_of(old_reader), 4999.5);
  kelva_file_info_t info{};
  ASSERT_EQ(kelva_inspect(p.c_str(), &info), KELVA_OK);  // the path: still the old file
  EXPECT_EQ(info.total_rows, 10000u);
  EXPECT_EQ(dir_.entries().size(), 2u);  // the file and the writer's temporary file

  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
  EXPECT_DOUBLE_EQ(mean_of(old_reader), 4999.5);
  uint64_t count = 0;
  ASSERT_EQ(kelva_query_count(old_reader, 0, 0, &count), KELVA_OK);
  EXPECT_EQ(count, 10000u);
  EXPECT_EQ(kelva_reader_close(old_reader), KELVA_OK);

  kelva_reader_t* new_reader = kelva_reader_open(p.c_str());
  ASSERT_NE(new_reader, nullptr);
  EXPECT_DOUBLE_EQ(mean_of(new_reader), 1e6);
  EXPECT_EQ(kelva_reader_close(new_reader), KELVA_OK);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"data.kelva"});
}

// Writing through a symbolic link replaces the file it points at; the link stays a link.
TEST_F(WriterTrustTest, SymbolicLinkIsFollowed) {
  const std::string target = dir_.file("target.kelva");
  const std::string link = dir_.file("link.kelva");
  write_file(target, 100, 0.0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  write_file(link, 200, 0.0);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  kelva_file_info_t info{};
  ASSERT_EQ(kelva_inspect(target.c_str(), &info), KELVA_OK);
  EXPECT_EQ(info.total_rows, 200u);
  EXPECT_EQ(kelva_writer_open("", nullptr, nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(open("", 1), nullptr);
  EXPECT_STREQ(kelva_last_error()->message, "path is empty");
  EXPECT_EQ(dir_.entries().size(), 2u);
}

// Rows must come in time order; equal timestamps are fine. Refused rows change nothing, so
// window counts over the file are right afterwards.
TEST_F(WriterTrustTest, RowsOutOfTimeOrderAreRefused) {
  const std::string p = dir_.file("order.kelva");
  kelva_writer_t* w = open(p);
  ASSERT_NE(w, nullptr);
  const double v = 1.0;
  const struct {
    int64_t ts;
    kelva_status_t want;
  } rows[] = {
      {100, KELVA_OK}, {100, KELVA_OK},        {99, KELVA_ERR_PARAM}, {-5, KELVA_ERR_PARAM},
      {101, KELVA_OK}, {100, KELVA_ERR_PARAM}, {101, KELVA_OK},       {5000, KELVA_OK},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kelva_writer_add_row(w, r.ts, &v, 1), r.want) << r.ts;
    if (r.want != KELVA_OK) {
      EXPECT_EQ(kelva_last_error()->status, KELVA_ERR_PARAM);
      EXPECT_NE(last_message().find("timestamp " + std::to_string(r.ts) + " is below"),
                std::string::npos)
          << last_message();
    }
  }
  // Batches: checked against the last row stored and within themselves, before any is kept.
  const int64_t back[] = {6000, 7000, 6999, 8000};
  const double vals[] = {1, 1, 1, 1};
  size_t stored = 99;
  EXPECT_EQ(kelva_writer_add_rows(w, back, vals, 4, 1, &stored), KELVA_ERR_PARAM);
  EXPECT_EQ(stored, 0u);
  EXPECT_NE(last_message().find("row 2 of the batch: timestamp 6999 is below the previous row's "
                                "7000"),
            std::string::npos)
      << last_message();
  const int64_t before[] = {4999, 6000};
  EXPECT_EQ(kelva_writer_add_rows(w, before, vals, 2, 1, &stored), KELVA_ERR_PARAM);
  EXPECT_EQ(stored, 0u);
  const int64_t good[] = {5000, 6000, 6000, 7000};
  EXPECT_EQ(kelva_writer_add_rows(w, good, vals, 4, 1, &stored), KELVA_OK);
  EXPECT_EQ(stored, 4u);
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);

  kelva_reader_t* r = kelva_reader_open(p.c_str());
  ASSERT_NE(r, nullptr);
  const struct {
    int64_t lo, hi;
    uint64_t want;
  } windows[] = {{0, 0, 9}, {100, 100, 2}, {101, 101, 2}, {102, 5999, 2}, {6000, 7000, 3}};
  for (const auto& win : windows) {
    uint64_t count = 0;
    ASSERT_EQ(kelva_query_count(r, win.lo, win.hi, &count), KELVA_OK);
    EXPECT_EQ(count, win.want) << win.lo << ".." << win.hi;
  }
  EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
}

TEST_F(WriterTrustTest, BatchValueCountsAndPointersAreChecked) {
  const std::string p = dir_.file("batch.kelva");
  kelva_writer_t* w = open(p, 2);
  ASSERT_NE(w, nullptr);
  const int64_t ts[] = {1, 2};
  const double vals[] = {1, 2, 3, 4};
  size_t stored = 7;
  EXPECT_EQ(kelva_writer_add_rows(w, ts, vals, 2, 3, &stored), KELVA_ERR_PARAM);
  EXPECT_NE(last_message().find("rows have 3 values each; the file has 2 columns"),
            std::string::npos)
      << last_message();
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(kelva_writer_add_rows(w, nullptr, vals, 2, 2, &stored), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_writer_add_rows(w, ts, nullptr, 2, 2, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_writer_add_rows(nullptr, ts, vals, 2, 2, &stored), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_writer_add_rows(w, nullptr, nullptr, 0, 2, &stored), KELVA_OK);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(kelva_writer_add_row(w, 3, vals, 3), KELVA_ERR_PARAM);
  EXPECT_EQ(last_message(), "row has 3 values; the file has 2 columns");
  EXPECT_EQ(kelva_writer_add_rows(w, ts, vals, 2, 2, &stored), KELVA_OK);
  EXPECT_EQ(stored, 2u);
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
  kelva_reader_t* r = kelva_reader_open(p.c_str());
  ASSERT_NE(r, nullptr);
  double row[2] = {};
  ASSERT_EQ(kelva_query_value_at(r, nullptr, 0, 2, row, nullptr, nullptr), KELVA_OK);
  EXPECT_EQ(row[0], 3.0);
  EXPECT_EQ(row[1], 4.0);
  EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
}

// The file takes 512 blocks of 4096 rows. The first row beyond is refused with its own
// status, every time, and every row acknowledged before is in the closed file.
TEST_F(WriterTrustTest, FullFileRefusesRowsAndKeepsEveryAcknowledgedOne) {
  const std::string p = dir_.file("full.kelva");
  kelva_writer_t* w = open(p);
  ASSERT_NE(w, nullptr);
  constexpr size_t kCapacity = size_t{512} * 4096;
  constexpr size_t kChunk = 65536;
  std::vector<int64_t> ts(kChunk);
  std::vector<double> vals(kChunk, 2.0);
  size_t written = 0;
  while (written < kCapacity - 10) {
    const size_t n = std::min(kChunk, kCapacity - 10 - written);
    for (size_t i = 0; i < n; ++i) ts[i] = static_cast<int64_t>(written + i);
    size_t stored = 0;
    ASSERT_EQ(kelva_writer_add_rows(w, ts.data(), vals.data(), n, 1, &stored), KELVA_OK);
    ASSERT_EQ(stored, n);
    written += n;
  }
  // Eleven rows do not fit in the ten left: the whole batch is refused.
  for (size_t i = 0; i < 11; ++i) ts[i] = static_cast<int64_t>(written + i);
  size_t stored = 5;
  EXPECT_EQ(kelva_writer_add_rows(w, ts.data(), vals.data(), 11, 1, &stored), KELVA_ERR_FULL);
  EXPECT_EQ(stored, 0u);
  EXPECT_NE(last_message().find("row 10 of the batch is the first that does not fit"),
            std::string::npos)
      << last_message();
  ASSERT_EQ(kelva_writer_add_rows(w, ts.data(), vals.data(), 10, 1, &stored), KELVA_OK);
  for (int retry = 0; retry < 3; ++retry) {
    const double v = 5.0;
    EXPECT_EQ(kelva_writer_add_row(w, static_cast<int64_t>(kCapacity), &v, 1), KELVA_ERR_FULL);
    EXPECT_EQ(kelva_last_error()->status, KELVA_ERR_FULL);
    EXPECT_NE(last_message().find("the file is full"), std::string::npos) << last_message();
  }
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);

  kelva_file_info_t info{};
  ASSERT_EQ(kelva_inspect(p.c_str(), &info), KELVA_OK);
  EXPECT_EQ(info.num_blocks, 512u);
  EXPECT_EQ(info.total_rows, kCapacity);
  EXPECT_EQ(info.ts_max, static_cast<int64_t>(kCapacity) - 1);
  kelva_reader_t* r = kelva_reader_open(p.c_str());
  ASSERT_NE(r, nullptr);
  kelva_result_t res{};
  ASSERT_EQ(kelva_query_max(r, "a", 0, 0, &res), KELVA_OK);
  EXPECT_EQ(res.value, 2.0);  // none of the refused 5.0 rows got in
  EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
}

TEST(LastError, StatusesHaveTheirMessagesAndTheRecordIsPerThread) {
  EXPECT_STREQ(kelva_status_str(KELVA_ERR_FULL), "file is full");
  EXPECT_EQ(kelva_writer_add_row(nullptr, 0, nullptr, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_last_error()->status, KELVA_ERR_PARAM);
  EXPECT_STREQ(kelva_last_error()->message, "writer is NULL");
  // A successful call leaves the record alone.
  EXPECT_STREQ(kelva_status_str(KELVA_OK), "OK");
  EXPECT_EQ(kelva_last_error()->status, KELVA_ERR_PARAM);
  // Another thread starts clean, and its failures stay its own.
  kelva_status_t seen = KELVA_ERR_IO;
  std::string other;
  std::thread t([&] {
    seen = kelva_last_error()->status;
    kelva_reader_close(nullptr);
    other = kelva_last_error()->message;
  });
  t.join();
  EXPECT_EQ(seen, KELVA_OK);
  EXPECT_FALSE(other.empty());
  EXPECT_STREQ(kelva_last_error()->message, "writer is NULL");
}

}  // namespace
