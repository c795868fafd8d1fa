/*
 * Drives the in-memory store through its C interface and checks what is held, in which order, and
 * what reaches the eviction callback. A test creates a store, usually through the fixture's make,
 * which routes evictions into log_, pushes blocks built by make_block, and reads the result back
 * through the provider descriptor, memstore_info or the log. Blocks are told apart by their fill
 * byte, row count and timestamps. The log belongs to the fixture, not to a store, so the test that
 * counts evictions for two stores clears it in between.
 */
#include "adapters/memstore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr uint32_t kCols = 2;

// A block of `size` bytes filled with `tag`, with rows and timestamps to tell it apart.
struct TestBlock {
  std::vector<uint8_t> bytes;
  block_index_entry entry;
  col_block_stats stats[kCols];
};

TestBlock make_block(uint8_t tag, uint32_t size, uint32_t rows, int64_t ts_first, int64_t ts_last) {
  TestBlock b;
  b.bytes.assign(size, tag);
  b.entry = block_index_entry{0, size, rows, ts_first, ts_last};
  for (uint32_t c = 0; c < kCols; ++c) {
    // The last field holds the column number, so statistics returned for the wrong column are
    // noticed: column 1 reads back num_segments 1.
    b.stats[c] = col_block_stats{double(tag), double(tag) + 1, double(tag) * rows, rows, c};
  }
  return b;
}

// One eviction as the callback saw it. Bytes and entry are copies, since the callback's bytes end
// with the call; stats0 keeps column 0 only and stays zeroed when had_stats is false.
struct Evicted {
  std::vector<uint8_t> bytes;
  block_index_entry entry;
  bool had_stats;
  col_block_stats stats0;
};

// Records evictions in the order they happen. A call that is made to fail uses up one of fail_next
// and records nothing, so blocks lists only the evictions that succeeded.
struct EvictLog {
  std::vector<Evicted> blocks;
  int fail_next = 0;  // fail this many calls from now
  static kelva_status_t on_evict(const uint8_t* bytes, uint32_t size,
                                 const block_index_entry* entry, const col_block_stats* stats,
                                 uint32_t num_cols, void* user) {
    EvictLog* const log = static_cast<EvictLog*>(user);
    EXPECT_EQ(num_cols, kCols);
    if (log->fail_next > 0) {
      --log->fail_next;
      return KELVA_ERR_IO;
    }
    Evicted e{std::vector<uint8_t>(bytes, bytes + size), *entry, stats != nullptr, {}};
    if (stats != nullptr) e.stats0 = stats[0];
    log->blocks.push_back(e);
    return KELVA_OK;
  }
};

// Two columns, of which only the second has an error bound of its own; the zeroed first one has to
// fall back on the store's global bound.
class MemstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(cols_, 0, sizeof cols_);
    std::strcpy(cols_[0].name, "a");
    std::strcpy(cols_[1].name, "b");
    cols_[1].epsilon = 0.25;
  }
  // Zero limits are passed on as they are, so the store's own defaults apply.
  memstore* make(uint32_t max_blocks, uint32_t max_mb) {
    memstore_opts_t opts{};
    opts.epsilon_b = 0.5;
    opts.max_blocks = max_blocks;
    opts.max_memory_mb = max_mb;
    opts.on_evict = EvictLog::on_evict;
    opts.user_data = &log_;
    return memstore_create(cols_, kCols, &opts);
  }
  kelva_status_t push(memstore* s, const TestBlock& b, bool with_stats = true) {
    return memstore_push_block(s, b.bytes.data(), static_cast<uint32_t>(b.bytes.size()), &b.entry,
                               with_stats ? b.stats : nullptr);
  }
  column_descriptor cols_[kCols];
  EvictLog log_;
};

// Identifies a held block by its fill byte. An empty block gives 0, the same as a block tagged 0,
// so callers use tags from 1 up.
uint8_t first_byte(memstore* s, uint32_t block) {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(ms_get_block_data(memstore_provider(s)->ctx, block, &data, &len), KELVA_OK);
  return len > 0 ? data[0] : 0;
}

TEST_F(MemstoreTest, BlockLimitEvictsOldestThroughCallbackAndRenumbers) {
  memstore* s = make(2, 0);
  ASSERT_NE(s, nullptr);
  const TestBlock a = make_block(1, 100, 10, 10, 20), b = make_block(2, 100, 20, 30, 40),
                  c = make_block(3, 100, 30, 50, 60);
  ASSERT_EQ(push(s, a), KELVA_OK);
  ASSERT_EQ(push(s, b), KELVA_OK);
  ASSERT_EQ(push(s, c), KELVA_OK);
  ASSERT_EQ(log_.blocks.size(), 1u);
  EXPECT_EQ(log_.blocks[0].bytes, a.bytes);
  EXPECT_EQ(log_.blocks[0].entry.num_rows, 10u);
  EXPECT_TRUE(log_.blocks[0].had_stats);
  EXPECT_EQ(log_.blocks[0].stats0.sum, a.stats[0].sum);
  const block_provider* p = memstore_provider(s);
  EXPECT_EQ(p->num_blocks, 2u);
  // Blocks B and C remain, 20 + 30 rows; A's 10 must have been subtracted when it left.
  EXPECT_EQ(p->total_rows, 50u);
  EXPECT_EQ(first_byte(s, 0), 2);
  EXPECT_EQ(first_byte(s, 1), 3);
  block_index_entry e;
  EXPECT_EQ(ms_get_block_index(p->ctx, 1, &e), KELVA_OK);
  EXPECT_EQ(e.ts_first, 50);
  // With two blocks held, 2 is the first number out of range.
  EXPECT_EQ(ms_get_block_index(p->ctx, 2, &e), KELVA_ERR_NOTFOUND);
  const uint8_t* data;
  uint32_t len;
  EXPECT_EQ(ms_get_block_data(p->ctx, 2, &data, &len), KELVA_ERR_NOTFOUND);
  memstore_destroy(s);
  EXPECT_EQ(log_.blocks.size(), 1u);  // destruction offers nothing
}

TEST_F(MemstoreTest, ByteLimitEvictsButAnEmptyStoreTakesAnyBlock) {
  memstore* s = make(0, 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(push(s, make_block(1, 600000, 1, 1, 1)), KELVA_OK);
  // The limit is 1 MiB, 1048576 bytes. Two blocks of 600000 make 1200000, so the first must leave
  // although the block count is far from its bound.
  ASSERT_EQ(push(s, make_block(2, 600000, 1, 2, 2)), KELVA_OK);
  EXPECT_EQ(log_.blocks.size(), 1u);
  EXPECT_EQ(memstore_provider(s)->num_blocks, 1u);
  // This block is over the limit by itself. The store evicts down to empty and then takes it, so
  // bytes_used ends at 2000000, above the limit.
  ASSERT_EQ(push(s, make_block(3, 2000000, 1, 3, 3)), KELVA_OK);
  EXPECT_EQ(log_.blocks.size(), 2u);
  memstore_info_t info;
  ASSERT_EQ(memstore_info(s, &info), KELVA_OK);
  EXPECT_EQ(info.num_blocks, 1u);
  EXPECT_EQ(info.bytes_used, 2000000u);
  memstore_destroy(s);
}

TEST_F(MemstoreTest, ZeroLimitsMean256BlocksAnd16MiB) {
  memstore* s = make(0, 0);
  ASSERT_NE(s, nullptr);
  // The counter is a uint8_t and cannot reach 256, so the loop pushes 255 blocks and the 256th
  // follows separately.
  for (uint8_t i = 0; i < 255; ++i) ASSERT_EQ(push(s, make_block(i, 8, 1, i, i)), KELVA_OK);
  ASSERT_EQ(push(s, make_block(255, 8, 1, 255, 255)), KELVA_OK);
  EXPECT_EQ(log_.blocks.size(), 0u);
  // The 257th block is the first to need room.
  ASSERT_EQ(push(s, make_block(0, 8, 1, 256, 256)), KELVA_OK);
  EXPECT_EQ(log_.blocks.size(), 1u);
  memstore_destroy(s);

  log_.blocks.clear();
  s = make(0, 0);
  ASSERT_EQ(push(s, make_block(1, 8u << 20, 1, 1, 1)), KELVA_OK);
  ASSERT_EQ(push(s, make_block(2, 8u << 20, 1, 2, 2)), KELVA_OK);  // exactly 16 MiB
  EXPECT_EQ(log_.blocks.size(), 0u);
  // One byte past the limit is enough to evict, which together with the push before it pins the
  // comparison as "greater than".
  ASSERT_EQ(push(s, make_block(3, 1, 1, 3, 3)), KELVA_OK);
  EXPECT_EQ(log_.blocks.size(), 1u);
  memstore_destroy(s);
}

TEST_F(MemstoreTest, BlocksWithoutStatisticsHaveNone) {
  memstore* s = make(1, 0);
  // With room for one block, the next push evicts this one, so the callback's null statistics are
  // checked as well as the provider's answer.
  ASSERT_EQ(push(s, make_block(1, 50, 5, 1, 2), false), KELVA_OK);
  col_block_stats st;
  const block_provider* p = memstore_provider(s);
  EXPECT_EQ(ms_get_col_stats(p->ctx, 0, 0, &st), KELVA_ERR_NOTFOUND);
  ASSERT_EQ(push(s, make_block(2, 50, 5, 3, 4)), KELVA_OK);
  ASSERT_EQ(log_.blocks.size(), 1u);
  EXPECT_FALSE(log_.blocks[0].had_stats);
  // The descriptor pointer was taken before the second push and is still used here: the descriptor
  // is embedded in the store and reflects its present contents.
  EXPECT_EQ(ms_get_col_stats(p->ctx, 0, 1, &st), KELVA_OK);
  EXPECT_EQ(st.num_segments, 1u);
  EXPECT_EQ(ms_get_col_stats(p->ctx, 0, kCols, &st), KELVA_ERR_NOTFOUND);
  memstore_destroy(s);
}

TEST_F(MemstoreTest, InfoAndDescriptor) {
  memstore* s = make(0, 0);
  memstore_info_t info;
  ASSERT_EQ(memstore_info(s, &info), KELVA_OK);
  EXPECT_EQ(info.num_blocks, 0u);
  EXPECT_EQ(info.bytes_used, 0u);
  EXPECT_EQ(info.ts_first, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(info.ts_last, std::numeric_limits<int64_t>::min());
  ASSERT_EQ(push(s, make_block(1, 10, 1, 10, 20)), KELVA_OK);
  ASSERT_EQ(push(s, make_block(2, 10, 1, 30, 40)), KELVA_OK);
  ASSERT_EQ(memstore_info(s, &info), KELVA_OK);
  EXPECT_EQ(info.num_blocks, 2u);
  // The range runs from the first timestamp of the oldest block to the last timestamp of the
  // newest.
  EXPECT_EQ(info.ts_first, 10);
  EXPECT_EQ(info.ts_last, 40);
  const block_provider* p = memstore_provider(s);
  // Column 0 has no bound of its own and reports the global 0.5; column 1 keeps its own 0.25.
  EXPECT_EQ(p->col_epsilon[0], 0.5);
  EXPECT_EQ(p->col_epsilon[1], 0.25);
  EXPECT_STREQ(p->columns[1].name, "b");
  EXPECT_EQ(memstore_provider(nullptr), nullptr);
  EXPECT_EQ(memstore_info(nullptr, &info), KELVA_ERR_PARAM);
  memstore_destroy(s);

  // Without options: no global bound, so only a column's own bound is reported.
  s = memstore_create(cols_, kCols, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(memstore_provider(s)->col_epsilon[0], 0.0);
  EXPECT_EQ(memstore_provider(s)->col_epsilon[1], 0.25);
  memstore_destroy(s);
  EXPECT_EQ(memstore_create(cols_, 0, nullptr), nullptr);
  EXPECT_EQ(memstore_create(cols_, 65, nullptr), nullptr);
  EXPECT_EQ(memstore_create(nullptr, 1, nullptr), nullptr);
}

TEST_F(MemstoreTest, AFailedEvictionKeepsTheBlockAndRefusesTheNewOne) {
  // Row counts 1, 2 and 4 give every combination of blocks a different sum, so a total of 3 can
  // only mean that A and B are held without C.
  memstore* s = make(2, 0);
  const TestBlock a = make_block(1, 10, 1, 1, 1), b = make_block(2, 10, 2, 2, 2),
                  c = make_block(3, 10, 4, 3, 3);
  ASSERT_EQ(push(s, a), KELVA_OK);
  ASSERT_EQ(push(s, b), KELVA_OK);
  // Only the next callback fails, so the same push succeeds when it is repeated.
  log_.fail_next = 1;
  EXPECT_EQ(push(s, c), KELVA_ERR_IO);
  EXPECT_EQ(memstore_provider(s)->num_blocks, 2u);
  EXPECT_EQ(memstore_provider(s)->total_rows, 3u);
  EXPECT_EQ(first_byte(s, 0), 1);
  ASSERT_EQ(push(s, c), KELVA_OK);  // the retry evicts A after all
  ASSERT_EQ(log_.blocks.size(), 1u);
  EXPECT_EQ(log_.blocks[0].bytes, a.bytes);
  EXPECT_EQ(first_byte(s, 1), 3);
  EXPECT_EQ(memstore_push_block(s, nullptr, 1, &a.entry, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(memstore_push_block(s, a.bytes.data(), 1, nullptr, nullptr), KELVA_ERR_PARAM);
  memstore_destroy(s);
}

}  // namespace
