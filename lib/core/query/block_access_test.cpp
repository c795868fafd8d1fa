/*
 * Tests opening a block through an engine, turning a time window into a range of rows, reading
 * column values, and the two caches that keep timestamp indexes and column runs. Most tests build
 * block bytes with small helpers, hand them to a counting in-memory provider and open them with
 * block_ctx_open. Whatever an open succeeds on must later be closed, and the provider's counters
 * show whether each handed-out block came back once. Expected rows come from hand-worked cases, a
 * plain scan, or the same data read along another path, such as the plain stream against the run
 * form or an engine without a cache against one with it.
 */
#include "core/query/block_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/ts_runs.h"
#include "core/format/reader_test_support.h"
#include "core/query/block_walk.h"
#include "core/query/engine.h"
#include "core/query/row_times.h"

namespace {

using kelva_test::Bytes;
using kelva_test::CustomColumn;

// Serves hand-made block records and counts what is handed out and given back (to several
// threads at once too).
struct FakeProvider {
  // Guards released and outstanding only. The other vectors are read without it, so blocks must be
  // added before any thread starts opening them.
  std::mutex counting;
  // Data pointers handed to contexts point into these buffers, so a block must stay unchanged
  // while it is open.
  std::vector<Bytes> blocks;
  std::vector<block_index_entry> index;
  std::vector<int> released;
  int outstanding = 0;
  // Anything but KELVA_OK makes get_block_data fail before it counts, so a failed fetch owes no
  // release.
  kelva_status_t data_status = KELVA_OK;
  std::vector<column_descriptor> columns;
  // Holds the object's own address and a pointer into columns, and engines point at it in turn, so
  // the provider has to outlive every engine and context made from it.
  block_provider desc{};

  FakeProvider() {
    desc.ctx = this;
    // The callbacks are lambdas without captures, which convert to plain function pointers; their
    // state comes back through ctx.
    desc.get_block_index = [](void* ctx, uint32_t b, block_index_entry* out) {
      auto* self = static_cast<FakeProvider*>(ctx);
      if (b >= self->index.size()) return KELVA_ERR_NOTFOUND;
      *out = self->index[b];
      return KELVA_OK;
    };
    desc.get_block_data = [](void* ctx, uint32_t b, const uint8_t** data, uint32_t* length) {
      auto* self = static_cast<FakeProvider*>(ctx);
      if (self->data_status != KELVA_OK) return self->data_status;
      if (b >= self->blocks.size()) return KELVA_ERR_NOTFOUND;
      *data = self->blocks[b].data();
      *length = static_cast<uint32_t>(self->blocks[b].size());
      std::lock_guard<std::mutex> hold(self->counting);
      ++self->outstanding;
      return KELVA_OK;
    };
    desc.release_block = [](void* ctx, uint32_t b, const uint8_t* data) {
      auto* self = static_cast<FakeProvider*>(ctx);
      // The pointer given back has to be the one handed out for that block, not one moved along to
      // some inner part of it.
      EXPECT_EQ(data, self->blocks[b].data());
      std::lock_guard<std::mutex> hold(self->counting);
      ++self->released[b];
      --self->outstanding;
    };
  }

  // num_rows and the two times go into the index entry unchecked against the block, which lets a
  // test give an index that disagrees with the bytes.
  void add(const Bytes& block, uint32_t num_rows, int64_t ts_first = 0, int64_t ts_last = 0) {
    blocks.push_back(block);
    index.push_back(
        block_index_entry{0, static_cast<uint32_t>(block.size()), num_rows, ts_first, ts_last});
    released.push_back(0);
    desc.num_blocks = static_cast<uint32_t>(blocks.size());
  }

  // Replaces the whole column list. snprintf cuts a name that is too long for the field and still
  // ends it with a zero byte. desc.columns is set again each time because assign may move the
  // array.
  void name_columns(const std::vector<std::string>& names) {
    columns.assign(names.size(), column_descriptor{});
    for (size_t c = 0; c < names.size(); ++c) {
      std::snprintf(columns[c].name, sizeof columns[c].name, "%s", names[c].c_str());
    }
    desc.columns = columns.data();
    desc.num_cols = static_cast<uint32_t>(names.size());
  }

  // Only the provider is set here; a test that wants a cache assigns times or runs on the returned
  // engine afterwards.
  engine eng() const { return engine{&desc}; }
};

// One raw column holding 1.5 in each row, so only the timestamps differ between blocks made here.
Bytes raw_block(const std::vector<int64_t>& ts) {
  std::vector<double> values(ts.size(), 1.5);
  return kelva_test::block_record(ts, kelva_test::ts_section(ts), {kelva_test::raw_column(values)});
}

// The same block with its timestamps in run form: no stored seek entries, the record flag set.
Bytes runs_block(const std::vector<int64_t>& ts, size_t cut = 0) {
  // ts_runs_size gives the room to reserve, and the encoder reports the bytes really written in
  // len, which is what gets stored.
  Bytes stream(ts_runs_size(ts.data(), ts.size()));
  size_t len = 0;
  if (ts_runs_encode(ts.data(), ts.size(), stream.data(), stream.size(), &len) != KELVA_OK) {
    std::abort();
  }
  // The cut comes off before the length and checksum are written, so a shortened block is
  // consistent in itself and only its run list is incomplete. cut must not exceed len, as the
  // subtraction is unsigned.
  len -= cut;
  // Layout of the section: a u16 seek count left at zero, the u32 stream length at byte 2, then
  // the stream from byte 6.
  Bytes section(6 + len);
  kelva::store_u32_le(section.data() + 2, static_cast<uint32_t>(len));
  std::copy(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(len), section.begin() + 6);
  std::vector<double> values(ts.size(), 1.5);
  Bytes b = kelva_test::block_record(ts, section, {kelva_test::raw_column(values)});
  kelva::store_u32_le(b.data(), 1);  // timestamps in runs
  // The last four bytes hold the CRC-32C of everything before them, so it has to be worked out
  // again after the flag is set.
  kelva::store_u32_le(b.data() + b.size() - 4, kelva_crc32c_of(b.data(), b.size() - 4));
  return b;
}

// Evenly spaced times: steps(4, 10, 5) gives 10, 15, 20, 25. A step of 0 repeats the start value.
std::vector<int64_t> steps(uint32_t n, int64_t start, int64_t step) {
  std::vector<int64_t> ts(n);
  for (uint32_t i = 0; i < n; ++i) ts[i] = start + step * i;
  return ts;
}

TEST(BlockAccess, EngineInitNeedsBothPointers) {
  FakeProvider p;
  engine e{};
  EXPECT_EQ(engine_init(nullptr, &p.desc), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_init(&e, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_init(&e, &p.desc), KELVA_OK);
  EXPECT_EQ(e.provider, &p.desc);
}

TEST(BlockAccess, ColumnResolution) {
  FakeProvider p;
  const engine e = p.eng();
  uint32_t col = 99;
  EXPECT_EQ(engine_resolve_column(&e, "a", &col), KELVA_ERR_NOTFOUND);  // no columns at all

  const std::string long_a = std::string(63, 'x') + "A";
  const std::string long_b = std::string(63, 'x') + "B";
  // "temp" stands at 0 and 3 to show that the lowest index wins, the empty name at 1 can be looked
  // up like any other, and "tempo" next to "temp" shows that a prefix is no match.
  p.name_columns({"temp", "", long_a, "temp", "tempo"});
  EXPECT_EQ(engine_resolve_column(&e, "temp", &col), KELVA_OK);
  EXPECT_EQ(col, 0u);
  EXPECT_EQ(engine_resolve_column(&e, "tempo", &col), KELVA_OK);
  EXPECT_EQ(col, 4u);
  EXPECT_EQ(engine_resolve_column(&e, "", &col), KELVA_OK);
  EXPECT_EQ(col, 1u);
  // Names that agree in their first 63 characters are the same name: the first one wins.
  EXPECT_EQ(engine_resolve_column(&e, long_b.c_str(), &col), KELVA_OK);
  EXPECT_EQ(col, 2u);
  EXPECT_EQ(engine_resolve_column(&e, "tem", &col), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(engine_resolve_column(&e, "pressure", &col), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(engine_resolve_column(&e, nullptr, &col), KELVA_ERR_PARAM);
}

TEST(BlockAccess, BlockSelectionByTime) {
  // The block spans times 100 to 200. Both window ends are inclusive, so 200..300 still touches
  // it, and a 0 on either side leaves that side open: 150..0 selects the block, while 201..0
  // starts after its last row.
  const block_index_entry entry{0, 0, 10, 100, 200};
  const struct {
    int64_t t_start, t_end;
    bool selected;
  } cases[] = {{0, 0, true},     {150, 0, true},  {0, 150, true}, {200, 300, true},
               {50, 100, true},  {201, 0, false}, {0, 99, false}, {-5, -1, false},
               {100, 100, true}, {200, 200, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(block_in_window(&entry, c.t_start, c.t_end), c.selected)
        << c.t_start << ".." << c.t_end;
  }
}

TEST(BlockAccess, OpenFramesTheBlock) {
  FakeProvider p;
  const std::vector<int64_t> ts = steps(600, 1000, 7);
  p.add(raw_block(ts), 600, ts.front(), ts.back());
  const engine e = p.eng();
  block_ctx ctx{};
  ASSERT_EQ(block_ctx_open(&e, 0, &ctx), KELVA_OK);
  EXPECT_EQ(ctx.data, p.blocks[0].data());
  EXPECT_EQ(ctx.size, p.blocks[0].size());
  EXPECT_EQ(ctx.num_rows, 600u);
  // One seek entry per 256 rows: 600 rows give entries at rows 0, 256 and 512, and the last one's
  // time is 1000 + 7 * 512 = 4584.
  EXPECT_EQ(ctx.seek_count, 3);
  EXPECT_EQ(ctx.seek[1].row, 256u);
  EXPECT_EQ(ctx.seek[2].ts, 1000 + 7 * 512);
  std::vector<int64_t> decoded(600);
  ASSERT_EQ(dod_decode(ctx.ts_stream, ctx.ts_stream_len, 600, decoded.data()), KELVA_OK);
  EXPECT_EQ(decoded, ts);
  fmt_column_entry col;
  ASSERT_EQ(block_ctx_find_column(&ctx, 0, &col), KELVA_OK);
  EXPECT_EQ(col.codec, uint32_t{KELVA_CODEC_RAW_STATS});
  // The block has a single column, so index 1 is out of range and reported as a format error, not
  // as a missing name.
  EXPECT_EQ(block_ctx_find_column(&ctx, 1, &col), KELVA_ERR_FORMAT);
  block_ctx_close(&ctx);
  block_ctx_close(&ctx);  // a closed context is not given back twice
  EXPECT_EQ(p.released[0], 1);
  EXPECT_EQ(ctx.data, nullptr);
}

TEST(BlockAccess, OpenFailures) {
  FakeProvider p;
  // The fixed head is 28 bytes long, so this block is one byte short. The open has already fetched
  // it by the time it notices and must give it back itself, leaving data null so that a later
  // close does nothing.
  p.add(Bytes(27, 0), 1);  // shorter than the fixed head
  const engine e = p.eng();
  block_ctx ctx{};
  EXPECT_EQ(block_ctx_open(&e, 0, &ctx), KELVA_ERR_FORMAT);
  EXPECT_EQ(p.released[0], 1);
  EXPECT_EQ(ctx.data, nullptr);

  // A failing index lookup leaves the context as it was.
  ctx.block = 1234;
  // Block 5 has no index entry. The lookup fails before the context is written, which the marker
  // value 1234 shows.
  EXPECT_EQ(block_ctx_open(&e, 5, &ctx), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(ctx.block, 1234u);

  p.data_status = KELVA_ERR_CORRUPT;
  // A stale pointer that is not null. The failed fetch has to clear it, or a later close would
  // give back a block that was never handed out.
  ctx.data = reinterpret_cast<const uint8_t*>(&ctx);
  EXPECT_EQ(block_ctx_open(&e, 0, &ctx), KELVA_ERR_CORRUPT);
  EXPECT_EQ(ctx.data, nullptr);
  EXPECT_EQ(p.outstanding, 0);
}

TEST(BlockAccess, HostileFramingIsFormatAndReleased) {
  const std::vector<int64_t> ts = steps(600, 1000, 7);
  const Bytes good = raw_block(ts);
  struct Case {
    const char* what;
    uint32_t num_rows;  // as the index entry gives it
    size_t offset;      // a u32 / u16 written into the block, or none when 0
    uint32_t value;
    bool u16;
  };
  // The offsets follow the record layout: a 28-byte head whose u32 at 24 is T, the u16 E at 28,
  // then from byte 30 the seek entries of 16 bytes each (time 8, row 4, offset 4), and after the
  // three entries of 600 rows the u32 L at 30 + 48. So 30 + 16 + 8 is the row of entry 1, where
  // 700 lies past the 600 rows, and 30 + 32 + 8 is the row of entry 2, where 100 falls below entry
  // 1's 256. E = 500 would need 8000 bytes of entries.
  const Case cases[] = {
      {"no rows", 0, 0, 0, false},
      {"more rows than a block holds", 4097, 0, 0, false},
      {"E beyond the section", 600, 28, 500, true},
      {"L beyond the section", 600, 30 + 48, 1u << 30, false},
      {"T beyond the block", 600, 24, 1u << 30, false},
      {"seek row past the rows", 600, 30 + 16 + 8, 700, false},
      {"seek rows not ascending", 600, 30 + 32 + 8, 100, false},
      {"seek offset past the stream", 600, 30 + 16 + 12, 1u << 20, false},
  };
  for (const Case& c : cases) {
    // A new provider for each case, so released[0] counts this open alone.
    FakeProvider p;
    Bytes block = good;
    if (c.offset != 0) {
      if (c.u16) {
        kelva::store_u16_le(block.data() + c.offset, static_cast<uint16_t>(c.value));
      } else {
        kelva::store_u32_le(block.data() + c.offset, c.value);
      }
    }
    p.add(block, c.num_rows);
    const engine e = p.eng();
    block_ctx ctx{};
    EXPECT_EQ(block_ctx_open(&e, 0, &ctx), KELVA_ERR_FORMAT) << c.what;
    EXPECT_EQ(p.released[0], 1) << c.what;
  }
}

TEST(BlockAccess, FortySeekEntriesKeepThirtyTwo) {
  // 100 rows with an entry for each of rows 0 .. 39, all pointing at their true fields.
  const std::vector<int64_t> ts = steps(100, 5000, 3);
  const Bytes dense = kelva_test::ts_section(ts);  // E = 1
  // With one entry the stream length sits at 2 + 16 and the stream itself starts four bytes later.
  const uint32_t stream_len = kelva::load_u32_le(dense.data() + 2 + 16);
  const Bytes stream(dense.begin() + 6 + 16, dense.end());
  // Room for the count, forty entries and the length, 646 bytes in all; the unchanged stream is
  // appended below.
  Bytes section(2 + 16 * 40 + 4);
  kelva::store_u16_le(section.data(), 40);
  for (uint32_t i = 0; i < 40; ++i) {
    // Regular steps: row i's field starts at 8 + (i - 1) for every row after the first.
    const dod_seek_entry entry{ts[i], i, i == 0 ? 0 : 8 + (i - 1)};
    dod_seek_entry_store(section.data() + 2 + 16 * i, &entry);
  }
  kelva::store_u32_le(section.data() + 2 + 16 * 40, stream_len);
  section.insert(section.end(), stream.begin(), stream.end());
  FakeProvider p;
  p.add(
      kelva_test::block_record(ts, section, {kelva_test::raw_column(std::vector<double>(100, 2))}),
      100, ts.front(), ts.back());
  const engine e = p.eng();
  block_ctx ctx{};
  ASSERT_EQ(block_ctx_open(&e, 0, &ctx), KELVA_OK);
  // seek_count reports the stored entries, while the context keeps only the first 32, so code that
  // walks seek must stop at block_ctx_seek_kept.
  EXPECT_EQ(ctx.seek_count, 40);
  EXPECT_EQ(block_ctx_seek_kept(&ctx), 32);
  EXPECT_EQ(ctx.seek[31].row, 31u);
  // The stream begins after all forty stored entries, at 28 + 2 + 640 + 4 = 674. Counting just the
  // kept ones would land inside the seek table.
  EXPECT_EQ(ctx.ts_stream, ctx.data + 28 + 2 + 16 * 40 + 4);
  EXPECT_EQ(ctx.ts_stream_len, stream_len);
  fmt_column_entry col;
  EXPECT_EQ(block_ctx_find_column(&ctx, 0, &col), KELVA_OK);
  uint32_t first = 0, last = 0;
  // Row 35 lies past the last kept entry, row 31, so the lookup has to work without an entry of
  // its own for that row.
  ASSERT_EQ(block_ctx_row_range(&ctx, ts[35], ts[80], &first, &last), KELVA_OK);
  EXPECT_EQ(first, 35u);
  EXPECT_EQ(last, 80u);
  block_ctx_close(&ctx);
}

TEST(BlockAccess, GetBlockValues) {
  const std::vector<double> values = {1.5, -0.0, 1e300, -7};
  const CustomColumn raw = kelva_test::raw_column(values);
  double* out = nullptr;
  // On success the caller owns the array and releases it with std::free.
  ASSERT_EQ(get_block_values(raw.payload.data(), raw.payload.size(), 0x100 | KELVA_CODEC_RAW_STATS,
                             4, &out),
            KELVA_OK);  // only the low 8 bits of the codec count
  for (size_t i = 0; i < values.size(); ++i) {
    // Compared bit by bit, because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(kelva::f64_bits(out[i]), kelva::f64_bits(values[i]));
  }
  std::free(out);
  // Reset so that the check further down can tell that none of the failing calls wrote to it.
  out = nullptr;
  // A payload one byte short of its four values is refused, not read as three.
  EXPECT_EQ(
      get_block_values(raw.payload.data(), raw.payload.size() - 1, KELVA_CODEC_RAW_STATS, 4, &out),
      KELVA_ERR_FORMAT);
  for (uint32_t codec : {0u, 1u, 2u, 4u, 5u, 10u, 255u}) {
    EXPECT_EQ(get_block_values(raw.payload.data(), raw.payload.size(), codec, 4, &out),
              KELVA_ERR_FORMAT)
        << codec;
  }
  // 4097 is one row more than a block may hold.
  EXPECT_EQ(
      get_block_values(raw.payload.data(), raw.payload.size(), KELVA_CODEC_RAW_STATS, 4097, &out),
      KELVA_ERR_FORMAT);
  EXPECT_EQ(out, nullptr);  // nothing handed out on failure
  EXPECT_EQ(get_block_values(nullptr, 0, KELVA_CODEC_RAW_STATS, 0, &out), KELVA_ERR_PARAM);
}

// Keeps one block open for a whole test. eng_ points into provider_ and ctx_ into its block, and
// TearDown closes the context while both still exist. If open fails, its ASSERT leaves only that
// helper, and closing the empty context does nothing. The series must not be empty, since front
// and back are read.
class RowRange : public ::testing::Test {
 protected:
  void open(const std::vector<int64_t>& ts) {
    ts_ = ts;
    provider_.add(raw_block(ts), static_cast<uint32_t>(ts.size()), ts.front(), ts.back());
    eng_ = provider_.eng();
    ASSERT_EQ(block_ctx_open(&eng_, 0, &ctx_), KELVA_OK);
  }
  void TearDown() override { block_ctx_close(&ctx_); }

  std::vector<int64_t> ts_;
  FakeProvider provider_;
  engine eng_{};
  block_ctx ctx_{};
};

TEST_F(RowRange, TrimsTheCandidateRange) {
  open(steps(256, 0, 10));  // rows 0 .. 255 at 0, 10, .. 2550
  // With rows 10 apart, 15..45 keeps the rows at 20, 30 and 40, which are 2 to 4. In the reversed
  // window 45..15 the last row not after 15 is row 1, and first is set to 2, just behind it, not
  // to row 5. For -100..-1 no unsigned last can stand before row 0, so the empty result is 256,
  // 255.
  const struct {
    int64_t t_start, t_end;
    uint32_t first, last;  // expected; first = last + 1 is empty
  } cases[] = {
      {15, 45, 2, 4}, {2555, 2559, 256, 255}, {45, 15, 2, 1},      {0, 0, 0, 255},
      {10, 10, 1, 1}, {0, 25, 0, 2},          {2541, 0, 255, 255}, {-100, -1, 256, 255},
  };
  for (const auto& c : cases) {
    // The range is both input and output: the candidate rows go in and are only narrowed, so it
    // has to be set afresh for each case.
    uint32_t first = 0, last = 255;
    ASSERT_EQ(refine_row_range(&ctx_, c.t_start, c.t_end, &first, &last), KELVA_OK);
    EXPECT_EQ(first, c.first) << c.t_start << ".." << c.t_end;
    EXPECT_EQ(last, c.last) << c.t_start << ".." << c.t_end;
  }
  // A window that ends before the first row: nothing qualifies.
  uint32_t first = 0, last = 255;
  ASSERT_EQ(refine_row_range(&ctx_, 0, -1, &first, &last), KELVA_OK);
  EXPECT_GT(first, last);
  // An already empty candidate range stays empty.
  first = 7;
  last = 3;
  ASSERT_EQ(refine_row_range(&ctx_, 15, 45, &first, &last), KELVA_OK);
  // last stays as given and first is pulled back to last + 1, the same form of empty as above.
  EXPECT_EQ(first, 4u);
  EXPECT_EQ(last, 3u);
}

TEST_F(RowRange, MatchesABruteForceScan) {
  // A fixed seed makes a failing trial repeatable.
  std::mt19937_64 rng(7);
  std::vector<int64_t> ts(4096);
  int64_t t = 1'000'000;
  for (auto& v : ts) v = (t += static_cast<int64_t>(rng() % 1000));  // ascending, with repeats
  open(ts);
  for (int trial = 0; trial < 300; ++trial) {
    // Each bound is a real row time moved by -1, 0 or 1, so windows begin and end just before, on
    // and just after a row. The two are drawn apart, so a may exceed b, which must give an empty
    // range.
    int64_t a = ts[rng() % ts.size()] + static_cast<int64_t>(rng() % 3) - 1;
    int64_t b = ts[rng() % ts.size()] + static_cast<int64_t>(rng() % 3) - 1;
    // A 0 opens that side of the window, and when both trial tests hold, as at 0 and 77, the whole
    // block qualifies. Row times start at a million, so no drawn bound is 0 by chance.
    if (trial % 7 == 0) a = 0;
    if (trial % 11 == 0) b = 0;
    uint32_t first = 0, last = 0;
    ASSERT_EQ(block_ctx_row_range(&ctx_, a, b, &first, &last), KELVA_OK);
    // The times ascend, so the matching rows are contiguous and a count with its two ends
    // describes them fully.
    uint64_t expected = 0;
    uint32_t lo = UINT32_MAX, hi = 0;
    for (uint32_t i = 0; i < ts.size(); ++i) {
      if ((a == 0 || ts[i] >= a) && (b == 0 || ts[i] <= b)) {
        ++expected;
        lo = std::min(lo, i);
        hi = i;
      }
    }
    // An empty range may come back as any pair with first > last, so it is turned into 0 before
    // the unsigned subtraction.
    const uint64_t got = first > last ? 0 : uint64_t{last} - first + 1;
    ASSERT_EQ(got, expected) << a << ".." << b;
    if (expected > 0) {
      EXPECT_EQ(first, lo);
      EXPECT_EQ(last, hi);
    }
  }
}

TEST_F(RowRange, UndecodableTimestampsAreReportedNotIgnored) {
  open(steps(1000, 100, 5));
  // The stream claims fewer bytes than its rows need: trimming must fail, not keep the
  // 256-row candidate range.
  block_ctx damaged = ctx_;
  // 8 bytes for the first time and one for each later row reach only to row 300, while the window
  // ends at row 450. The copy shares ctx_'s block and must not be closed, since TearDown gives
  // that block back once.
  damaged.ts_stream_len = 8 + 300;
  uint32_t first = 0, last = 511;
  EXPECT_EQ(refine_row_range(&damaged, 100 + 5 * 10, 100 + 5 * 450, &first, &last),
            KELVA_ERR_FORMAT);
  // Too short even for the 8 bytes of the first timestamp.
  damaged.ts_stream_len = 5;
  first = 0;
  last = 255;
  EXPECT_EQ(block_ctx_row_range(&damaged, 150, 400, &first, &last), KELVA_ERR_FORMAT);
  // A varint cut by the end of the stream.
  Bytes stream(ctx_.ts_stream, ctx_.ts_stream + ctx_.ts_stream_len);
  // Byte 20 is the field of row 13, at 8 + 12. With its top bit set it announces another byte, but
  // the stream ends there. The window 120..140 needs only rows 4 to 8, yet damage anywhere in the
  // candidate rows 0 to 15 must be reported.
  stream[20] = 0x80;
  stream.resize(21);
  damaged.ts_stream = stream.data();
  damaged.ts_stream_len = 21;
  first = 0;
  last = 15;
  EXPECT_EQ(refine_row_range(&damaged, 120, 140, &first, &last), KELVA_ERR_FORMAT);
}

// A block whose timestamps are in run form answers every row lookup as the same block with
// the plain stream does; a run list that does not hold the rows fails the open.
TEST(BlockAccess, TimestampRunsAnswerAsThePlainStream) {
  std::mt19937_64 rng(11);
  // The series cover one even step, a single jump in mid-block (71000 between rows 1499 and 1500),
  // long stretches of equal times, one lone row, and 257 rows from a negative start, one more than
  // a seek entry spans.
  std::vector<int64_t> gapped = steps(4096, 1'000'000, 1000);
  for (size_t i = 1500; i < gapped.size(); ++i) gapped[i] += 70'000;
  std::vector<int64_t> level = steps(700, 5, 0);
  for (size_t i = 300; i < level.size(); ++i) level[i] += 1;
  const std::vector<int64_t> series[] = {steps(4096, 1'700'000'000'000'000'000, 1'000'000), gapped,
                                         level, steps(1, 9, 0), steps(257, -500, 3)};
  for (const auto& ts : series) {
    SCOPED_TRACE(ts.size());
    const uint32_t n = static_cast<uint32_t>(ts.size());
    FakeProvider p;
    p.add(raw_block(ts), n, ts.front(), ts.back());
    p.add(runs_block(ts), n, ts.front(), ts.back());
    const engine e = p.eng();
    block_ctx plain{}, runs{};
    ASSERT_EQ(block_ctx_open(&e, 0, &plain), KELVA_OK);
    ASSERT_EQ(block_ctx_open(&e, 1, &runs), KELVA_OK);
    EXPECT_TRUE(runs.ts_runs);
    std::vector<int64_t> all(n);
    ASSERT_EQ(block_ctx_decode_times(&runs, 0, n - 1, all.data()), KELVA_OK);
    EXPECT_EQ(all, ts);
    for (int trial = 0; trial < 200; ++trial) {
      int64_t a = ts[rng() % n] + static_cast<int64_t>(rng() % 3) - 1;
      int64_t b = ts[rng() % n] + static_cast<int64_t>(rng() % 3) - 1;
      // Swapped so that the window runs forward; setting a to 0 afterwards opens its start.
      if (a > b) std::swap(a, b);
      if (trial % 7 == 0) a = 0;
      uint32_t want_first = 0, want_last = 0, got_first = 0, got_last = 0;
      ASSERT_EQ(block_ctx_row_range(&plain, a, b, &want_first, &want_last), KELVA_OK);
      ASSERT_EQ(block_ctx_row_range(&runs, a, b, &got_first, &got_last), KELVA_OK);
      if (want_first <= want_last) {
        EXPECT_EQ(got_first, want_first) << a << ".." << b;
        EXPECT_EQ(got_last, want_last) << a << ".." << b;
      } else {
        // For an empty window only emptiness is compared, as the two forms need not give the same
        // pair.
        EXPECT_GT(got_first, got_last) << a << ".." << b;
      }
      const block_index_entry entry = p.index[1];
      row_times times;
      row_times_init(&times, &runs, &entry, nullptr, b);
      uint32_t from = 0;
      ASSERT_EQ(row_times_first_from(&times, a, &from), KELVA_OK);
      // Here a is a plain time even when it is 0: in the series from -500 by 3, the first row at
      // or after 0 is row 167, whose time is 1. If a is later than the last row the answer is n,
      // and the fill below is skipped.
      const uint32_t want_from =
          static_cast<uint32_t>(std::lower_bound(ts.begin(), ts.end(), a) - ts.begin());
      EXPECT_EQ(from, want_from) << a;
      if (from < n) {
        // Up to 1000 rows, so a fill often runs across several 256-row stretches.
        const uint32_t last = std::min(n - 1, from + static_cast<uint32_t>(rng() % 1000));
        std::vector<int64_t> got(last - from + 1);
        ASSERT_EQ(row_times_fill(&times, from, last, got.data()), KELVA_OK);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), ts.begin() + from)) << from;
      }
      // Single rows, the inline path's and the general one's, on a fresh walk and this one.
      row_times fresh;
      row_times_init(&fresh, &runs, &entry, nullptr, b);
      // times has already moved on to the filled rows, so r may lie before or after its place;
      // every fifth trial goes back to row 0. A lookup must not depend on the order of earlier
      // ones.
      const uint32_t r = trial % 5 == 0 ? 0 : static_cast<uint32_t>(rng() % n);
      for (row_times* walk : {&fresh, &times}) {
        int64_t inline_ts = 0, general_ts = 0;
        ASSERT_EQ(row_times_at_inline(walk, r, &inline_ts), KELVA_OK);
        ASSERT_EQ(row_times_at(walk, r, &general_ts), KELVA_OK);
        EXPECT_EQ(inline_ts, ts[r]) << r;
        EXPECT_EQ(general_ts, ts[r]) << r;
      }
    }
    block_ctx_close(&plain);
    block_ctx_close(&runs);
    // Cut short anywhere, the runs are refused when the block is opened, and it is given back.
    if (n > 1) {
      for (size_t cut : {size_t{1}, size_t{2}, size_t{5}}) {
        FakeProvider q;
        q.add(runs_block(ts, cut), n, ts.front(), ts.back());
        const engine f = q.eng();
        block_ctx ctx{};
        EXPECT_EQ(block_ctx_open(&f, 0, &ctx), KELVA_ERR_FORMAT) << cut;
        EXPECT_EQ(ctx.data, nullptr);
        // The refused open has given the block back already, so there is no close here.
        EXPECT_EQ(q.released[0], 1);
      }
    }
  }
}

// What an open block's context holds of its timestamps in run form.
void expect_same_times(const block_ctx& got, const block_ctx& want) {
  // Must match before the loop, which reads both contexts up to this count. An ASSERT in a helper
  // leaves only the helper, not the calling test.
  ASSERT_EQ(got.seek_count, want.seek_count);
  EXPECT_EQ(got.even_chunks, want.even_chunks);
  // Compared as pointers, so both contexts have to be open on the same provider's block.
  EXPECT_EQ(got.ts_stream, want.ts_stream);
  for (uint16_t k = 0; k < want.seek_count; ++k) {
    EXPECT_EQ(got.seek[k].ts, want.seek[k].ts) << k;
    EXPECT_EQ(got.seek[k].row, want.seek[k].row) << k;
    EXPECT_EQ(got.seek[k].offset, want.seek[k].offset) << k;
    EXPECT_EQ(got.chunk_step[k], want.chunk_step[k]) << k;
  }
}

// A kept timestamp index opens a block as walking its runs does, on the first open and every
// later one, from several threads at once on a fresh cache; a block whose timestamp stream no
// longer lies where the kept index was taken is walked again.
TEST(BlockAccess, KeptTimestampIndexOpensAsTheRuns) {
  std::vector<int64_t> gapped = steps(4096, 1'000'000, 1000);
  for (size_t i = 1500; i < gapped.size(); ++i) gapped[i] += 70'000;
  const std::vector<int64_t> series[] = {steps(4096, 1'700'000'000'000'000'000, 1'000'000), gapped,
                                         steps(1, 9, 0), steps(257, -500, 3)};
  FakeProvider p;
  for (const auto& ts : series) {
    p.add(runs_block(ts), static_cast<uint32_t>(ts.size()), ts.front(), ts.back());
  }
  const uint32_t blocks = p.desc.num_blocks;
  std::vector<block_ctx> want(blocks);
  const engine plain = p.eng();
  // The reference contexts come from an engine without a cache and stay open until the end, to be
  // compared in each round.
  for (uint32_t b = 0; b < blocks; ++b) ASSERT_EQ(block_ctx_open(&plain, b, &want[b]), KELVA_OK);
  // Each round starts with a fresh cache: one thread, then four, then one again followed by the
  // replaced block.
  for (int round = 0; round < 3; ++round) {
    engine kept = p.eng();
    kept.times = block_times_cache_create(blocks);
    ASSERT_NE(kept.times, nullptr);
    // Round 1: four threads open every block at once on the fresh cache.
    const int threads = round == 1 ? 4 : 1;
    // Sized before the threads start, so each thread writes only its own row of contexts and its
    // own status and needs no lock.
    std::vector<std::vector<block_ctx>> got(threads, std::vector<block_ctx>(2 * blocks));
    std::vector<kelva_status_t> status(threads, KELVA_OK);
    auto open_all = [&](int t) {
      // Each thread goes through the blocks twice: its second pass finds blocks it has itself
      // opened before.
      for (uint32_t i = 0; i < 2 * blocks; ++i) {
        // Failures are noted here and asserted after the join, because an ASSERT in a worker would
        // not stop the test.
        const kelva_status_t st = block_ctx_open(&kept, i % blocks, &got[t][i]);
        if (st != KELVA_OK) status[t] = st;
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(open_all, t);
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < threads; ++t) {
      ASSERT_EQ(status[t], KELVA_OK);
      for (uint32_t i = 0; i < 2 * blocks; ++i) {
        SCOPED_TRACE("block " + std::to_string(i % blocks) + " open " + std::to_string(i));
        expect_same_times(got[t][i], want[i % blocks]);
        block_ctx_close(&got[t][i]);
      }
    }
    if (round == 2) {
      // Block 0 replaced by one whose stream is shorter (runs of one step, then a jump):
      // walked again, not answered from block 0's kept index.
      std::vector<int64_t> other = steps(4096, 1'700'000'000'000'000'000, 1'000'000);
      other[4000] += 5;
      FakeProvider q;
      q.add(runs_block(other), 4096, other.front(), other.back());
      block_ctx fresh{};
      const engine q_plain = q.eng();
      ASSERT_EQ(block_ctx_open(&q_plain, 0, &fresh), KELVA_OK);
      engine q_kept = q.eng();
      // Both engines now share one cache although their providers differ, so block 0 of q meets
      // the index kept for block 0 of p.
      q_kept.times = kept.times;
      block_ctx again{};
      ASSERT_EQ(block_ctx_open(&q_kept, 0, &again), KELVA_OK);
      // Makes sure that the two streams differ in length; otherwise this case would not exercise
      // the mismatch.
      ASSERT_NE(fresh.ts_stream_len, want[0].ts_stream_len);
      expect_same_times(again, fresh);
      block_ctx_close(&fresh);
      block_ctx_close(&again);
    }
    // The cache is destroyed once, through kept; q_kept only borrowed it.
    block_times_cache_destroy(kept.times);
  }
  for (block_ctx& ctx : want) block_ctx_close(&ctx);
  EXPECT_EQ(p.outstanding, 0);
}

// A block's runs as values, rows 0 ... n - 1.
std::vector<double> runs_values(const query_runs& runs, uint32_t n) {
  std::vector<double> values;
  for (uint32_t r = 0; r < runs.count && values.size() < n; ++r) {
    EXPECT_LT(runs.index[r], runs.dict_size);
    values.insert(values.end(), runs.length[r], runs.dict[runs.index[r]]);
  }
  values.resize(n);
  return values;
}

// Kept runs give every block's column the runs its payload parses to, on the first parse and
// every later one, from several threads at once on a fresh cache; a column whose payload no
// longer lies where the runs were kept is parsed again.
TEST(BlockAccess, KeptRunsParseAsThePayload) {
  const uint32_t n = 4096;
  std::vector<double> steps_a(n), steps_b(n), single(n, -0.0);
  for (uint32_t i = 0; i < n; ++i) {
    // Runs of 37 equal rows that step through 0, 0.25, 0.5, 0.75 and 1, returning to 0 at row 185.
    steps_a[i] = static_cast<double>((i / 37) % 5) * 0.25;
    // The value changes at each row, giving runs of length one, the opposite extreme to the single
    // run of -0.0.
    steps_b[i] = i % 2 == 0 ? 1e300 : -7.0;
  }
  const std::vector<int64_t> ts = steps(n, 1000, 10);
  FakeProvider p;
  // steps_a is column 0 of the first block and column 1 of the second, next to different
  // neighbours, so runs kept under the wrong block or column would show up as wrong values.
  const std::vector<std::vector<double>> cols[] = {{steps_a, steps_b}, {single, steps_a}};
  for (const auto& values : cols) {
    p.add(kelva_test::block_record(ts, kelva_test::ts_section(ts),
                                   {kelva_test::coded_column(KELVA_CODEC_RLE, values[0]),
                                    kelva_test::coded_column(KELVA_CODEC_RLE, values[1])}),
          n, ts.front(), ts.back());
  }
  // Sets num_cols, which sizes the cache below, so it has to come first.
  p.name_columns({"a", "b"});
  engine kept = p.eng();
  kept.runs = block_runs_cache_create(p.desc.num_blocks, p.desc.num_cols);
  ASSERT_NE(kept.runs, nullptr);
  const int threads = 4;
  std::vector<kelva_status_t> status(threads, KELVA_OK);
  std::vector<int> wrong(threads, 0);
  auto parse_all = [&](int t) {
    // Each thread has its own runs object and reuses it for successive parses, so a parse must
    // fully replace what the previous one left.
    query_runs runs;
    query_runs_init(&runs);
    for (int round = 0; round < 3; ++round) {
      for (uint32_t b = 0; b < 2; ++b) {
        block_ctx ctx{};
        kelva_status_t st = block_ctx_open(&kept, b, &ctx);
        for (uint32_t c = 0; c < 2 && st == KELVA_OK; ++c) {
          fmt_column_entry entry;
          st = block_ctx_find_column(&ctx, c, &entry);
          if (st == KELVA_OK) st = query_runs_parse_block(&kept, &ctx, c, &entry, &runs);
          if (st == KELVA_OK && runs_values(runs, n) != cols[b][c]) ++wrong[t];
        }
        // Runs after a failed open too, where the context holds no data and the close does
        // nothing.
        block_ctx_close(&ctx);
        if (st != KELVA_OK) status[t] = st;
      }
    }
    query_runs_release(&runs);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(parse_all, t);
  for (std::thread& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(status[t], KELVA_OK) << t;
    EXPECT_EQ(wrong[t], 0) << t;
  }

  // Block 0 replaced by one whose first column holds other runs in a longer payload: parsed
  // again, not answered from the runs kept for block 0.
  std::vector<double> other(n);
  for (uint32_t i = 0; i < n; ++i) other[i] = static_cast<double>(i % 3);
  FakeProvider q;
  q.add(kelva_test::block_record(ts, kelva_test::ts_section(ts),
                                 {kelva_test::coded_column(KELVA_CODEC_RLE, other)}),
        n, ts.front(), ts.back());
  engine q_kept = q.eng();
  // The cache still holds p's runs under block 0, column 0, the very slot this parse will look at.
  q_kept.runs = kept.runs;
  block_ctx ctx{};
  ASSERT_EQ(block_ctx_open(&q_kept, 0, &ctx), KELVA_OK);
  fmt_column_entry entry;
  ASSERT_EQ(block_ctx_find_column(&ctx, 0, &entry), KELVA_OK);
  query_runs runs;
  query_runs_init(&runs);
  ASSERT_EQ(query_runs_parse_block(&q_kept, &ctx, 0, &entry, &runs), KELVA_OK);
  EXPECT_EQ(runs_values(runs, n), other);
  // A column the cache has no slot for is parsed as without one.
  ASSERT_EQ(query_runs_parse_block(&q_kept, &ctx, 5, &entry, &runs), KELVA_OK);
  EXPECT_EQ(runs_values(runs, n), other);
  query_runs_release(&runs);
  block_ctx_close(&ctx);
  block_runs_cache_destroy(kept.runs);
  // Both providers must have got back what they handed out, including the blocks opened by the
  // threads.
  EXPECT_EQ(p.outstanding, 0);
  EXPECT_EQ(q.outstanding, 0);
}

}  // namespace
