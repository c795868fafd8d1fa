/*
 * Runs the provider callbacks over files built in memory, saved to a temporary file and opened
 * through a real stdio stream. OpenFile chains the steps in the order they depend on: stream,
 * reader, provider. The tests then compare the callbacks' answers with the file's known contents,
 * and damage the bytes, the index or the stream to see which status comes back.
 */
#include "adapters/file_provider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "adapters/file_io.h"
#include "core/format/reader_test_support.h"

namespace {

using kelva_test::Bytes;

// A file provider over a real buffered stream, as the reader handle builds it.
struct OpenFile {
  // The provider is initialised only if the reader opened, so a test must assert status before
  // using it.
  explicit OpenFile(const Bytes& bytes) : file(bytes) {
    cell = std::fopen(file.path(), "rb");
    EXPECT_NE(cell, nullptr);
    // The reader is given the address of the cell, not the stream itself, so a test can later swap
    // the stream underneath it. The object must therefore stay where it was built.
    status = fmt_reader_open(reader.get(), file_io_read, file_io_seek, &cell, file_io_size(cell));
    if (status == KELVA_OK) {
      EXPECT_EQ(file_provider_init(&provider, reader.get()), KELVA_OK);
    }
  }
  // Closes the stream before the members, the temporary file among them, are destroyed.
  ~OpenFile() {
    if (cell != nullptr) std::fclose(cell);
  }
  kelva_test::TempFile file;
  file_io_cell cell = nullptr;
  std::unique_ptr<fmt_reader> reader = std::make_unique<fmt_reader>();
  file_provider provider{};
  kelva_status_t status = KELVA_ERR_IO;
};

TEST(FileProvider, InitFillsTheDescriptor) {
  kelva_test::FileSpec spec = kelva_test::simple_spec(4, 25, 3);
  // One column for each case: a bound of its own, zero, and a negative one; the last two fall back
  // to the global 0.5.
  spec.col_epsilon = {0.25, 0, -1};
  OpenFile f(kelva_test::build_file(spec));
  ASSERT_EQ(f.status, KELVA_OK);
  const block_provider& d = f.provider.desc;
  EXPECT_EQ(d.ctx, &f.provider);
  EXPECT_EQ(f.provider.reader, f.reader.get());
  EXPECT_EQ(d.num_blocks, 4u);
  EXPECT_EQ(d.num_cols, 3u);
  EXPECT_EQ(d.epsilon_b, 0.5);
  EXPECT_EQ(d.col_epsilon[0], 0.25);
  EXPECT_EQ(d.col_epsilon[1], 0.5);  // no bound of its own: the global one
  EXPECT_EQ(d.col_epsilon[2], 0.5);
  // Four blocks of 25 rows each.
  EXPECT_EQ(d.total_rows, 100u);
  EXPECT_EQ(d.columns, f.reader->columns);
  EXPECT_STREQ(d.columns[2].name, "c2");
  EXPECT_EQ(d.get_block_index, fp_get_block_index);
  EXPECT_EQ(d.get_block_data, fp_get_block_data);
  EXPECT_EQ(d.release_block, fp_release_block);
  EXPECT_EQ(d.get_col_stats, fp_get_col_stats);

  file_provider p{};
  EXPECT_EQ(file_provider_init(nullptr, f.reader.get()), KELVA_ERR_PARAM);
  EXPECT_EQ(file_provider_init(&p, nullptr), KELVA_ERR_PARAM);
}

TEST(FileProvider, IndexAndStatistics) {
  OpenFile f(kelva_test::build_file(kelva_test::simple_spec(3, 10, 2)));
  ASSERT_EQ(f.status, KELVA_OK);
  void* ctx = f.provider.desc.ctx;
  block_index_entry entry;
  ASSERT_EQ(fp_get_block_index(ctx, 2, &entry), KELVA_OK);
  EXPECT_EQ(entry.num_rows, 10u);
  // Two blocks of 10 rows come before block 2, so its first row is number 20 and the expected
  // timestamp is 1200.
  EXPECT_EQ(entry.ts_first, 1000 + 10 * 20);
  // Block 3 is one past the last of three, the smallest number that must be refused.
  EXPECT_EQ(fp_get_block_index(ctx, 3, &entry), KELVA_ERR_NOTFOUND);
  col_block_stats stats;
  ASSERT_EQ(fp_get_col_stats(ctx, 2, 1, &stats), KELVA_OK);
  EXPECT_EQ(stats.min, 20 * 2 + 0.25);
  EXPECT_EQ(stats.count, 10u);
  EXPECT_EQ(fp_get_col_stats(ctx, 2, 2, &stats), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(fp_get_col_stats(ctx, 3, 0, &stats), KELVA_ERR_NOTFOUND);
}

TEST(FileProvider, BlocksAreCopiedAndVerified) {
  Bytes bytes = kelva_test::build_file(kelva_test::simple_spec(5, 30));
  const uint64_t offset3 = kelva_test::block_offset_of(bytes, 1, 3);
  // Flips a single bit inside block 3's record. The file still opens and block 2 still verifies,
  // so the damage shows only when block 3 itself is fetched.
  bytes[offset3 + 60] ^= 0x04;
  OpenFile f(bytes);
  ASSERT_EQ(f.status, KELVA_OK);
  void* ctx = f.provider.desc.ctx;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(fp_get_block_data(ctx, 2, &data, &length), KELVA_OK);
  EXPECT_EQ(length, kelva_test::block_size_of(bytes, 1, 2));
  EXPECT_EQ(0, std::memcmp(data, bytes.data() + kelva_test::block_offset_of(bytes, 1, 2), length));
  fp_release_block(ctx, 2, data);

  // An address no allocation could return, so a stray write to the output pointer would be
  // noticed.
  const uint8_t* untouched = reinterpret_cast<const uint8_t*>(&length);
  data = untouched;
  length = 77;
  EXPECT_EQ(fp_get_block_data(ctx, 3, &data, &length), KELVA_ERR_CORRUPT);
  EXPECT_EQ(data, untouched);  // nothing handed out, nothing leaked
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(fp_get_block_data(ctx, 5, &data, &length), KELVA_ERR_NOTFOUND);

  // An index entry that claims more than the file holds is refused before any allocation.
  f.reader->index[1].size = 0xFFFFFFF0u;
  EXPECT_EQ(fp_get_block_data(ctx, 1, &data, &length), KELVA_ERR_FORMAT);
  // The stream failing underneath: the read's status, buffer freed.
  std::fclose(f.cell);
  // The null device is at its end at once, so the read comes up short. The length the reader took
  // at opening is unchanged, which lets the request pass the size check and reach the stream.
  // Replacing the cell also leaves the destructor a valid stream to close.
  f.cell = std::fopen("/dev/null", "rb");
  EXPECT_EQ(fp_get_block_data(ctx, 0, &data, &length), KELVA_ERR_IO);
}

}  // namespace
