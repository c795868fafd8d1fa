/*
 * Checks that the listed status codes keep their numeric values and texts, and that numbers
 * outside 0 to -11 give "unknown error".
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kelva.h"

namespace {

TEST(StatusStr, EveryStatusHasItsMessage) {
  const struct {
    kelva_status_t status;
    int value;
    const char* message;
  } cases[] = {
      {KELVA_OK, 0, "OK"},
      {KELVA_ERR_IO, -1, "I/O error"},
      {KELVA_ERR_FORMAT, -2, "format error"},
      {KELVA_ERR_MEMORY, -3, "out of memory"},
      {KELVA_ERR_PARAM, -4, "invalid parameter"},
      {KELVA_ERR_CODEC, -5, "codec error"},
      {KELVA_ERR_QUERY, -6, "query error"},
      {KELVA_ERR_NOTFOUND, -7, "not found"},
      {KELVA_ERR_NOTIMPL, -8, "not implemented"},
      {KELVA_ERR_CORRUPT, -9, "data corruption (CRC mismatch)"},
      {KELVA_ERR_VERSION, -10, "unsupported format version"},
      {KELVA_ERR_FULL, -11, "file is full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.status), c.value);
    EXPECT_EQ(std::string(kelva_status_str(c.status)), c.message) << c.value;
  }
}

TEST(StatusStr, OutOfRangeIsUnknown) {
  // 1 and -12 are the nearest neighbours of the valid range. INT_MIN has no positive counterpart
  // in int, so a lookup that negated the code to index a table would overflow on it.
  for (int value : {1, 2, -12, -13, 100, -1000, INT_MAX, INT_MIN, INT_MIN + 9}) {
    EXPECT_EQ(std::string(kelva_status_str(static_cast<kelva_status_t>(value))), "unknown error")
        << value;
  }
}

}  // namespace
