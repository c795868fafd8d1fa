#include "core/codecs/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Bit-at-a-time CRC-32C, written independently of the table code it checks.
uint32_t bitwise_register(uint32_t reg, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ 0x82F63B78u : reg >> 1;
  }
  return reg;
}

const char kCheck[] = "123456789";

TEST(Crc32c, KnownVectors) {
  EXPECT_EQ(kelva_crc32c_of(kCheck, 9), 0xE3069283u);
  EXPECT_EQ(kelva_crc32c(0, kCheck, 9), 0xE3069283u);
  EXPECT_EQ(kelva_crc32c_of(nullptr, 0), 0u);
  EXPECT_EQ(kelva_crc32c_of("", 0), 0u);
  // Published iSCSI test vectors: 32 zero bytes and 32 bytes of 0xFF.
  uint8_t zeros[32] = {};
  uint8_t ones[32];
  std::memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(kelva_crc32c_of(zeros, sizeof zeros), 0x8A9136AAu);
  EXPECT_EQ(kelva_crc32c_of(ones, sizeof ones), 0x62A8AB43u);
}

TEST(Crc32c, RegisterAndChaining) {
  EXPECT_EQ(~kelva_crc32c_update(0xFFFFFFFFu, kCheck, 9), 0xE3069283u);
  const uint32_t split =
      kelva_crc32c_update(kelva_crc32c_update(0xFFFFFFFFu, kCheck, 4), kCheck + 4, 5);
  EXPECT_EQ(split, kelva_crc32c_update(0xFFFFFFFFu, kCheck, 9));
  EXPECT_EQ(kelva_crc32c(kelva_crc32c(0, kCheck, 4), kCheck + 4, 5), 0xE3069283u);
  EXPECT_EQ(kelva_crc32c(5, kCheck, 0), 5u);
  EXPECT_EQ(kelva_crc32c(5, nullptr, 0), 5u);
  EXPECT_EQ(kelva_crc32c_update(0x12345678u, kCheck, 0), 0x12345678u);
}

// Every path must give the bit-at-a-time register for every length, alignment and
// starting register, including the tails shorter than eight bytes.
TEST(Crc32c, FastPathsMatchReference) {
  std::mt19937_64 rng(20261218);
  // Long enough for several rounds of the three interleaved lanes of the instruction path.
  std::vector<uint8_t> buffer(12 * 1024 + 16);
  for (auto& b : buffer) b = static_cast<uint8_t>(rng());
  const bool hw = kelva_crc32c_hw_available() != 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const size_t offset = rng() % 16;
    const size_t length = trial < 100 ? static_cast<size_t>(trial) : rng() % (buffer.size() - 15);
    const uint32_t reg = static_cast<uint32_t>(rng());
    const uint8_t* p = buffer.data() + offset;
    const uint32_t expected = bitwise_register(reg, p, length);
    ASSERT_EQ(kelva_crc32c_update_bytewise(reg, p, length), expected) << length << " @" << offset;
    ASSERT_EQ(kelva_crc32c_update_slice8(reg, p, length), expected) << length << " @" << offset;
    ASSERT_EQ(kelva_crc32c_update(reg, p, length), expected) << length << " @" << offset;
    if (hw) {
      ASSERT_EQ(kelva_crc32c_update_hw(reg, p, length), expected) << length << " @" << offset;
    }
    // Any split point gives the same register as one call.
    const size_t cut = length == 0 ? 0 : rng() % (length + 1);
    ASSERT_EQ(kelva_crc32c_update(kelva_crc32c_update(reg, p, cut), p + cut, length - cut),
              expected);
  }
}

}  // namespace
