// Entropy-coded grid frames; the layout is in entropy.h.
#include "core/codecs/entropy.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "core/bytes.h"
#include "core/common.h"

namespace {

constexpr uint32_t kStateLow = uint32_t{1} << 23;  // states lie in [2^23, 2^31)
constexpr uint32_t kStateHigh = uint32_t{1} << 31;
constexpr uint32_t kSlotMask = GRID_CODED_SCALE - 1;
constexpr unsigned kDirect = 16;  // symbols that stand for their own value
constexpr size_t kMaxFrameRows = 65535;
// Coded bytes a symbol may move out (two) and extra bits it may carry (62), in bytes.
constexpr size_t kMaxBytesPerRow = 2 + 8;

// Value and extra bit count of each symbol.
struct symbol_table {
  uint64_t base[GRID_CODED_SYMBOLS];
  uint8_t bits[GRID_CODED_SYMBOLS];
  constexpr symbol_table() : base(), bits() {
    for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
      if (s < kDirect) {
        base[s] = s;
        bits[s] = 0;
        continue;
      }
      const unsigned c = s - kDirect;
      const unsigned b = c / 2 + 5;  // bit length
      base[s] = uint64_t{2u + (c & 1u)} << (b - 2);
      bits[s] = static_cast<uint8_t>(b - 2);
    }
  }
};
constexpr symbol_table kSymbols;

// The symbol of z, its extra bits and their count.
inline unsigned symbol_of(uint64_t z, unsigned* nbits, uint64_t* extra) {
  if (z < kDirect) {
    *nbits = 0;
    *extra = 0;
    return static_cast<unsigned>(z);
  }
  const unsigned b = 64 - static_cast<unsigned>(std::countl_zero(z));
  *nbits = b - 2;
  *extra = z & ((uint64_t{1} << (b - 2)) - 1);
  return kDirect + 2 * (b - 5) + static_cast<unsigned>((z >> (b - 2)) & 1u);
}

inline uint64_t field_z(uint64_t field) {
  return kelva::zigzag_encode(static_cast<int64_t>(field));
}

// Extra bits read backwards from the end of a body, least significant first; past the
// body's start they read as zeros.
struct extra_reader {
  const uint8_t* start;
  const uint8_t* at;
  uint64_t acc = 0;
  unsigned held = 0;

  uint64_t get(unsigned n) {  // n <= 62
    if (n > 32) {
      const uint64_t low = get(32);
      return low | get(n - 32) << 32;
    }
    if (held < n) {
      while (held <= 56) {
        const uint64_t byte = at > start ? *--at : 0;
        acc |= byte << held;
        held += 8;
      }
    }
    const uint64_t v = acc & ((uint64_t{1} << n) - 1);
    acc >>= n;
    held -= n;
    return v;
  }
};

// Extra bits written forward, least significant first.
struct extra_writer {
  uint8_t* at;
  uint64_t acc = 0;
  unsigned held = 0;

  void put(uint64_t v, unsigned n) {  // n <= 62
    if (n > 32) {
      put(v & 0xFFFFFFFFu, 32);
      put(v >> 32, n - 32);
      return;
    }
    acc |= v << held;  // held < 8
    held += n;
    while (held >= 8) {
      *at++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
  void finish() {
    if (held > 0) *at++ = static_cast<uint8_t>(acc);
    held = 0;
  }
};

// Decodes `to` fields of a frame and integrates them, K the difference order.
template <unsigned K>
void decode_frame(const grid_coded_section& sec, const uint8_t* slots, const grid_coded_frame& f,
                  size_t to, int64_t* q) {
  const uint8_t* p = f.body;
  const uint8_t* const end = f.body + f.length;
  uint32_t x = kStateLow;
  if (f.length >= 4) {
    x = kelva::load_u32_le(p);
    p += 4;
    if (x < kStateLow || x >= kStateHigh) x = kStateLow;  // refused when the frame is read
  }
  extra_reader extras{p, end};
  const auto next = [&]() -> uint64_t {
    const uint32_t slot = x & kSlotMask;
    const unsigned s = slots[slot];
    x = sec.freq[s] * (x >> GRID_CODED_SCALE_BITS) + slot - sec.cum[s];
    // From a state in range, at most two bytes bring it back.
    if (x < kStateLow) {
      x = x << 8 | (p < end ? *p++ : 0u);
      if (x < kStateLow) x = x << 8 | (p < end ? *p++ : 0u);
    }
    uint64_t z = s;
    if (s >= kDirect) z = kSymbols.base[s] + extras.get(kSymbols.bits[s]);
    return static_cast<uint64_t>(kelva::zigzag_decode(z));
  };
  const uint64_t origin = sec.origin;
  const uint64_t mult = sec.mult;
  uint64_t d[K + 1] = {};
  size_t i = 0;
  // The first rows carry differences of their own order: u itself, the first difference...
  for (; i < to && i < K; ++i) {
    d[i] = next();
    for (size_t j = i; j-- > 0;) d[j] += d[j + 1];
    q[i] = static_cast<int64_t>(origin + mult * d[0]);
  }
  for (; i < to; ++i) {
    d[K] = next();
    for (size_t j = K; j-- > 0;) d[j] += d[j + 1];
    q[i] = static_cast<int64_t>(origin + mult * d[0]);
  }
}

// Fields of a frame at the given order, in place over its reduced indices.
void difference(uint64_t* t, size_t k, unsigned level) {
  for (size_t i = k; i-- > level;) t[i] -= t[i - 1];
}

// Quantised frequencies of the counts: every symbol seen keeps at least 1, the total is
// the scale; false when no symbol was seen.
bool normalise(const uint32_t* count, unsigned symbols, uint16_t* freq) {
  uint64_t total = 0;
  for (unsigned s = 0; s < symbols; ++s) total += count[s];
  if (total == 0) return false;
  uint32_t sum = 0;
  unsigned largest = 0;
  for (unsigned s = 0; s < symbols; ++s) {
    freq[s] = 0;
    if (count[s] == 0) continue;
    uint64_t f = uint64_t{count[s]} * GRID_CODED_SCALE / total;
    if (f == 0) f = 1;
    freq[s] = static_cast<uint16_t>(f);
    sum += static_cast<uint32_t>(f);
    if (count[s] > count[largest]) largest = s;
  }
  if (sum < GRID_CODED_SCALE) {
    freq[largest] = static_cast<uint16_t>(freq[largest] + (GRID_CODED_SCALE - sum));
    return true;
  }
  while (sum > GRID_CODED_SCALE) {  // symbols raised to 1 are paid for by the most frequent
    unsigned most = 0;
    for (unsigned s = 1; s < symbols; ++s) {
      if (freq[s] > freq[most]) most = s;
    }
    const uint32_t spare = freq[most] - 1u;
    const uint32_t take = spare < sum - GRID_CODED_SCALE ? spare : sum - GRID_CODED_SCALE;
    freq[most] = static_cast<uint16_t>(freq[most] - take);
    sum -= take;
  }
  return true;
}

// Bits a symbol costs at a quantised frequency.
double symbol_bits(uint32_t count, uint64_t total) {
  return count == 0 ? 0.0 : std::log2(static_cast<double>(total) / count) * count;
}

// Codes one frame's fields into out (room for k * kMaxBytesPerRow + 4 bytes); returns the
// body's length.
size_t encode_frame(const grid_coded_section& sec, const uint64_t* fields, size_t k,
                    uint8_t* scratch, uint8_t* out) {
  // The coded bytes go into the scratch from its end down, the extra bits into out's
  // tail, forward; then both are laid out in body order.
  uint8_t* const coded_end = scratch + k * 2 + 4;
  uint8_t* ptr = coded_end;
  extra_writer extras{scratch + k * 2 + 4};
  for (size_t i = 0; i < k; ++i) {
    unsigned nbits = 0;
    uint64_t extra = 0;
    symbol_of(field_z(fields[i]), &nbits, &extra);
    extras.put(extra, nbits);
  }
  extras.finish();
  const size_t extra_len = static_cast<size_t>(extras.at - coded_end);
  uint32_t x = kStateLow;
  for (size_t i = k; i-- > 0;) {
    unsigned nbits = 0;
    uint64_t extra = 0;
    const unsigned s = symbol_of(field_z(fields[i]), &nbits, &extra);
    const uint32_t f = sec.freq[s];
    const uint32_t x_max = ((kStateLow >> GRID_CODED_SCALE_BITS) << 8) * f;
    while (x >= x_max) {
      *--ptr = static_cast<uint8_t>(x);
      x >>= 8;
    }
    x = ((x / f) << GRID_CODED_SCALE_BITS) + (x % f) + sec.cum[s];
  }
  if (x == kStateLow && ptr == coded_end && extra_len == 0) return 0;
  ptr -= 4;
  kelva::store_u32_le(ptr, x);
  const size_t coded_len = static_cast<size_t>(coded_end - ptr);
  std::memcpy(out, ptr, coded_len);
  for (size_t e = 0; e < extra_len; ++e) out[coded_len + e] = coded_end[extra_len - 1 - e];
  return coded_len + extra_len;
}

// Largest common divisor of the indices' distances from the first one (1 when all equal).
uint64_t common_step(const int64_t* q, size_t n) {
  uint64_t g = 0;
  for (size_t i = 1; i < n && g != 1; ++i) {
    const int64_t d = kelva::wrap_sub(q[i], q[0]);
    const uint64_t a = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    g = std::gcd(g, a);
  }
  return g == 0 ? 1 : g;
}

}  // namespace

extern "C" {

bool grid_coded_read_section(const uint8_t* p, const uint8_t* end, grid_coded_section* out) {
  if (p >= end) return false;
  out->order = *p++;
  if (out->order > GRID_CODED_MAX_ORDER) return false;
  uint64_t origin = 0;
  uint64_t symbols = 0;
  if ((p = kelva::varint_get_u64(p, end, &origin)) == nullptr) return false;
  if ((p = kelva::varint_get_u64(p, end, &out->mult)) == nullptr) return false;
  if ((p = kelva::varint_get_u64(p, end, &symbols)) == nullptr) return false;
  if (symbols > GRID_CODED_SYMBOLS) return false;
  out->origin = static_cast<uint64_t>(kelva::zigzag_decode(origin));
  uint32_t sum = 0;
  for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
    uint64_t f = 0;
    if (s < symbols && (p = kelva::varint_get_u64(p, end, &f)) == nullptr) return false;
    if (f > GRID_CODED_SCALE) return false;
    out->freq[s] = static_cast<uint16_t>(f);
    out->cum[s] = static_cast<uint16_t>(sum);
    sum += static_cast<uint32_t>(f);
  }
  if (sum != GRID_CODED_SCALE) return false;
  out->frames = p;
  return true;
}

bool grid_coded_read_frame(const uint8_t* p, const uint8_t* end, grid_coded_frame* out) {
  uint64_t length = 0;
  if ((p = kelva::varint_get_u64(p, end, &length)) == nullptr) return false;
  if (length > static_cast<uint64_t>(end - p)) return false;
  if (length > 0) {
    if (length < 4) return false;
    const uint32_t x = kelva::load_u32_le(p);
    if (x < kStateLow || x >= kStateHigh) return false;
  }
  out->body = p;
  out->length = static_cast<size_t>(length);
  out->next = p + length;
  return true;
}

void grid_coded_slots(const grid_coded_section* section, uint8_t* slots) {
  for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
    std::memset(slots + section->cum[s], static_cast<int>(s), section->freq[s]);
  }
}

void grid_coded_indices(const grid_coded_section* section, const uint8_t* slots,
                        const grid_coded_frame* frame, size_t to, int64_t* q) {
  switch (section->order) {
    case 0:
      return decode_frame<0>(*section, slots, *frame, to, q);
    case 1:
      return decode_frame<1>(*section, slots, *frame, to, q);
    case 2:
      return decode_frame<2>(*section, slots, *frame, to, q);
    case 3:
      return decode_frame<3>(*section, slots, *frame, to, q);
    case 4:
      return decode_frame<4>(*section, slots, *frame, to, q);
    case 5:
      return decode_frame<5>(*section, slots, *frame, to, q);
    case 6:
      return decode_frame<6>(*section, slots, *frame, to, q);
    default:
      return decode_frame<7>(*section, slots, *frame, to, q);
  }
}

size_t grid_coded_encode(const int64_t* q, size_t n, size_t frame_rows, unsigned max_order,
                         uint8_t* out, size_t capacity) {
  if (n == 0 || frame_rows == 0 || frame_rows > kMaxFrameRows) return 0;
  if (max_order > GRID_CODED_MAX_ORDER) max_order = GRID_CODED_MAX_ORDER;
  grid_coded_section sec{};
  sec.origin = static_cast<uint64_t>(q[0]);
  sec.mult = common_step(q, n);
  kelva::HeapArray<uint64_t> u = kelva::make_heap_array<uint64_t>(n);
  kelva::HeapArray<uint64_t> t = kelva::make_heap_array<uint64_t>(frame_rows);
  kelva::HeapArray<uint8_t> scratch =
      kelva::make_heap_array<uint8_t>(frame_rows * kMaxBytesPerRow + 8);
  if (!u || !t || !scratch) return 0;
  const int64_t mult = static_cast<int64_t>(sec.mult);
  for (size_t i = 0; i < n; ++i) u[i] = static_cast<uint64_t>(kelva::wrap_sub(q[i], q[0]) / mult);

  // Symbol counts and extra bits of every order, over all frames.
  uint32_t count[GRID_CODED_MAX_ORDER + 1][GRID_CODED_SYMBOLS] = {};
  uint64_t extra_bits[GRID_CODED_MAX_ORDER + 1] = {};
  for (size_t row = 0; row < n; row += frame_rows) {
    const size_t k = n - row < frame_rows ? n - row : frame_rows;
    std::memcpy(t.get(), u.get() + row, k * sizeof(uint64_t));
    for (unsigned order = 0; order <= max_order; ++order) {
      if (order > 0) difference(t.get(), k, order);
      for (size_t i = 0; i < k; ++i) {
        unsigned nbits = 0;
        uint64_t extra = 0;
        ++count[order][symbol_of(field_z(t[i]), &nbits, &extra)];
        extra_bits[order] += nbits;
      }
    }
  }
  double best_bits = 0.0;
  for (unsigned order = 0; order <= max_order; ++order) {
    double bits = static_cast<double>(extra_bits[order]);
    for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
      bits += symbol_bits(count[order][s], n);
      if (count[order][s] != 0) bits += 12;  // its entry in the table, about
    }
    if (order == 0 || bits < best_bits) {
      best_bits = bits;
      sec.order = order;
    }
  }
  unsigned symbols = 0;
  for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
    if (count[sec.order][s] != 0) symbols = s + 1;
  }
  if (!normalise(count[sec.order], GRID_CODED_SYMBOLS, sec.freq)) return 0;
  uint32_t sum = 0;
  for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
    sec.cum[s] = static_cast<uint16_t>(sum);
    sum += sec.freq[s];
  }

  uint8_t* p = out;
  const uint8_t* const end = out + capacity;
  if (static_cast<size_t>(end - p) < 1 + 3 * kelva::kMaxVarintBytes + symbols * 2) return 0;
  *p++ = static_cast<uint8_t>(sec.order);
  p += kelva::varint_put_u64(p, kelva::zigzag_encode(static_cast<int64_t>(sec.origin)));
  p += kelva::varint_put_u64(p, sec.mult);
  p += kelva::varint_put_u64(p, symbols);
  for (unsigned s = 0; s < symbols; ++s) p += kelva::varint_put_u64(p, sec.freq[s]);
  kelva::HeapArray<uint8_t> frame_out =
      kelva::make_heap_array<uint8_t>(frame_rows * kMaxBytesPerRow + 8);
  if (!frame_out) return 0;
  for (size_t row = 0; row < n; row += frame_rows) {
    const size_t k = n - row < frame_rows ? n - row : frame_rows;
    std::memcpy(t.get(), u.get() + row, k * sizeof(uint64_t));
    for (unsigned level = 1; level <= sec.order; ++level) difference(t.get(), k, level);
    const size_t len = encode_frame(sec, t.get(), k, scratch.get(), frame_out.get());
    if (static_cast<size_t>(end - p) < kelva::varint_size_u64(len) + len) return 0;
    p += kelva::varint_put_u64(p, len);
    std::memcpy(p, frame_out.get(), len);
    p += len;
  }
  return static_cast<size_t>(p - out);
}

}  // extern "C"
