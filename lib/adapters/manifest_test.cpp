/*
 * Runs the manifest functions against real directories and compares what comes back with what went
 * in. Tests of the disk format save a record built by make_manifest, or write raw text, and load
 * it into a second record, so that nothing can pass by being left over in memory. The tests of
 * order and of sums work on the record alone and save nothing. Failure tests check the status
 * together with what must have stayed as it was.
 */
#include "adapters/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "partition_test_support.h"

namespace {

using kelva_test::read_text;
using kelva_test::TempDir;
using kelva_test::write_text;

std::unique_ptr<manifest> make_manifest(const std::string& dir, uint32_t granularity,
                                        const std::vector<std::string>& names, double eps) {
  std::vector<column_descriptor> cols(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::memset(&cols[i], 0, sizeof cols[i]);
    std::snprintf(cols[i].name, sizeof cols[i].name, "%s", names[i].c_str());
  }
  // The record embeds 8192 entries with 64 statistics each, many megabytes, so it must not be a
  // local variable.
  auto m = std::make_unique<manifest>();
  EXPECT_EQ(manifest_init(m.get(), dir.c_str(), granularity, cols.data(),
                          static_cast<uint32_t>(cols.size()), eps),
            KELVA_OK);
  return m;
}

// Clears everything first, so statistics a test does not set are zero. bytes is three times rows
// to tell the two fields apart; for the largest rows it wraps to 2^64 - 3.
partition_entry make_entry(const char* name, int64_t ts_min, int64_t ts_max, uint64_t rows) {
  partition_entry e;
  std::memset(&e, 0, sizeof e);
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.ts_min = ts_min;
  e.ts_max = ts_max;
  e.rows = rows;
  e.bytes = rows * 3;
  return e;
}

// Compares representations, because == would call a NaN unequal to itself and -0.0 equal to 0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Manifest, SavesTheHeaderLineAndTenDigitBound) {
  TempDir dir;
  auto m = make_manifest(dir.path(), 1, {"temp", "hum"}, 0.01);
  ASSERT_EQ(manifest_save(m.get()), KELVA_OK);
  EXPECT_EQ(read_text(dir.file("kelva.manifest")), "v1 day 2 temp:f64 hum:f64 eps=0.01\n");
  EXPECT_EQ(dir.files(), std::vector<std::string>{"kelva.manifest"});  // no temporary left

  // Ten significant digits give 0.1234567890, and %g drops the trailing zero. The bound that loads
  // back is thus the shorter number, not the one in memory.
  m->epsilon = 0.1234567890123;
  m->granularity = 7;  // unknown granularities are written as day
  ASSERT_EQ(manifest_save(m.get()), KELVA_OK);
  EXPECT_EQ(read_text(dir.file("kelva.manifest")), "v1 day 2 temp:f64 hum:f64 eps=0.123456789\n");
  auto back = std::make_unique<manifest>();
  ASSERT_EQ(manifest_load(back.get(), dir.path().c_str()), KELVA_OK);
  EXPECT_EQ(back->epsilon, 0.123456789);
  EXPECT_EQ(back->granularity, 1u);
  EXPECT_EQ(back->num_parts, 0u);
  EXPECT_STREQ(back->dir, dir.path().c_str());
}

// Every field, at its extremes, reads back bit for bit, and lines far longer than 4095
// characters (64 columns of 63-byte names, full-precision statistics) read back whole.
TEST(Manifest, RoundTripsEveryFieldAndLongLines) {
  TempDir dir;
  std::vector<std::string> names;
  for (int c = 0; c < KELVA_MAX_COLUMNS; ++c) {
    // The index at the end keeps names distinct once the letters repeat: columns 0 and 26 both
    // start with a run of 'a'.
    names.push_back(std::string(60, static_cast<char>('a' + c % 26)) + std::to_string(c));
  }
  auto m = make_manifest(dir.path(), 0, names, 0.5);
  // Values that a text form easily loses: NaN, both infinities, the sign of zero, the smallest
  // denormal, a fraction that needs 17 digits and the most negative finite double.
  const double specials[] = {std::nan(""),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             -0.0,
                             std::numeric_limits<double>::denorm_min(),
                             1.0 / 3.0,
                             -1.7976931348623157e308,
                             123456789.125};
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  for (uint32_t p = 0; p < 3; ++p) {
    partition_entry e =
        make_entry(("part_h_" + std::to_string(p) + "_0.kelva").c_str(), p == 0 ? i64min : -5,
                   p == 2 ? i64max : 7, p == 1 ? std::numeric_limits<uint64_t>::max() : p);
    for (uint32_t c = 0; c < KELVA_MAX_COLUMNS; ++c) {
      // The offsets turn the table so that each special reaches min, max and, scaled, sum: for p 0
      // and c 3 they are -0.0, the denormal and 1/3 times 0.7.
      e.stats[c].min = specials[(c + p) % 8];
      e.stats[c].max = specials[(c + p + 1) % 8];
      e.stats[c].sum = specials[(c + p + 2) % 8] * 0.7;
      e.stats[c].count = c * 1000003ull + p;
      e.stats[c].num_segments = 9;  // not kept
    }
    ASSERT_EQ(manifest_upsert(m.get(), &e), KELVA_OK);
  }
  ASSERT_EQ(manifest_save(m.get()), KELVA_OK);
  const std::string text = read_text(dir.file("kelva.manifest"));
  EXPECT_GT(text.find('\n'), 4096u);

  auto back = std::make_unique<manifest>();
  ASSERT_EQ(manifest_load(back.get(), dir.path().c_str()), KELVA_OK);
  ASSERT_EQ(back->num_cols, 64u);
  ASSERT_EQ(back->num_parts, 3u);
  EXPECT_EQ(back->granularity, 0u);
  for (uint32_t c = 0; c < 64; ++c) EXPECT_STREQ(back->columns[c].name, names[c].c_str());
  for (uint32_t p = 0; p < 3; ++p) {
    const partition_entry& a = m->parts[p];
    const partition_entry& b = back->parts[p];
    EXPECT_STREQ(a.name, b.name);
    EXPECT_EQ(a.ts_min, b.ts_min);
    EXPECT_EQ(a.ts_max, b.ts_max);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.bytes, b.bytes);
    for (uint32_t c = 0; c < 64; ++c) {
      EXPECT_TRUE(same_bits(a.stats[c].min, b.stats[c].min)) << p << " " << c;
      EXPECT_TRUE(same_bits(a.stats[c].max, b.stats[c].max)) << p << " " << c;
      EXPECT_TRUE(same_bits(a.stats[c].sum, b.stats[c].sum)) << p << " " << c;
      EXPECT_EQ(a.stats[c].count, b.stats[c].count);
      EXPECT_EQ(b.stats[c].num_segments, 0u);
    }
  }
}

// The last three fields are what the record must hold after the load. A refused text expects zeros
// even when its header was good, as in "four fields": nothing half read may show.
struct LoadCase {
  const char* what;
  std::string text;
  kelva_status_t status;
  uint32_t granularity;
  uint32_t num_cols;
  uint32_t num_parts;
};

// Count and tokens are separate so that they can disagree: header_of(2, 1) gives "v1 day 2 c0:f64
// eps=0.25".
std::string header_of(int count, int tokens) {
  std::string h = "v1 day " + std::to_string(count);
  for (int i = 0; i < tokens; ++i) h += " c" + std::to_string(i) + ":f64";
  return h + " eps=0.25\n";
}

TEST(Manifest, LoadAcceptsWhatCanBeReadInFullAndRefusesTheRest) {
  const std::string ok_line = "part_d_1_0.kelva 10 20 3 100 1:2:3:3\n";
  // Accepted texts come first, then refused ones. A count of 70 keeps 64 columns, and the six
  // further tokens do not make the header fail. Rows of -3 must be refused and not wrapped to a
  // huge count, which is what strtoull would make of it.
  const LoadCase cases[] = {
      {"plain", "v1 day 1 x:f64 eps=0.25\n" + ok_line, KELVA_OK, 1, 1, 1},
      {"hour", "v1 hour 1 x:f64 eps=0.25\n", KELVA_OK, 0, 1, 0},
      {"unknown granularity is month", "v1 weekly 1 x:f64 eps=1\n", KELVA_OK, 2, 1, 0},
      {"count 70 keeps 64", header_of(70, 70), KELVA_OK, 1, 64, 0},
      {"blank lines and spaces", "\n  v1   day 1  x:f64   eps=0.25\n\n" + ok_line + "\n", KELVA_OK,
       1, 1, 1},
      {"bad statistics token", "v1 day 1 x:f64 eps=1\npart_d_1_0.kelva 10 20 3 100 1:2:x:3\n",
       KELVA_OK, 1, 1, 1},
      {"empty file", "", KELVA_ERR_FORMAT, 0, 0, 0},
      {"two header fields", "v1 day\n", KELVA_ERR_FORMAT, 0, 0, 0},
      {"count not a number", "v1 day two a:f64 b:f64\n", KELVA_ERR_FORMAT, 0, 0, 0},
      {"fewer names than the count", "v1 day 3 a:f64 b:f64 eps=1\n", KELVA_ERR_FORMAT, 0, 0, 0},
      {"bad bound", "v1 day 1 a:f64 eps=x\n", KELVA_ERR_FORMAT, 0, 0, 0},
      {"four fields", "v1 day 1 x:f64 eps=1\npart_d_1_0.kelva 10 20 3\n", KELVA_ERR_FORMAT, 0, 0,
       0},
      {"rows not a number", "v1 day 1 x:f64 eps=1\np 10 20 -3 100 1:2:3:3\n", KELVA_ERR_FORMAT, 0,
       0, 0},
      {"name leaves the directory", "v1 day 1 x:f64 eps=1\n../x 10 20 3 100 1:2:3:3\n",
       KELVA_ERR_FORMAT, 0, 0, 0},
      {"name too long", "v1 day 1 x:f64 eps=1\n" + std::string(300, 'n') + " 10 20 3 100 1:2:3:3\n",
       KELVA_ERR_FORMAT, 0, 0, 0},
      {"timestamp overflows", "v1 day 1 x:f64 eps=1\np 99999999999999999999 20 3 100 1:2:3:3\n",
       KELVA_ERR_FORMAT, 0, 0, 0},
  };
  for (const LoadCase& c : cases) {
    TempDir dir;
    write_text(dir.file("kelva.manifest"), c.text);
    auto m = std::make_unique<manifest>();
    ASSERT_EQ(manifest_load(m.get(), dir.path().c_str()), c.status) << c.what;
    EXPECT_STREQ(m->dir, dir.path().c_str()) << c.what;
    EXPECT_EQ(m->granularity, c.granularity) << c.what;
    EXPECT_EQ(m->num_cols, c.num_cols) << c.what;
    EXPECT_EQ(m->num_parts, c.num_parts) << c.what;
  }
  {
    TempDir dir;
    // 5 and 6 read well before the x fails, yet min must be 0 and not 5: a statistics token counts
    // whole or not at all.
    write_text(dir.file("kelva.manifest"), "v1 day 1 x:f64 eps=1\np 1 2 3 4 5:6:x:1\n");
    auto m = std::make_unique<manifest>();
    ASSERT_EQ(manifest_load(m.get(), dir.path().c_str()), KELVA_OK);
    EXPECT_EQ(m->parts[0].stats[0].count, 0u);  // the token did not read: zeros
    EXPECT_EQ(m->parts[0].stats[0].min, 0.0);
  }
  {
    TempDir dir;  // no manifest at all
    auto m = std::make_unique<manifest>();
    EXPECT_EQ(manifest_load(m.get(), dir.path().c_str()), KELVA_ERR_IO);
    EXPECT_EQ(manifest_load(m.get(), nullptr), KELVA_ERR_PARAM);
    EXPECT_EQ(manifest_load(nullptr, dir.path().c_str()), KELVA_ERR_PARAM);
  }
}

// A manifest of more lines than the record holds cannot be read in full.
TEST(Manifest, MoreThanTheMostPartitionsIsAFormatError) {
  TempDir dir;
  std::string text = "v1 day 1 x:f64 eps=1\n";
  // Runs one past the limit, 8193 lines, each well formed with a name of its own, so the number of
  // lines is the one reason to refuse.
  for (uint32_t i = 0; i <= kelva::kMaxPartitions; ++i) {
    text += "p" + std::to_string(i) + " 1 2 3 4 1:1:1:1\n";
  }
  write_text(dir.file("kelva.manifest"), text);
  auto m = std::make_unique<manifest>();
  EXPECT_EQ(manifest_load(m.get(), dir.path().c_str()), KELVA_ERR_FORMAT);
}

TEST(Manifest, UpsertInsertAndRemoveKeepTheOrder) {
  auto m = make_manifest("/tmp", 1, {"x"}, 0);
  for (const char* n : {"a", "b", "c"}) {
    partition_entry e = make_entry(n, 0, 1, 1);
    ASSERT_EQ(manifest_upsert(m.get(), &e), KELVA_OK);
  }
  partition_entry b2 = make_entry("b", 5, 6, 42);
  ASSERT_EQ(manifest_upsert(m.get(), &b2), KELVA_OK);
  ASSERT_EQ(m->num_parts, 3u);
  EXPECT_STREQ(m->parts[1].name, "b");
  EXPECT_EQ(m->parts[1].rows, 42u);
  EXPECT_EQ(manifest_find(m.get(), "c"), 2);
  EXPECT_EQ(manifest_find(m.get(), "d"), -1);

  // Taking out a moves b and c down to 0 and 1; putting it back at 0 moves them up again.
  ASSERT_EQ(manifest_remove(m.get(), 0), KELVA_OK);
  EXPECT_STREQ(m->parts[0].name, "b");
  partition_entry a = make_entry("a", 0, 1, 1);
  ASSERT_EQ(manifest_insert(m.get(), 0, &a), KELVA_OK);
  EXPECT_STREQ(m->parts[0].name, "a");
  EXPECT_STREQ(m->parts[2].name, "c");
  // With three entries, 3 is the first bad index for a removal but still an append for an
  // insertion, whose first bad index is 4.
  EXPECT_EQ(manifest_remove(m.get(), 3), KELVA_ERR_PARAM);
  EXPECT_EQ(manifest_insert(m.get(), 4, &a), KELVA_ERR_PARAM);

  // Raising the counter alone makes the record look full; the entries past the third are zeroed
  // and have empty names, so "fresh" is not found among them.
  m->num_parts = kelva::kMaxPartitions;
  partition_entry fresh = make_entry("fresh", 0, 1, 1);
  EXPECT_EQ(manifest_upsert(m.get(), &fresh), KELVA_ERR_MEMORY);
  EXPECT_EQ(m->num_parts, kelva::kMaxPartitions);
  EXPECT_EQ(manifest_upsert(m.get(), &b2), KELVA_OK);  // a known name still replaces
  EXPECT_EQ(manifest_upsert(nullptr, &b2), KELVA_ERR_PARAM);
}

TEST(Manifest, QuerySumTakesOverlappingPartitionsWhole) {
  auto m = make_manifest("/tmp", 1, {"temp", "hum"}, 0);
  // Neighbours leave no gap and share no timestamp, so a window of 99 to 100 touches two of them.
  const int64_t ranges[3][2] = {{0, 99}, {100, 199}, {200, 299}};
  for (int i = 0; i < 3; ++i) {
    partition_entry e =
        make_entry(("p" + std::to_string(i)).c_str(), ranges[i][0], ranges[i][1], 10);
    // hum is column 1 and gets sums 1.5, 3.0 and 4.5; temp stays at zero, so reading the wrong
    // column would show.
    e.stats[1].sum = 1.5 * (i + 1);
    e.stats[1].count = 10u * (i + 1);
    ASSERT_EQ(manifest_upsert(m.get(), &e), KELVA_OK);
  }
  // 150 to 160 lies within the second partition and still yields its full 3.0 and 20. 250 to 0 has
  // an open end and takes just the third. The sums are exact in binary, so they can be compared
  // with ==.
  struct {
    int64_t t_start, t_end;
    kelva_status_t status;
    double sum;
    uint64_t count;
  } const cases[] = {
      {150, 160, KELVA_OK, 3.0, 20},
      {0, 0, KELVA_OK, 9.0, 60},
      {300, 400, KELVA_ERR_NOTFOUND, -1, 0},
      {99, 100, KELVA_OK, 4.5, 30},
      {0, 99, KELVA_OK, 1.5, 10},
      {250, 0, KELVA_OK, 4.5, 30},
  };
  for (const auto& c : cases) {
    double sum = -1;
    uint64_t count = 0;
    EXPECT_EQ(manifest_query_sum(m.get(), "hum", c.t_start, c.t_end, &sum, &count), c.status);
    EXPECT_EQ(sum, c.sum) << c.t_start << " " << c.t_end;
    EXPECT_EQ(count, c.count);
  }
  double sum = 0;
  uint64_t count = 0;
  EXPECT_EQ(manifest_query_sum(m.get(), "wind", 0, 0, &sum, &count), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(manifest_query_sum(m.get(), nullptr, 0, 0, &sum, &count), KELVA_ERR_PARAM);
  EXPECT_EQ(manifest_query_sum(m.get(), "hum", 0, 0, nullptr, &count), KELVA_ERR_PARAM);
}

TEST(Manifest, NamesThatCannotRoundTripAreRecognised) {
  // "xeps=1" passes because the prefix alone is refused: a token beginning with eps= would read as
  // the bound.
  struct {
    const char* name;
    bool ok;
  } const cases[] = {
      {"temp", true},        {"a.b-c_d", true},      {"", false},      {"with space", false},
      {"with:colon", false}, {"line\nbreak", false}, {"tab\t", false}, {"eps=1", false},
      {"xeps=1", true},      {"\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_column_name_ok(c.name), c.ok) << c.name;
  EXPECT_TRUE(manifest_column_name_ok(std::string(63, 'n').c_str()));
  EXPECT_FALSE(manifest_column_name_ok(std::string(64, 'n').c_str()));
  EXPECT_FALSE(manifest_column_name_ok(nullptr));

  // What the text format does to such a name when it is written anyway.
  TempDir dir;
  // The header becomes "v1 day 2 a b:f64 c:d:f64 eps=0", where the space makes two tokens of the
  // first name. The load still reports success, so such names have to be caught before a save.
  auto m = make_manifest(dir.path(), 1, {"a b", "c:d"}, 0);
  ASSERT_EQ(manifest_save(m.get()), KELVA_OK);
  auto back = std::make_unique<manifest>();
  EXPECT_EQ(manifest_load(back.get(), dir.path().c_str()), KELVA_OK);
  EXPECT_STRNE(back->columns[0].name, "a b");
}

// A save that cannot complete leaves the previous manifest whole and no temporary file.
TEST(Manifest, FailedSaveKeepsThePreviousManifest) {
  TempDir dir;
  auto m = make_manifest(dir.path(), 1, {"x"}, 0.5);
  partition_entry e = make_entry("part_d_0_0.kelva", 1, 2, 3);
  ASSERT_EQ(manifest_upsert(m.get(), &e), KELVA_OK);
  ASSERT_EQ(manifest_save(m.get()), KELVA_OK);
  const std::string before = read_text(dir.file("kelva.manifest"));

  // The temporary's name is taken by a directory: the save cannot even start.
  ASSERT_EQ(mkdir(dir.file("kelva.manifest.tmp").c_str(), 0755), 0);
  // Changes the record in memory, so a save that went through after all would alter the file.
  partition_entry e2 = make_entry("part_d_1_1.kelva", 5, 6, 7);
  ASSERT_EQ(manifest_upsert(m.get(), &e2), KELVA_OK);
  EXPECT_EQ(manifest_save(m.get()), KELVA_ERR_IO);
  EXPECT_EQ(read_text(dir.file("kelva.manifest")), before);
  rmdir(dir.file("kelva.manifest.tmp").c_str());

  auto gone = make_manifest(dir.file("missing"), 1, {"x"}, 0.5);
  EXPECT_EQ(manifest_save(gone.get()), KELVA_ERR_IO);
  EXPECT_EQ(manifest_save(nullptr), KELVA_ERR_PARAM);
}

TEST(Manifest, InitChecksItsArguments) {
  column_descriptor col{};
  std::snprintf(col.name, sizeof col.name, "x");
  auto m = std::make_unique<manifest>();
  // Each call has one bad argument. With 65 columns but a single descriptor behind the pointer,
  // the count must be refused before any column is copied.
  EXPECT_EQ(manifest_init(m.get(), "/tmp", 1, &col, 0, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(manifest_init(m.get(), "/tmp", 1, &col, 65, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(manifest_init(m.get(), nullptr, 1, &col, 1, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(manifest_init(m.get(), "/tmp", 1, nullptr, 1, 0), KELVA_ERR_PARAM);
  // 511 bytes and the terminator fill the 512 of dir exactly; 512 leave no room for it.
  EXPECT_EQ(manifest_init(m.get(), std::string(512, 'd').c_str(), 1, &col, 1, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(manifest_init(m.get(), std::string(511, 'd').c_str(), 1, &col, 1, 0), KELVA_OK);
}

}  // namespace
