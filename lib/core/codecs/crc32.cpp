// CRC-32C with tables built at compile time, so no thread ever sees a half-built table.
// The byte-at-a-time loop is the definition; slicing-by-8 and, on x86-64 processors that
// have it, the SSE4.2 crc32 instruction give the same register for every input.
#include "core/codecs/crc32.h"

#include <array>

#include "core/bytes.h"

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

using Table = std::array<std::array<uint32_t, 256>, 8>;

// tables[0][j] is the reflected CRC of byte j; tables[k][j] advances tables[k-1][j] by
// one zero byte, so eight lookups fold eight input bytes at once.
constexpr Table make_tables() {
  Table tables{};
  for (uint32_t j = 0; j < 256; ++j) {
    uint32_t r = j;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ kPolynomial : r >> 1;
    tables[0][j] = r;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t j = 0; j < 256; ++j) {
      const uint32_t prev = tables[k - 1][j];
      tables[k][j] = tables[0][prev & 0xFFu] ^ (prev >> 8);
    }
  }
  return tables;
}

constexpr Table kTables = make_tables();
static_assert(kTables[0][0x80] == kPolynomial);

constexpr uint32_t bytewise(uint32_t r, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) r = kTables[0][(r ^ p[i]) & 0xFFu] ^ (r >> 8);
  return r;
}

constexpr uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(~bytewise(0xFFFFFFFFu, kCheck, sizeof kCheck) == 0xE3069283u);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELVA_CRC_HW 1

// The instruction has a latency of three cycles but accepts one word a cycle, so long inputs
// run as three interleaved lanes of kLane bytes. The register is linear in its start value:
// feeding a lane from 0 and shifting the previous register over kLane zero bytes, then
// xoring the two, equals feeding the lane from the previous register.
constexpr size_t kLane = 1024;

using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr uint32_t zero_bytes(uint32_t r, size_t n) {
  for (size_t i = 0; i < n; ++i) r = kTables[0][r & 0xFFu] ^ (r >> 8);
  return r;
}

// shift[k][b]: the register that byte k of the start value being b turns into after kLane
// zero bytes; the shifted register is the xor over its four bytes.
constexpr ShiftTable make_shift_table() {
  uint32_t basis[32] = {};
  for (int bit = 0; bit < 32; ++bit) basis[bit] = zero_bytes(uint32_t{1} << bit, kLane);
  ShiftTable table{};
  for (int k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t r = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (b & (1u << bit)) r ^= basis[8 * k + bit];
      }
      table[k][b] = r;
    }
  }
  return table;
}

constexpr ShiftTable kShift = make_shift_table();

inline uint32_t shift_lane(uint32_t r) {
  return kShift[0][r & 0xFFu] ^ kShift[1][(r >> 8) & 0xFFu] ^ kShift[2][(r >> 16) & 0xFFu] ^
         kShift[3][r >> 24];
}

__attribute__((target("sse4.2"))) uint32_t hw_update(uint32_t r, const uint8_t* p, size_t n) {
  while (n >= 3 * kLane) {
    uint64_t a = r, b = 0, c = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      a = __builtin_ia32_crc32di(a, kelva::load_u64_le(p + i));
      b = __builtin_ia32_crc32di(b, kelva::load_u64_le(p + kLane + i));
      c = __builtin_ia32_crc32di(c, kelva::load_u64_le(p + 2 * kLane + i));
    }
    r = shift_lane(shift_lane(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
        static_cast<uint32_t>(c);
    p += 3 * kLane;
    n -= 3 * kLane;
  }
  uint64_t r64 = r;
  while (n >= 8) {
    r64 = __builtin_ia32_crc32di(r64, kelva::load_u64_le(p));
    p += 8;
    n -= 8;
  }
  uint32_t r32 = static_cast<uint32_t>(r64);
  while (n > 0) {
    r32 = __builtin_ia32_crc32qi(r32, *p++);
    --n;
  }
  return r32;
}

// A function-local static: its first initialisation is thread-safe and cannot run before
// the processor model is known, whatever the order of static constructors.
bool have_hw() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return have;
}
#endif

}  // namespace

extern "C" {

uint32_t kelva_crc32c_update_bytewise(uint32_t reg, const void* data, size_t length) {
  if (length == 0) return reg;
  return bytewise(reg, static_cast<const uint8_t*>(data), length);
}

uint32_t kelva_crc32c_update_slice8(uint32_t reg, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t r = reg;
  while (length >= 8) {
    const uint32_t lo = kelva::load_u32_le(p) ^ r;
    const uint32_t hi = kelva::load_u32_le(p + 4);
    r = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
        kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  return length == 0 ? r : bytewise(r, p, length);
}

int kelva_crc32c_hw_available(void) {
#ifdef KELVA_CRC_HW
  return have_hw() ? 1 : 0;
#else
  return 0;
#endif
}

uint32_t kelva_crc32c_update_hw(uint32_t reg, const void* data, size_t length) {
#ifdef KELVA_CRC_HW
  if (length == 0) return reg;
  return hw_update(reg, static_cast<const uint8_t*>(data), length);
#else
  return kelva_crc32c_update_slice8(reg, data, length);
#endif
}

uint32_t kelva_crc32c_update(uint32_t reg, const void* data, size_t length) {
  if (length == 0) return reg;
#ifdef KELVA_CRC_HW
  if (have_hw()) return hw_update(reg, static_cast<const uint8_t*>(data), length);
#endif
  return kelva_crc32c_update_slice8(reg, data, length);
}

uint32_t kelva_crc32c(uint32_t crc, const void* data, size_t length) {
  if (length == 0) return crc;
  return ~kelva_crc32c_update(~crc, data, length);
}

uint32_t kelva_crc32c_of(const void* data, size_t length) { return kelva_crc32c(0, data, length); }

}  // extern "C"
