// Every failing public call leaves its status and a message with the context in the
// thread's last-error record: the everyday mistakes of a new user, one table.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kelva.h"
#include "test_series.h"

namespace {

// Builds a small data file, a plain text file and an open reader for each test, then runs a table
// of calls that are expected to fail. Each table entry pairs a call with the status it must return
// and the message it must leave. The loop makes the call, then reads kelva_last_error() before any
// other library call can replace the record. Entries share the fixture's reader and one writer
// opened on demand, so a refused call must leave both usable for the entries after it.
class LastErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.make("kelva_errors_"));
    data_ = dir_.file("weather.kelva");
    const char* names[] = {"temp", "humidity"};
    const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
    kelva_writer_t* w = kelva_writer_open(data_.c_str(), names, types, 2, nullptr);
    ASSERT_NE(w, nullptr);
    // Timestamps run from 1000 to 1099 and temp from 20 to 119. The table relies on this: the
    // window 5000 to 6000 lies past the last row, and no temp exceeds 500.
    for (int i = 0; i < 100; ++i) {
      const double row[2] = {20.0 + i, 50.0};
      ASSERT_EQ(kelva_writer_add_row(w, 1000 + i, row, 2), KELVA_OK);
    }
    ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
    text_ = dir_.file("notes.txt");
    FILE* f = std::fopen(text_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The text is 45 bytes long (35 + 5 + 5), the size quoted in the expected "not a data file"
    // message, so changing it means changing that message too.
    std::fputs("temperature readings, one per line\n20.5\n21.0\n", f);
    std::fclose(f);
    reader_ = kelva_reader_open(data_.c_str());
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    // reader_ is still null when SetUp stopped at a failed assertion, since TearDown runs even
    // then. The reader is closed before its file is removed.
    if (reader_ != nullptr) kelva_reader_close(reader_);
    dir_.remove_all();
  }

  kelva_test::ScratchDir dir_;
  std::string data_;
  std::string text_;
  kelva_reader_t* reader_ = nullptr;
};

// A call that fails with a status and this message, exactly ("=" prefix) or in part.
struct Mistake {
  // Labels the entry in failure output; it takes no part in the comparison.
  const char* what;
  std::function<kelva_status_t()> call;
  kelva_status_t status;
  std::string message;
};

// Open calls return a handle instead of a status, so for a null handle the status comes from the
// last-error record. A call that unexpectedly succeeds yields KELVA_OK, which fails the table's
// status check.
kelva_status_t from_handle(const void* handle) {
  return handle == nullptr ? kelva_last_error()->status : KELVA_OK;
}

TEST_F(LastErrorTest, EverydayMistakesSayWhatHappened) {
  const std::string missing = dir_.path() + "/wether.kelva";
  kelva_result_t res{};
  uint64_t count = 0;
  double values[4] = {};
  kelva_writer_t* w = nullptr;
  // Opens the writer on first use and returns the same one afterwards. Its single row at timestamp
  // 500 is what makes the later row at 400 out of order.
  const auto writer = [&]() {
    if (w == nullptr) {
      const char* names[] = {"a", "b", "c"};
      const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
      w = kelva_writer_open(dir_.file("out.kelva").c_str(), names, types, 3, nullptr);
      const double row[3] = {1, 2, 3};
      kelva_writer_add_row(w, 500, row, 3);
    }
    return w;
  };
  // The lambdas capture by reference and run only in the loop below, while the expected messages
  // are built here, so the paths must be set by now.
  const std::vector<Mistake> mistakes = {
      {"missing file", [&] { return from_handle(kelva_reader_open(missing.c_str())); },
       KELVA_ERR_IO, "=cannot open '" + missing + "': No such file or directory"},
      {"not a data file", [&] { return from_handle(kelva_reader_open(text_.c_str())); },
       KELVA_ERR_FORMAT,
       "='" + text_ + "' is not a data file: it does not begin with \"KELVA\" (45 bytes)"},
      {"missing file, verified", [&] { return kelva_verify(missing.c_str(), nullptr, nullptr); },
       KELVA_ERR_IO, "No such file or directory"},
      {"not a data file, inspected",
       [&] {
         // The text file that kelva_reader_open refuses with KELVA_ERR_FORMAT comes back from
         // kelva_inspect as KELVA_ERR_IO.
         kelva_file_info_t info;
         return kelva_inspect(text_.c_str(), &info);
       },
       KELVA_ERR_IO, "is not a data file"},
      {"unknown column", [&] { return kelva_query_mean(reader_, "temperature", 0, 0, &res); },
       KELVA_ERR_NOTFOUND, "=no column named 'temperature'; the file has: temp, humidity"},
      {"unknown column in a scan",
       [&] {
         // "temp" exists and "hum" is only a prefix of "humidity", so the message must name the
         // second column, and a prefix must not count as a match.
         const char* names[] = {"temp", "hum"};
         uint32_t rows = 0;
         int64_t ts[2];
         return kelva_query_scan(reader_, names, 2, 0, 0, values, ts, 2, &rows, nullptr);
       },
       KELVA_ERR_NOTFOUND, "=no column named 'hum'; the file has: temp, humidity"},
      {"empty window", [&] { return kelva_query_max(reader_, "temp", 5000, 6000, &res); },
       KELVA_ERR_NOTFOUND, "=max of 'temp': no rows in the window [5000, 6000]"},
      {"reversed window", [&] { return kelva_query_mean(reader_, "temp", 1050, 1010, &res); },
       KELVA_ERR_NOTFOUND,
       "=mean of 'temp': the window [1050, 1010] is reversed (t_start is after t_end)"},
      {"no row passes",
       [&] { return kelva_query_mean_where(reader_, "temp", 0, 0, 500.0, KELVA_CMP_GT, &res); },
       KELVA_ERR_NOTFOUND,
       "=mean_where of 'temp': none of the 100 rows in the window [unbounded, unbounded] has a "
       "value > 500"},
      {"null result", [&] { return kelva_query_mean(reader_, "temp", 0, 0, nullptr); },
       KELVA_ERR_PARAM, "=result is NULL"},
      {"null reader", [&] { return kelva_query_count(nullptr, 0, 0, &count); }, KELVA_ERR_PARAM,
       "=reader is NULL"},
      {"wrong value count", [&] { return kelva_writer_add_row(writer(), 600, values, 2); },
       KELVA_ERR_PARAM, "=row has 2 values; the file has 3 columns"},
      {"out-of-order row", [&] { return kelva_writer_add_row(writer(), 400, values, 3); },
       KELVA_ERR_PARAM,
       "=timestamp 400 is below the previous row's 500; rows must come in time order (equal "
       "timestamps are allowed)"},
      {"duplicate column names",
       [&] {
         const char* names[] = {"t", "t"};
         const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
         return from_handle(
             kelva_writer_open(dir_.file("dup.kelva").c_str(), names, types, 2, nullptr));
       },
       KELVA_ERR_PARAM, "=columns 0 and 1 are both named 't'"},
  };
  for (const Mistake& m : mistakes) {
    // A different failure first, so a call that forgot to record its own shows.
    kelva_reader_close(nullptr);
    // A wrong status ends the whole table here, whereas a wrong message below lets the remaining
    // entries run.
    ASSERT_EQ(m.call(), m.status) << m.what;
    const kelva_error_t* e = kelva_last_error();
    EXPECT_EQ(e->status, m.status) << m.what;
    const std::string got = e->message;
    // The "=" is only a marker, so substr(1) drops it before the full comparison. Without it, the
    // text may appear anywhere in the message.
    if (m.message[0] == '=') {
      EXPECT_EQ(got, m.message.substr(1)) << m.what;
    } else {
      EXPECT_NE(got.find(m.message), std::string::npos) << m.what << ": " << got;
    }
  }
  // The two refused rows must not have spoilt the writer: it still closes cleanly with its one
  // accepted row.
  EXPECT_EQ(kelva_writer_close(w), KELVA_OK);
}

}  // namespace
