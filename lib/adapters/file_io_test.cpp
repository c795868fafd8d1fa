/*
 * Checks the stream callbacks and file_io_size against real temporary files. Byte i of a prepared
 * file holds i modulo 256, so a value read back reveals the position it came from. A test calls
 * open_with before it touches stream_, then hands the callbacks the address of a local cell
 * holding that stream.
 */
#include "adapters/file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A temporary file holding `size` bytes 0, 1, 2, ..., opened for reading and writing.
class FileIoTest : public ::testing::Test {
 protected:
  void open_with(size_t size) {
    char name[] = "/tmp/kelva_file_io_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Recorded before the reopen, so TearDown deletes the file even if fopen fails.
    path_ = name;
    close(fd);
    // The mode truncates the empty file mkstemp made and allows both writing the pattern and
    // reading it back.
    stream_ = std::fopen(path_.c_str(), "w+b");
    ASSERT_NE(stream_, nullptr);
    for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>(i & 0xFF), stream_);
    std::rewind(stream_);
  }
  // Both checks matter: tests that never call open_with leave the stream null and the path empty.
  void TearDown() override {
    if (stream_ != nullptr) std::fclose(stream_);
    if (!path_.empty()) std::remove(path_.c_str());
  }
  FILE* stream_ = nullptr;
  std::string path_;
};

TEST_F(FileIoTest, SizeOfEmptyFileIsZeroAndKeepsPosition) {
  open_with(0);
  EXPECT_EQ(file_io_size(stream_), 0u);
  EXPECT_EQ(std::ftell(stream_), 0);
}

TEST_F(FileIoTest, SizeRestoresThePosition) {
  open_with(100);
  ASSERT_EQ(std::fseek(stream_, 40, SEEK_SET), 0);
  EXPECT_EQ(file_io_size(stream_), 100u);
  EXPECT_EQ(std::ftell(stream_), 40);
  // Reading the byte shows that the stream really continues at 40, not merely that ftell says so.
  EXPECT_EQ(std::fgetc(stream_), 40);
}

TEST_F(FileIoTest, SizeOfNullStreamIsZero) { EXPECT_EQ(file_io_size(nullptr), 0u); }

TEST_F(FileIoTest, ReadIsAllOrNothing) {
  open_with(16);
  file_io_cell cell = stream_;
  uint8_t buf[10] = {};
  ASSERT_EQ(file_io_seek(10, 0, &cell), KELVA_OK);
  // Six bytes remain: a ten-byte read is a failure, not a short success.
  EXPECT_EQ(file_io_read(buf, 10, &cell), KELVA_ERR_IO);
  // The seek also clears the end-of-file state the short read left behind; bytes 4 to 13 are then
  // well inside the 16.
  ASSERT_EQ(file_io_seek(4, 0, &cell), KELVA_OK);
  ASSERT_EQ(file_io_read(buf, 10, &cell), KELVA_OK);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], 4 + i);
  EXPECT_EQ(file_io_read(buf, 0, &cell), KELVA_OK);
}

TEST_F(FileIoTest, SeekFromEachOrigin) {
  open_with(50);
  file_io_cell cell = stream_;
  uint8_t b = 0;
  struct Case {
    int64_t offset;
    int whence;
    // Traced: 7 is read and leaves position 8; 2 further is 10, leaving 11; 5 before the end of 50
    // is 45, leaving 46; 3 back is 43. Reordering the cases changes the relative results.
    int expect;
  } cases[] = {{7, 0, 7}, {2, 1, 10}, {-5, 2, 45}, {-3, 1, 43}};
  // Each read advances one byte, which the relative seeks build on.
  for (const Case& c : cases) {
    ASSERT_EQ(file_io_seek(c.offset, c.whence, &cell), KELVA_OK) << c.whence;
    ASSERT_EQ(file_io_read(&b, 1, &cell), KELVA_OK);
    EXPECT_EQ(b, c.expect);
  }
  EXPECT_EQ(file_io_seek(0, 3, &cell), KELVA_ERR_IO);
  EXPECT_EQ(file_io_seek(-1, 0, &cell), KELVA_ERR_IO);
}

TEST_F(FileIoTest, WriteAppendsAndZeroLengthSucceeds) {
  open_with(0);
  file_io_cell cell = stream_;
  const uint8_t bytes[3] = {9, 8, 7};
  EXPECT_EQ(file_io_write(bytes, 0, &cell), KELVA_OK);
  EXPECT_EQ(file_io_write(bytes, 3, &cell), KELVA_OK);
  EXPECT_EQ(file_io_write(bytes, 2, &cell), KELVA_OK);
  std::fflush(stream_);
  EXPECT_EQ(file_io_size(stream_), 5u);
  // The file now holds 9 8 7 9 8, so offset 3 is where the second write began. The seek is also
  // what lets the stream turn from writing to reading.
  ASSERT_EQ(file_io_seek(3, 0, &cell), KELVA_OK);
  uint8_t back[2] = {};
  ASSERT_EQ(file_io_read(back, 2, &cell), KELVA_OK);
  EXPECT_EQ(back[0], 9);
  EXPECT_EQ(back[1], 8);
}

TEST_F(FileIoTest, MissingCellOrStreamIsAnIoError) {
  uint8_t b = 0;
  file_io_cell empty = nullptr;
  EXPECT_EQ(file_io_write(&b, 1, nullptr), KELVA_ERR_IO);
  EXPECT_EQ(file_io_write(&b, 1, &empty), KELVA_ERR_IO);
  EXPECT_EQ(file_io_read(&b, 1, &empty), KELVA_ERR_IO);
  EXPECT_EQ(file_io_seek(0, 0, &empty), KELVA_ERR_IO);
}

TEST_F(FileIoTest, WriteToAFullDeviceFails) {
  // Writes to this Linux device fail for lack of space. With buffering, the single byte would be
  // accepted and the error would surface only at a later flush.
  FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  // Unbuffered, so the refusal reaches the write itself.
  std::setvbuf(full, nullptr, _IONBF, 0);
  file_io_cell cell = full;
  const uint8_t b = 1;
  EXPECT_EQ(file_io_write(&b, 1, &cell), KELVA_ERR_IO);
  std::fclose(full);
}

}  // namespace
