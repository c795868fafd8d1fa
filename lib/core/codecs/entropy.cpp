// Entropy-coded grid frames; the layout is in entropy.h.
#include "core/codecs/entropy.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>

#include "core/bytes.h"
#include "core/common.h"

namespace {

constexpr uint32_t kStateLow = uint32_t{1} << 23;  // states lie in [2^23, 2^31)
constexpr uint32_t kStateHigh = uint32_t{1} << 31;
constexpr unsigned kDirect = 16;       // symbols that stand for their own value
constexpr size_t kMaxFrameRows = 256;  // GRID_FRAME_ROWS: a frame's symbols fit on the stack
// Coded bytes a symbol may move out (two) and extra bits it may carry (62), in bytes.
constexpr size_t kMaxBytesPerRow = 2 + 8;
constexpr size_t kStatesSize = 8;  // a frame's two final states
// Bodies longer than this after their states (half a byte a row of a whole frame) bring
// their states back into range on so many rows that a branch on each is missed often, in
// frames the branch predictor has not seen before.
constexpr size_t kDenseBody = kMaxFrameRows / 2;

// Four 32-bit lanes (the compilers' vector extension: one instruction for all where the
// target has one).
typedef uint32_t u32x4 __attribute__((vector_size(16)));

// Value and extra bit count of each symbol, and the value with every extra bit set: z is
// (bits | base) & top for any bits whose low `bits` bits are the extra bits.
struct symbol_table {
  uint64_t base[GRID_CODED_SYMBOLS];
  uint64_t top[GRID_CODED_SYMBOLS];
  uint8_t bits[GRID_CODED_SYMBOLS];
  constexpr symbol_table() : base(), top(), bits() {
    for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
      if (s < kDirect) {
        base[s] = s;
        top[s] = s;
        bits[s] = 0;
        continue;
      }
      const unsigned c = s - kDirect;
      const unsigned b = c / 2 + 5;  // bit length
      base[s] = uint64_t{2u + (c & 1u)} << (b - 2);
      top[s] = base[s] | ((uint64_t{1} << (b - 2)) - 1);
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

// d[j] += d[j + 1] for j from K - 1 down to 0, unrolled so that d stays in registers.
template <unsigned K, size_t... J>
inline void integrate(uint64_t* d, std::index_sequence<J...>) {
  ((d[K - 1 - J] += d[K - J]), ...);
}

template <unsigned K, size_t... J>
inline void integrate_init(uint64_t* d, const uint64_t* from, std::index_sequence<J...>) {
  ((d[J] = from[J]), ...);
}

// One symbol from state x (in range) at a scale of 2^Shift, and the bytes that bring x
// back into range from [p, end): zeros past end, unless Inside says that the two bytes at p
// lie inside the body, so that they are taken unchecked; Shifted takes them so without a
// branch (for bodies of many coded bytes).
template <unsigned Shift, bool Wide, bool Inside, bool Shifted = false>
inline uint8_t decode_symbol(const grid_coded_table& t, const uint8_t*& p, const uint8_t* end,
                             uint32_t& x) {
  static constexpr uint8_t kZero = 0;
  // The symbol, its frequency and the slot's offset in the symbol's range: one load from a
  // wide table; from a narrow one the symbol's entry holds minus its first slot, to which
  // the slot is added (modulo 2^32, so the top bits come out as the offset).
  const uint32_t slot = x & ((uint32_t{1} << Shift) - 1);
  uint32_t e;
  if constexpr (Wide) {
    e = t.entry[slot];
  } else {
    e = t.entry[t.symbol[slot]] + (slot << 20);
  }
  x = (e & 0xFFFu) * (x >> Shift) + (e >> 20);
  if constexpr (Shifted) {
    // A state below 2^23 takes one byte, one below 2^15 two: both bytes shifted in after
    // it, then the ones not taken shifted out again.
    const unsigned bytes = unsigned{x < kStateLow} + unsigned{x < (kStateLow >> 8)};
    const uint64_t two = uint64_t{x} << 16 | uint32_t{p[0]} << 8 | p[1];
    x = static_cast<uint32_t>(two >> (16 - 8 * bytes));
    p += bytes;
  } else {
    // From a state in range, at most two bytes bring it back (the compilers branch on it).
    for (int r = 0; r < 2; ++r) {
      const bool low = x < kStateLow;
      const uint8_t* const src = Inside || p < end ? p : &kZero;
      const uint32_t shifted = x << 8 | *src;
      x = low ? shifted : x;
      p += low;
    }
  }
  return static_cast<uint8_t>(e >> 12);
}

// The n (at most 56) extra bits from `taken` bits on of the extra bits that end at end,
// stored in the len bytes before it; zeros past those bytes. Out of line: only the last
// few fields of a body take it.
[[gnu::noinline]] uint64_t extra_bits_near_start(const uint8_t* end, size_t len, size_t taken,
                                                 unsigned n) {
  uint64_t word = 0;
  for (size_t k = 0; k < 8; ++k) {
    const size_t at = (taken >> 3) + k;  // bytes back from the end
    if (at < len) word |= uint64_t{end[-1 - static_cast<ptrdiff_t>(at)]} << (8 * k);
  }
  return (word >> (taken & 7)) & ((uint64_t{1} << n) - 1);
}

// Extra bits stored in the len bytes before end, read backwards from end, least
// significant first, zeros past those bytes: while eight bytes lie inside, one load a
// field and no branch on the bits held.
struct extra_reader {
  const uint8_t* end;
  size_t len;
  size_t taken = 0;  // bits read

  [[gnu::always_inline]] uint64_t get(unsigned n) {  // n <= 62
    uint64_t v;
    if ((taken >> 3) + 8 <= len && n <= 56) {
      const uint64_t word =
          __builtin_bswap64(kelva::load_u64_le(end - 8 - (taken >> 3))) >> (taken & 7);
      v = word & ((uint64_t{1} << n) - 1);
    } else if (n <= 56) {
      v = extra_bits_near_start(end, len, taken, n);
    } else {
      v = extra_bits_near_start(end, len, taken, 32) |
          extra_bits_near_start(end, len, taken + 32, n - 32) << 32;
    }
    taken += n;
    return v;
  }

  // The field of a symbol and its extra bits.
  [[gnu::always_inline]] uint64_t field(unsigned s) {
    return static_cast<uint64_t>(kelva::zigzag_decode(kSymbols.base[s] + get(kSymbols.bits[s])));
  }

  // Whether every word that get_inside loads for the next two fields lies inside the len
  // bytes: the last one, for the top bits of a second field of more than 56 bits, starts at
  // most 62 + 32 bits on (12 bytes) and takes 8.
  [[gnu::always_inline]] bool two_inside() const { return (taken >> 3) + 20 <= len; }

  // As get, with the eight bytes before the bits to take inside: loads only, no call.
  [[gnu::always_inline]] uint64_t get_inside(unsigned n) {
    const uint8_t* const at = end - 8 - (taken >> 3);
    const uint64_t word = __builtin_bswap64(kelva::load_u64_le(at)) >> (taken & 7);
    uint64_t v;
    if (n <= 56) [[likely]] {
      v = word & ((uint64_t{1} << n) - 1);
    } else {  // the top bits from the word four bytes on
      const size_t high = taken + 32;
      const uint64_t next =
          __builtin_bswap64(kelva::load_u64_le(end - 8 - (high >> 3))) >> (high & 7);
      v = (word & 0xFFFFFFFFu) | (next & ((uint64_t{1} << (n - 32)) - 1)) << 32;
    }
    taken += n;
    return v;
  }

  [[gnu::always_inline]] uint64_t field_inside(unsigned s) {
    const unsigned n = kSymbols.bits[s];
    uint64_t z;
    if (n <= 56) [[likely]] {
      const uint8_t* const at = end - 8 - (taken >> 3);
      const uint64_t word = __builtin_bswap64(kelva::load_u64_le(at)) >> (taken & 7);
      z = (word | kSymbols.base[s]) & kSymbols.top[s];
      taken += n;
    } else {
      z = kSymbols.base[s] + get_inside(n);
    }
    return static_cast<uint64_t>(kelva::zigzag_decode(z));
  }
};

// Where the decoding of a frame stands before one of its rows: both states, the next coded
// byte, the extra bits read and the difference accumulators of the table's order (the index
// reduced by the origin and multiplier, its differences ...).
struct frame_cursor {
  uint32_t x0;
  uint32_t x1;
  const uint8_t* p;
  size_t taken;
  uint64_t d[GRID_CODED_MAX_ORDER + 1];
};

// The fields of the next n rows of a frame from the cursor on, its coded bytes ending at end
// and its extra bits taking the extra_len bytes before end, rows alternating between the
// two states (the cursor's on an even row) so that their decoding overlaps: any rows, bytes
// checked near the body's ends.
template <unsigned Shift, bool Wide>
[[gnu::noinline]] void decode_fields_near_ends(const grid_coded_table& t, frame_cursor& c,
                                               const uint8_t* end, size_t extra_len, size_t n,
                                               uint64_t* fields) {
  extra_reader extras{end, extra_len, c.taken};
  const uint8_t* p = c.p;
  uint32_t x0 = c.x0;
  uint32_t x1 = c.x1;
  size_t i = 0;
  // Two rows move out at most four bytes: while that many remain, no byte is checked.
  for (; i + 2 <= n && end - p >= 4; i += 2) {
    const unsigned s0 = decode_symbol<Shift, Wide, true>(t, p, end, x0);
    const unsigned s1 = decode_symbol<Shift, Wide, true>(t, p, end, x1);
    fields[i] = extras.field(s0);
    fields[i + 1] = extras.field(s1);
  }
  for (; i + 2 <= n; i += 2) {
    const unsigned s0 = decode_symbol<Shift, Wide, false>(t, p, end, x0);
    const unsigned s1 = decode_symbol<Shift, Wide, false>(t, p, end, x1);
    fields[i] = extras.field(s0);
    fields[i + 1] = extras.field(s1);
  }
  if (i < n) {  // a frame's last row: nothing follows it
    fields[i] = extras.field(decode_symbol<Shift, Wide, false>(t, p, end, x0));
    std::swap(x0, x1);
  }
  c.p = p;
  c.x0 = x0;
  c.x1 = x1;
  c.taken = extras.taken;
}

// Rows [from, from + n) of a frame from their fields into q[0, n): summed up from order K to
// the indices through the cursor's accumulators, in wrapping arithmetic (any bytes decode to
// some indices).
template <unsigned K>
void integrate_rows(const grid_coded_table& sec, frame_cursor& c, const uint64_t* fields,
                    size_t from, size_t n, int64_t* q) {
  const uint64_t origin = sec.origin;
  const uint64_t mult = sec.mult;
  uint64_t* const d = c.d;
  // The first rows carry differences of their own order: u itself, the first difference...
  size_t i = 0;
  for (; i < n && from + i < K; ++i) {
    d[from + i] = fields[i];
    for (size_t j = from + i; j-- > 0;) d[j] += d[j + 1];
    q[i] = static_cast<int64_t>(origin + mult * d[0]);
  }
  // Then one field of order K a row, summed down through registers.
  uint64_t r[K + 1];
  integrate_init<K>(r, d, std::make_index_sequence<K + 1>{});
  for (; i < n; ++i) {
    r[K] = fields[i];
    integrate<K>(r, std::make_index_sequence<K>{});
    q[i] = static_cast<int64_t>(origin + mult * r[0]);
  }
  integrate_init<K>(d, r, std::make_index_sequence<K + 1>{});
}

// The cursor of a frame's first row.
frame_cursor frame_start(const grid_coded_frame& frame, size_t* extra_len) {
  frame_cursor c{};
  c.x0 = kStateLow;
  c.x1 = kStateLow;
  c.p = frame.body;
  if (frame.length >= kStatesSize) {
    uint32_t x[2];
    for (int k = 0; k < 2; ++k) {
      x[k] = kelva::load_u32_le(frame.body + 4 * k);
      if (x[k] < kStateLow || x[k] >= kStateHigh) x[k] = kStateLow;  // refused on reading
    }
    c.x0 = x[0];
    c.x1 = x[1];
    c.p += kStatesSize;
  }
  *extra_len = static_cast<size_t>(frame.body + frame.length - c.p);
  return c;
}

// Rows [from, from + n) of a frame from the cursor on into q[0, n), the frame's section of
// order K: the rows whose coded bytes and extra bits lie well inside the body taken two at a
// time without a check of the bytes or a call, their fields summed up to indices on the way,
// so that the states, the positions, the sums and the table stay in registers; the first K
// rows of a frame (differences of their own order) and the rows near the body's ends
// decoded to fields first and summed after. Dense: the states brought back into range
// without a branch.
template <unsigned Shift, bool Wide, bool Dense, unsigned K>
void decode_rows_of(const grid_coded_table& t, const uint8_t* end, size_t extra_len,
                    frame_cursor& c, size_t from, size_t n, int64_t* q) {
  uint64_t fields[kMaxFrameRows];
  size_t i = from < K ? (K - from < n ? K - from : n) : 0;
  if (i > 0) {
    decode_fields_near_ends<Shift, Wide>(t, c, end, extra_len, i, fields);
    integrate_rows<K>(t, c, fields, from, i, q);
  }
  extra_reader extras{end, extra_len, c.taken};
  const uint8_t* p = c.p;
  uint32_t x0 = c.x0;
  uint32_t x1 = c.x1;
  const uint64_t origin = t.origin;
  const uint64_t mult = t.mult;
  uint64_t r[K + 1];
  integrate_init<K>(r, c.d, std::make_index_sequence<K + 1>{});
  for (; i + 2 <= n && end - p >= 4 && extras.two_inside(); i += 2) {
    const unsigned s0 = decode_symbol<Shift, Wide, true, Dense>(t, p, end, x0);
    const unsigned s1 = decode_symbol<Shift, Wide, true, Dense>(t, p, end, x1);
    r[K] = extras.field_inside(s0);
    integrate<K>(r, std::make_index_sequence<K>{});
    q[i] = static_cast<int64_t>(origin + mult * r[0]);
    r[K] = extras.field_inside(s1);
    integrate<K>(r, std::make_index_sequence<K>{});
    q[i + 1] = static_cast<int64_t>(origin + mult * r[0]);
  }
  integrate_init<K>(c.d, r, std::make_index_sequence<K + 1>{});
  c.p = p;
  c.x0 = x0;
  c.x1 = x1;
  c.taken = extras.taken;
  if (i < n) {
    decode_fields_near_ends<Shift, Wide>(t, c, end, extra_len, n - i, fields);
    integrate_rows<K>(t, c, fields, from + i, n - i, q + i);
  }
}

template <unsigned Shift, bool Wide, bool Dense>
void decode_rows_at(const grid_coded_table& t, const uint8_t* end, size_t extra_len,
                    frame_cursor& c, size_t from, size_t n, int64_t* q) {
  switch (t.order) {
    case 0:
      return decode_rows_of<Shift, Wide, Dense, 0>(t, end, extra_len, c, from, n, q);
    case 1:
      return decode_rows_of<Shift, Wide, Dense, 1>(t, end, extra_len, c, from, n, q);
    case 2:
      return decode_rows_of<Shift, Wide, Dense, 2>(t, end, extra_len, c, from, n, q);
    case 3:
      return decode_rows_of<Shift, Wide, Dense, 3>(t, end, extra_len, c, from, n, q);
    case 4:
      return decode_rows_of<Shift, Wide, Dense, 4>(t, end, extra_len, c, from, n, q);
    case 5:
      return decode_rows_of<Shift, Wide, Dense, 5>(t, end, extra_len, c, from, n, q);
    case 6:
      return decode_rows_of<Shift, Wide, Dense, 6>(t, end, extra_len, c, from, n, q);
    default:
      return decode_rows_of<Shift, Wide, Dense, 7>(t, end, extra_len, c, from, n, q);
  }
}

template <unsigned Shift>
void decode_rows_scaled(const grid_coded_table& t, const uint8_t* end, size_t extra_len,
                        frame_cursor& c, size_t from, size_t n, int64_t* q) {
  // Short reads (through narrow tables) keep the branches: from a seek point of a block
  // whose table and bytes have left the caches, the loads they let the processor issue
  // ahead of the states pay for the branches missed.
  if (t.symbol != nullptr)
    return decode_rows_at<Shift, false, false>(t, end, extra_len, c, from, n, q);
  if (extra_len > kDenseBody)
    return decode_rows_at<Shift, true, true>(t, end, extra_len, c, from, n, q);
  return decode_rows_at<Shift, true, false>(t, end, extra_len, c, from, n, q);
}

// Rows [from, from + n) of a frame (n <= kMaxFrameRows), the cursor standing before row from,
// into q[0, n); the cursor then stands after them.
void decode_rows(const grid_coded_table& t, const grid_coded_frame& frame, size_t extra_len,
                 frame_cursor& c, size_t from, size_t n, int64_t* q) {
  const uint8_t* const end = frame.body + frame.length;
  switch (t.scale_bits) {
    case 8:
      return decode_rows_scaled<8>(t, end, extra_len, c, from, n, q);
    case 9:
      return decode_rows_scaled<9>(t, end, extra_len, c, from, n, q);
    case 10:
      return decode_rows_scaled<10>(t, end, extra_len, c, from, n, q);
    default:
      return decode_rows_scaled<11>(t, end, extra_len, c, from, n, q);
  }
}

// A seek point is kept as u64 words: both states, the coded bytes read (from the body's
// start) and the extra bits read, then the order's accumulators.
constexpr size_t kSeekHead = 2;

size_t seek_words(unsigned order) { return kSeekHead + order; }

void seek_store(const frame_cursor& c, const grid_coded_frame& frame, unsigned order,
                uint64_t* out) {
  out[0] = c.x0 | uint64_t{c.x1} << 32;
  out[1] = static_cast<uint64_t>(c.p - frame.body) | uint64_t{c.taken} << 32;
  for (unsigned j = 0; j < order; ++j) out[kSeekHead + j] = c.d[j];
}

void seek_load(const uint64_t* in, const grid_coded_frame& frame, unsigned order, frame_cursor* c) {
  c->x0 = static_cast<uint32_t>(in[0]);
  c->x1 = static_cast<uint32_t>(in[0] >> 32);
  c->p = frame.body + static_cast<uint32_t>(in[1]);
  c->taken = static_cast<size_t>(in[1] >> 32);
  for (unsigned j = 0; j < order; ++j) c->d[j] = in[kSeekHead + j];
}

// Fields of a frame at the given order, in place over its reduced indices.
void difference(uint64_t* t, size_t k, unsigned level) {
  for (size_t i = k; i-- > level;) t[i] -= t[i - 1];
}

// Quantised frequencies of the counts at a scale of 2^scale_bits: every symbol seen keeps
// at least 1, the total is the scale; false when no symbol was seen.
bool normalise(const uint32_t* count, unsigned symbols, unsigned scale_bits, uint16_t* freq) {
  const uint32_t scale = uint32_t{1} << scale_bits;
  uint64_t total = 0;
  for (unsigned s = 0; s < symbols; ++s) total += count[s];
  if (total == 0) return false;
  uint32_t sum = 0;
  unsigned largest = 0;
  for (unsigned s = 0; s < symbols; ++s) {
    freq[s] = 0;
    if (count[s] == 0) continue;
    uint64_t f = uint64_t{count[s]} * scale / total;
    if (f == 0) f = 1;
    freq[s] = static_cast<uint16_t>(f);
    sum += static_cast<uint32_t>(f);
    if (count[s] > count[largest]) largest = s;
  }
  if (sum < scale) {
    freq[largest] = static_cast<uint16_t>(freq[largest] + (scale - sum));
    return true;
  }
  while (sum > scale) {  // symbols raised to 1 are paid for by the most frequent
    unsigned most = 0;
    for (unsigned s = 1; s < symbols; ++s) {
      if (freq[s] > freq[most]) most = s;
    }
    const uint32_t spare = freq[most] - 1u;
    const uint32_t take = spare < sum - scale ? spare : sum - scale;
    freq[most] = static_cast<uint16_t>(freq[most] - take);
    sum -= take;
  }
  return true;
}

// Bits of the counted symbols coded at frequencies freq of a scale of 2^scale_bits, plus the
// bytes of their table, in bits.
double coded_bits(const uint32_t* count, const uint16_t* freq, unsigned scale_bits) {
  double bits = 0.0;
  unsigned symbols = 0;
  for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
    if (count[s] == 0) continue;
    bits += count[s] * (scale_bits - std::log2(static_cast<double>(freq[s])));
    symbols = s + 1;
  }
  for (unsigned s = 0; s < symbols; ++s) bits += 8.0 * kelva::varint_size_u64(freq[s]);
  return bits;
}

// Bits the counted symbols take at their own probabilities, with about 12 for each one's
// entry in the table.
double ideal_bits(const uint32_t* count, uint64_t total) {
  double bits = 0.0;
  for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
    if (count[s] == 0) continue;
    bits += count[s] * std::log2(static_cast<double>(total) / count[s]) + 12.0;
  }
  return bits;
}

// A field's symbol and extra bits.
struct coded_field {
  uint64_t extra;
  uint8_t symbol;
  uint8_t nbits;
};

coded_field code_of(uint64_t field) {
  coded_field c;
  unsigned nbits = 0;
  c.symbol = static_cast<uint8_t>(symbol_of(field_z(field), &nbits, &c.extra));
  c.nbits = static_cast<uint8_t>(nbits);
  return c;
}

// Codes one frame's k fields into out (room for k * kMaxBytesPerRow + 16 bytes); returns
// the body's length. scratch holds as many.
size_t encode_frame(const grid_coded_section& sec, const coded_field* fields, size_t k,
                    uint8_t* scratch, uint8_t* out) {
  // The coded bytes go into the scratch from its middle down, the extra bits after it,
  // forward; then both are laid out in body order.
  uint8_t* const coded_end = scratch + k * 2 + kStatesSize;
  uint8_t* ptr = coded_end;
  extra_writer extras{coded_end};
  for (size_t i = 0; i < k; ++i) extras.put(fields[i].extra, fields[i].nbits);
  extras.finish();
  const size_t extra_len = static_cast<size_t>(extras.at - coded_end);
  const unsigned shift = sec.scale_bits;
  uint32_t state[2] = {kStateLow, kStateLow};  // even rows, odd rows
  for (size_t i = k; i-- > 0;) {
    const unsigned s = fields[i].symbol;
    const uint32_t f = sec.freq[s];
    const uint32_t x_max = ((kStateLow >> shift) << 8) * f;
    uint32_t x = state[i & 1];
    while (x >= x_max) {
      *--ptr = static_cast<uint8_t>(x);
      x >>= 8;
    }
    state[i & 1] = ((x / f) << shift) + (x % f) + sec.cum[s];
  }
  if (state[0] == kStateLow && state[1] == kStateLow && ptr == coded_end && extra_len == 0) {
    return 0;
  }
  ptr -= kStatesSize;
  kelva::store_u32_le(ptr, state[0]);
  kelva::store_u32_le(ptr + 4, state[1]);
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
  const uint8_t head = *p++;
  if (head >> 5 != 0) return false;
  out->order = head & 7u;
  out->scale_bits = GRID_CODED_SCALE_BITS - (head >> 3);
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
    if (f > (uint64_t{1} << out->scale_bits)) return false;
    out->freq[s] = static_cast<uint16_t>(f);
    out->cum[s] = static_cast<uint16_t>(sum);
    sum += static_cast<uint32_t>(f);
  }
  if (sum != uint32_t{1} << out->scale_bits) return false;
  out->frames = p;
  return true;
}

bool grid_coded_read_frame(const uint8_t* p, const uint8_t* end, grid_coded_frame* out) {
  uint64_t length = 0;
  if ((p = kelva::varint_get_u64(p, end, &length)) == nullptr) return false;
  if (length > static_cast<uint64_t>(end - p)) return false;
  if (length > 0) {
    if (length < kStatesSize) return false;
    for (int k = 0; k < 2; ++k) {
      const uint32_t x = kelva::load_u32_le(p + 4 * k);
      if (x < kStateLow || x >= kStateHigh) return false;
    }
  }
  out->body = p;
  out->length = static_cast<size_t>(length);
  out->next = p + length;
  return true;
}

void grid_coded_table_params(const grid_coded_section* section, grid_coded_table* table) {
  table->order = section->order;
  table->scale_bits = section->scale_bits;
  table->origin = section->origin;
  table->mult = section->mult;
  table->entry = nullptr;
  table->symbol = nullptr;
}

void grid_coded_table_build(const grid_coded_section* section, uint32_t* entry, uint8_t* symbol,
                            grid_coded_table* table) {
  grid_coded_table_params(section, table);
  const uint32_t scale = uint32_t{1} << section->scale_bits;
  for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
    const uint32_t freq = section->freq[s];
    const uint32_t cum = section->cum[s];
    const uint32_t head = freq | s << 12;
    if (symbol != nullptr) {
      entry[s] = head + ((uint32_t{0} - cum) << 20);
      if (freq != 0) std::memset(symbol + cum, static_cast<int>(s), freq);
      continue;
    }
    // Four slots a store while they lie in the table: those past the symbol's range are
    // written again by the symbols after it.
    uint32_t* const at = entry + cum;
    u32x4 four = {head, head | 1u << 20, head | 2u << 20, head | 3u << 20};
    uint32_t k = 0;
    for (; k < freq && cum + k + 4 <= scale; k += 4) {
      std::memcpy(at + k, &four, sizeof four);
      four += u32x4{4u << 20, 4u << 20, 4u << 20, 4u << 20};
    }
    for (; k < freq; ++k) at[k] = head | k << 20;
  }
  table->entry = entry;
  table->symbol = symbol;
}

void grid_coded_indices(const grid_coded_table* table, const grid_coded_frame* frame, size_t to,
                        int64_t* q) {
  grid_coded_indices_from(table, frame, nullptr, 0, to, q);
}

size_t grid_coded_seek_size(unsigned order) {
  if (order > GRID_CODED_MAX_ORDER) order = GRID_CODED_MAX_ORDER;
  return GRID_CODED_SEEKS_PER_FRAME * seek_words(order) * sizeof(uint64_t);
}

void grid_coded_seek_build(const grid_coded_table* table, const grid_coded_frame* frame, size_t k,
                           uint64_t* seeks) {
  int64_t q[kMaxFrameRows];
  grid_coded_indices_record(table, frame, k, q, seeks);
}

void grid_coded_indices_record(const grid_coded_table* table, const grid_coded_frame* frame,
                               size_t k, int64_t* q, uint64_t* seeks) {
  if (k > kMaxFrameRows || table->entry == nullptr) return;
  size_t extra_len = 0;
  frame_cursor c = frame_start(*frame, &extra_len);
  const size_t words = seek_words(table->order);
  for (size_t row = 0; row < k; row += GRID_CODED_SEEK_ROWS) {
    const size_t n = k - row < GRID_CODED_SEEK_ROWS ? k - row : GRID_CODED_SEEK_ROWS;
    decode_rows(*table, *frame, extra_len, c, row, n, q + row);
    const size_t s = row / GRID_CODED_SEEK_ROWS;  // the seek point after these rows, less one
    if (row + n < k && s < GRID_CODED_SEEKS_PER_FRAME) {
      seek_store(c, *frame, table->order, seeks + s * words);
    }
  }
}

void grid_coded_indices_from(const grid_coded_table* table, const grid_coded_frame* frame,
                             const uint64_t* seeks, size_t from, size_t to, int64_t* q) {
  if (to > kMaxFrameRows || from >= to || table->entry == nullptr) return;
  size_t extra_len = 0;
  frame_cursor c = frame_start(*frame, &extra_len);
  size_t at = 0;
  const size_t s = seeks == nullptr ? 0 : from / GRID_CODED_SEEK_ROWS;
  if (s > 0) {
    seek_load(seeks + (s - 1) * seek_words(table->order), *frame, table->order, &c);
    at = s * GRID_CODED_SEEK_ROWS;
  }
  if (at < from) {  // rows before `from` are decoded into q, then overwritten
    int64_t skipped[kMaxFrameRows];
    decode_rows(*table, *frame, extra_len, c, at, from - at, skipped);
  }
  decode_rows(*table, *frame, extra_len, c, from, to - from, q);
}

size_t grid_coded_encode(const int64_t* q, size_t n, size_t frame_rows, unsigned max_order,
                         uint8_t* out, size_t capacity) {
  if (n == 0 || frame_rows == 0 || frame_rows > kMaxFrameRows) return 0;
  if (max_order > GRID_CODED_MAX_ORDER) max_order = GRID_CODED_MAX_ORDER;
  grid_coded_section sec{};
  sec.origin = static_cast<uint64_t>(q[0]);
  sec.mult = common_step(q, n);
  kelva::HeapArray<uint64_t> u = kelva::make_heap_array<uint64_t>(n);
  kelva::HeapArray<coded_field> fields = kelva::make_heap_array<coded_field>(n);
  kelva::HeapArray<uint64_t> t = kelva::make_heap_array<uint64_t>(frame_rows);
  kelva::HeapArray<uint8_t> scratch =
      kelva::make_heap_array<uint8_t>(2 * (frame_rows * kMaxBytesPerRow + 16));
  if (!u || !t || !fields || !scratch) return 0;
  const int64_t mult = static_cast<int64_t>(sec.mult);
  for (size_t i = 0; i < n; ++i) {
    const int64_t d = kelva::wrap_sub(q[i], q[0]);
    u[i] = static_cast<uint64_t>(mult == 1 ? d : d / mult);  // the division only when needed
  }
  const size_t frames = (n + frame_rows - 1) / frame_rows;

  // The order: the one whose symbols take the fewest bits, judged on every fourth frame
  // (all of them in blocks of few frames).
  const size_t sample_every = frames >= 8 ? 4 : 1;
  uint32_t count[GRID_CODED_MAX_ORDER + 1][GRID_CODED_SYMBOLS] = {};
  uint64_t extra_bits[GRID_CODED_MAX_ORDER + 1] = {};
  uint64_t sampled = 0;
  for (size_t f = 0; f < frames; f += sample_every) {
    const size_t row = f * frame_rows;
    const size_t k = n - row < frame_rows ? n - row : frame_rows;
    std::memcpy(t.get(), u.get() + row, k * sizeof(uint64_t));
    sampled += k;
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
    const double bits = static_cast<double>(extra_bits[order]) + ideal_bits(count[order], sampled);
    if (order == 0 || bits < best_bits) {
      best_bits = bits;
      sec.order = order;
    }
  }

  // Every frame's fields at that order, counted.
  uint32_t chosen[GRID_CODED_SYMBOLS] = {};
  for (size_t row = 0; row < n; row += frame_rows) {
    const size_t k = n - row < frame_rows ? n - row : frame_rows;
    std::memcpy(t.get(), u.get() + row, k * sizeof(uint64_t));
    for (unsigned level = 1; level <= sec.order; ++level) difference(t.get(), k, level);
    for (size_t i = 0; i < k; ++i) {
      fields[row + i] = code_of(t[i]);
      ++chosen[fields[row + i].symbol];
    }
  }
  // The scale whose table and coded symbols take the fewest bits.
  double best_scale = 0.0;
  for (unsigned bits = GRID_CODED_MIN_SCALE_BITS; bits <= GRID_CODED_SCALE_BITS; ++bits) {
    uint16_t freq[GRID_CODED_SYMBOLS];
    if (!normalise(chosen, GRID_CODED_SYMBOLS, bits, freq)) return 0;
    const double cost = coded_bits(chosen, freq, bits);
    if (bits == GRID_CODED_MIN_SCALE_BITS || cost < best_scale) {
      best_scale = cost;
      sec.scale_bits = bits;
      std::memcpy(sec.freq, freq, sizeof freq);
    }
  }
  unsigned symbols = 0;
  uint32_t sum = 0;
  for (unsigned s = 0; s < GRID_CODED_SYMBOLS; ++s) {
    if (sec.freq[s] != 0) symbols = s + 1;
    sec.cum[s] = static_cast<uint16_t>(sum);
    sum += sec.freq[s];
  }

  uint8_t* p = out;
  const uint8_t* const end = out + capacity;
  const uint64_t origin = kelva::zigzag_encode(static_cast<int64_t>(sec.origin));
  size_t section = 1 + kelva::varint_size_u64(origin) + kelva::varint_size_u64(sec.mult) +
                   kelva::varint_size_u64(symbols);
  for (unsigned s = 0; s < symbols; ++s) section += kelva::varint_size_u64(sec.freq[s]);
  if (static_cast<size_t>(end - p) < section) return 0;
  *p++ = static_cast<uint8_t>((GRID_CODED_SCALE_BITS - sec.scale_bits) << 3 | sec.order);
  p += kelva::varint_put_u64(p, origin);
  p += kelva::varint_put_u64(p, sec.mult);
  p += kelva::varint_put_u64(p, symbols);
  for (unsigned s = 0; s < symbols; ++s) p += kelva::varint_put_u64(p, sec.freq[s]);
  uint8_t* const frame_out = scratch.get() + frame_rows * kMaxBytesPerRow + 16;
  for (size_t row = 0; row < n; row += frame_rows) {
    const size_t k = n - row < frame_rows ? n - row : frame_rows;
    const size_t len = encode_frame(sec, fields.get() + row, k, scratch.get(), frame_out);
    if (static_cast<size_t>(end - p) < kelva::varint_size_u64(len) + len) return 0;
    p += kelva::varint_put_u64(p, len);
    std::memcpy(p, frame_out, len);
    p += len;
  }
  return static_cast<size_t>(p - out);
}

}  // extern "C"
