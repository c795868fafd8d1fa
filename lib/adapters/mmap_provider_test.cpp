/*
 * Checks the mmap provider from the bottom up: first the bounds-checked cursor over a plain array,
 * then whole files that are built in memory, damaged at chosen bytes and opened by path. Each file
 * test goes through a fixture that opens on construction and closes on destruction, so a test
 * looks at the open status before it uses the descriptor. Damage is placed to show which stage
 * refuses it: the open itself, the bounds check on a fetch, or the block checksum.
 */
#include "adapters/mmap_provider.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/format/reader_test_support.h"

namespace {

using kelva_test::Bytes;

// The destructor body runs before the members are destroyed, so the mapping is released while the
// reader and the file object still exist. It also runs after a failed open, which relies on close
// accepting a provider that is already closed.
struct Mapped {
  explicit Mapped(const Bytes& bytes) : file(bytes) {
    status = mmap_provider_open(&provider, reader.get(), file.path());
  }
  ~Mapped() { mmap_provider_close(&provider); }
  kelva_test::TempFile file;
  std::unique_ptr<fmt_reader> reader = std::make_unique<fmt_reader>();
  mmap_provider provider{};
  kelva_status_t status = KELVA_ERR_IO;
};

// Looks at the two fields that closing resets; map_length keeps its old value and says nothing
// about whether a mapping exists.
void expect_closed(const mmap_provider& p) {
  EXPECT_EQ(p.map_base, nullptr);
  EXPECT_EQ(p.fd, -1);
}

TEST(MmapCursor, ReadAndSeekStayInsideTheBytes) {
  const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  mmap_cursor c{bytes, 10, 0};
  uint8_t out[4] = {};
  EXPECT_EQ(mmap_io_seek(10, 0, &c), KELVA_OK);  // the length itself is a valid target
  EXPECT_EQ(mmap_io_read(out, 1, &c), KELVA_ERR_IO);
  // A read of no bytes succeeds even at the end, where one byte already fails.
  EXPECT_EQ(mmap_io_read(out, 0, &c), KELVA_OK);
  EXPECT_EQ(mmap_io_seek(11, 0, &c), KELVA_ERR_IO);
  EXPECT_EQ(c.position, 10u);
  EXPECT_EQ(mmap_io_seek(-3, 2, &c), KELVA_OK);
  EXPECT_EQ(c.position, 7u);
  EXPECT_EQ(mmap_io_read(out, 3, &c), KELVA_OK);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(mmap_io_seek(-11, 1, &c), KELVA_ERR_IO);  // before the start
  EXPECT_EQ(c.position, 10u);
  EXPECT_EQ(mmap_io_seek(-10, 1, &c), KELVA_OK);
  EXPECT_EQ(c.position, 0u);
  // The distance back is 2^63, which has no positive int64_t; the seek forms it as -(offset + 1) +
  // 1 in unsigned arithmetic and finds it larger than the origin, 10.
  EXPECT_EQ(mmap_io_seek(INT64_MIN, 2, &c), KELVA_ERR_IO);
  EXPECT_EQ(mmap_io_seek(INT64_MAX, 1, &c), KELVA_ERR_IO);
  EXPECT_EQ(mmap_io_seek(-1, 0, &c), KELVA_ERR_IO);
  EXPECT_EQ(mmap_io_read(out, 4, &c), KELVA_OK);
  // The length is compared with the 6 bytes left. Adding it to position 4 would wrap to 3 and look
  // in range.
  EXPECT_EQ(mmap_io_read(out, UINT64_MAX, &c), KELVA_ERR_IO);
  EXPECT_EQ(c.position, 4u);
}

TEST(MmapProvider, ServesViewsIntoTheMapping) {
  kelva_test::FileSpec spec = kelva_test::simple_spec(5, 30, 2);
  spec.col_epsilon = {0.25, 0};
  Bytes bytes = kelva_test::build_file(spec);
  const uint64_t offset3 = kelva_test::block_offset_of(bytes, 2, 3);
  bytes[offset3 + 50] ^= 0x20;  // caught by the checksum when block 3 is first served
  Mapped m(bytes);
  ASSERT_EQ(m.status, KELVA_OK);
  const block_provider& d = m.provider.desc;
  EXPECT_EQ(d.ctx, &m.provider);
  EXPECT_EQ(d.num_blocks, 5u);
  EXPECT_EQ(d.total_rows, 150u);
  EXPECT_EQ(d.col_epsilon[0], 0.25);
  // Column 1 has a bound of 0 of its own, so it takes the global one; entry 2 is past the two
  // columns and stays as the open cleared it.
  EXPECT_EQ(d.col_epsilon[1], 0.5);
  EXPECT_EQ(d.col_epsilon[2], 0.0);
  // The descriptors are shared with the reader, not copied, so the reader has to outlive any use
  // of them.
  EXPECT_EQ(d.columns, m.reader->columns);
  EXPECT_EQ(m.provider.map_length, bytes.size());

  const uint8_t* data = nullptr;
  uint32_t length = 0;
  const uint64_t offset2 = kelva_test::block_offset_of(bytes, 2, 2);
  ASSERT_EQ(d.get_block_data(d.ctx, 2, &data, &length), KELVA_OK);
  // Equal addresses, not just equal bytes, prove that nothing was copied.
  EXPECT_EQ(data, m.provider.map_base + offset2);
  EXPECT_EQ(length, kelva_test::block_size_of(bytes, 2, 2));
  EXPECT_EQ(0, std::memcmp(data, bytes.data() + offset2, length));
  d.release_block(d.ctx, 2, data);
  // The damaged block is refused every time it is asked for, not only the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    data = nullptr;
    EXPECT_EQ(d.get_block_data(d.ctx, 3, &data, &length), KELVA_ERR_CORRUPT);
    EXPECT_EQ(data, nullptr);
  }
  EXPECT_EQ(d.get_block_data(d.ctx, 5, &data, &length), KELVA_ERR_NOTFOUND);

  block_index_entry entry;
  EXPECT_EQ(d.get_block_index(d.ctx, 4, &entry), KELVA_OK);
  EXPECT_EQ(d.get_block_index(d.ctx, 5, &entry), KELVA_ERR_NOTFOUND);
  col_block_stats stats;
  EXPECT_EQ(d.get_col_stats(d.ctx, 4, 1, &stats), KELVA_OK);
  EXPECT_EQ(stats.count, 30u);
  EXPECT_EQ(d.get_col_stats(d.ctx, 4, 2, &stats), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(d.get_col_stats(d.ctx, 5, 0, &stats), KELVA_ERR_NOTFOUND);
}

TEST(MmapProvider, IndexEntriesPastTheMappingAreFormat) {
  Bytes bytes = kelva_test::build_file(kelva_test::simple_spec(2, 10));
  // Block 1 claims to end one byte past the end of its area, then to start far beyond it
  // (a file shorter than its footer claims): the file is refused at open.
  const uint64_t entry = kelva_test::index_entry_pos(bytes, 1, 1);
  const uint32_t size = kelva_test::block_size_of(bytes, 1, 1);
  const uint64_t footer = kelva_test::footer_offset_of(bytes);
  // The last offset is 2^64 - 6, where adding a size of 6 or more wraps to a small number, so a
  // plain offset + size test would let it through.
  for (const uint64_t offset : {footer - size + 1, uint64_t{1} << 40, ~uint64_t{0} - 5}) {
    Bytes damaged = bytes;
    kelva::store_u64_le(damaged.data() + entry, offset);
    Mapped m(damaged);
    EXPECT_EQ(m.status, KELVA_ERR_FORMAT) << offset;
    expect_closed(m.provider);
  }
  // The provider still bounds what it serves by the mapping, whatever the index says.
  Mapped m(bytes);
  ASSERT_EQ(m.status, KELVA_OK);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // The index is changed after the open so that the fetch's own check is reached: size - 1 bytes
  // remain from this offset, one too few.
  m.reader->index[1].offset = bytes.size() - size + 1;
  EXPECT_EQ(mp_get_block_data(&m.provider, 1, &data, &length), KELVA_ERR_FORMAT);
  // Now the record ends exactly at the end of the file and passes the bounds check, but the bytes
  // there are not block 1's, so the checksum refuses them. The fetch before stopped ahead of the
  // checksum and left no outcome behind.
  m.reader->index[1].offset = bytes.size() - size;
  EXPECT_EQ(mp_get_block_data(&m.provider, 1, &data, &length), KELVA_ERR_CORRUPT);
}

TEST(MmapProvider, FailedOpensLeaveItClosed) {
  mmap_provider p{};
  auto reader = std::make_unique<fmt_reader>();
  EXPECT_EQ(mmap_provider_open(&p, reader.get(), "/nonexistent/kelva/file.kelva"), KELVA_ERR_IO);
  expect_closed(p);
  {
    Mapped empty(Bytes{});
    EXPECT_EQ(empty.status, KELVA_ERR_IO);
    expect_closed(empty.provider);
    // The buffered path then rejects the empty file as too short.
    kelva_test::MemSource source;
    Bytes none;
    source.bytes = &none;
    EXPECT_EQ(fmt_reader_open(reader.get(), kelva_test::mem_read, kelva_test::mem_seek, &source, 0),
              KELVA_ERR_FORMAT);
  }
  Bytes bytes = kelva_test::build_file(kelva_test::simple_spec(1, 10));
  bytes[6] = 8;
  {
    Mapped bad(bytes);
    EXPECT_EQ(bad.status, KELVA_ERR_VERSION);
    expect_closed(bad.provider);
  }
  // Takes away the 8 that gave KELVA_ERR_VERSION before byte 1 is damaged.
  bytes[6] = 3;
  bytes[1] = 'X';
  {
    Mapped bad(bytes);
    EXPECT_EQ(bad.status, KELVA_ERR_FORMAT);
    expect_closed(bad.provider);
    mmap_provider_close(&bad.provider);  // again: nothing further
    expect_closed(bad.provider);
  }
  // Missing arguments leave the record untouched.
  p.fd = 1234;
  EXPECT_EQ(mmap_provider_open(&p, nullptr, "x"), KELVA_ERR_PARAM);
  EXPECT_EQ(mmap_provider_open(&p, reader.get(), nullptr), KELVA_ERR_PARAM);
  // 1234 is a marker, not a descriptor this test opened, so p must not be passed to
  // mmap_provider_close after this: that would close whatever has the number.
  EXPECT_EQ(p.fd, 1234);
  EXPECT_EQ(mmap_provider_open(nullptr, reader.get(), "x"), KELVA_ERR_PARAM);
  mmap_provider_close(nullptr);
}

TEST(MmapProvider, CloseTwice) {
  Mapped m(kelva_test::build_file(kelva_test::simple_spec(1, 10)));
  ASSERT_EQ(m.status, KELVA_OK);
  EXPECT_NE(m.provider.map_base, nullptr);
  EXPECT_GE(m.provider.fd, 0);
  mmap_provider_close(&m.provider);
  expect_closed(m.provider);
  // The first close left a null base and fd -1, so this one skips both system calls; closing the
  // old number again could hit a descriptor opened since.
  mmap_provider_close(&m.provider);
  expect_closed(m.provider);
}

}  // namespace
