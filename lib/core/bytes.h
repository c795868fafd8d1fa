// Little-endian loads and stores, zigzag mapping and unsigned LEB128 varints.
//
// Every codec and the container format read and write fields only through these helpers:
// they go through memcpy, so unaligned positions and aliasing are safe, and the varint
// reader checks every byte against the end of its input.
#ifndef KELVA_CORE_BYTES_H
#define KELVA_CORE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelva {

inline uint16_t load_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_u64_le(const uint8_t* p) {
  return static_cast<uint64_t>(load_u32_le(p)) | (static_cast<uint64_t>(load_u32_le(p + 4)) << 32);
}
inline int64_t load_i64_le(const uint8_t* p) { return static_cast<int64_t>(load_u64_le(p)); }
inline double load_f64_le(const uint8_t* p) {
  const uint64_t bits = load_u64_le(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline void store_u16_le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_i64_le(uint8_t* p, int64_t v) { store_u64_le(p, static_cast<uint64_t>(v)); }
inline void store_f64_le(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  store_u64_le(p, bits);
}

inline uint64_t f64_bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
inline double f64_from_bits(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Zigzag: 0, -1, 1, -2, ... map to 0, 1, 2, 3, ...; defined for every int64 value.
inline uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~uint64_t{0} : uint64_t{0});
}
inline int64_t zigzag_decode(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1)); }

// Wrapping arithmetic on int64 without undefined behaviour.
inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

constexpr size_t kMaxVarintBytes = 10;

// Writes v as unsigned LEB128 into p (room for kMaxVarintBytes); returns bytes written.
inline size_t varint_put_u64(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<uint8_t>(v);
  return n;
}

// Bytes varint_put_u64 would write for v.
inline size_t varint_size_u64(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Reads an unsigned LEB128 value from [p, limit). Returns the position after it, or null
// when the input ends inside the value or the value does not fit 64 bits.
inline const uint8_t* varint_get_u64(const uint8_t* p, const uint8_t* limit, uint64_t* out) {
  uint64_t result = 0;
  for (unsigned shift = 0; shift < 64 && p < limit; shift += 7) {
    const uint64_t byte = *p++;
    if (shift == 63 && byte > 1) return nullptr;
    result |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *out = result;
      return p;
    }
  }
  return nullptr;
}

}  // namespace kelva

#endif  // KELVA_CORE_BYTES_H
