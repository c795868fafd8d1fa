#include "core/codecs/grid.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/bytes.h"
#include "core/codecs/entropy.h"
#include "core/codecs/grid_packed.h"
#include "core/codecs/raw_stats.h"
#include "core/common.h"

namespace {

constexpr size_t kCountOffset = 32;  // the statistics header's count
constexpr size_t kModeOffset = 48;
constexpr size_t kPlacesOffset = 49;
constexpr size_t kFrameRowsOffset = 50;
constexpr size_t kStepOffset = 52;
constexpr size_t kBaseOffset = 60;
constexpr uint8_t kMaxPlaces = 7;
// Differences of higher orders than this rarely pay on the step grid, whose indices move
// by few steps a row.
constexpr unsigned kStepMaxOrder = 3;
// Entropy-coded frames are kept when they save more than this fraction of the payload:
// bit-packed frames decode faster, and a few bytes do not buy that.
constexpr size_t kCodedGain = 64;
// Banded frames are kept over entropy-coded ones up to this fraction larger: they decode
// several times faster.
constexpr size_t kBandedMargin = 32;
// At most one row in this many may be an exception to the decimal grid.
constexpr size_t kExceptionShare = 16;
constexpr size_t kExceptionSize = 10;  // row:u16 value:f64
constexpr double kPow10[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};
// Grid indices stay below 2^53 in magnitude, so they and their conversions are exact and
// second differences need at most 56 bits.
constexpr double kMaxIndex = 9007199254740992.0;  // 2^53
// Fields are unpacked in groups of eight: 8 * width bits, a whole number of bytes. Room for
// one frame's groups plus the 8 bytes a word load may read past the last field.
constexpr size_t kGroup = 8;
constexpr size_t kMaxGroups = GRID_FRAME_ROWS / kGroup;
constexpr size_t kMaxPackedBytes = kMaxGroups * GRID_MAX_WIDTH;
// Bytes past a banded frame's end that unpacking its last group may load: at most
// 7 * GRID_MAX_WIDTH / 8 + 8 from the group's start, which holds at least one byte.
constexpr size_t kBandedOverrun = 7 * GRID_MAX_WIDTH / 8 + 8;

unsigned bit_width(uint64_t v) {
  unsigned w = 0;
  while (v != 0) {
    ++w;
    v >>= 1;
  }
  return w;
}

struct header {
  size_t rows;
  bool coded;   // frames entropy-coded (entropy.h)
  bool banded;  // frames banded
  uint8_t mode;
  uint8_t places;
  uint16_t frame_rows;
  double step;
  double base;
  size_t size;  // where the frames start
};

bool parse_header(const uint8_t* payload, size_t length, header* h) {
  if (payload == nullptr || length < GRID_CODED_EXACT_HDR_SIZE) return false;
  // The frames and the exception list after them hold the rows the header counts.
  const uint64_t rows = kelva::load_u64_le(payload + kCountOffset);
  if (rows > GRID_MAX_ROWS) return false;
  h->rows = static_cast<size_t>(rows);
  h->coded = (payload[kModeOffset] & GRID_CODED_FLAG) != 0;
  h->banded = (payload[kModeOffset] & GRID_BANDED_FLAG) != 0;
  if (h->coded && h->banded) return false;
  h->mode = static_cast<uint8_t>(payload[kModeOffset] & ~(GRID_CODED_FLAG | GRID_BANDED_FLAG));
  h->places = payload[kPlacesOffset];
  h->frame_rows = kelva::load_u16_le(payload + kFrameRowsOffset);
  h->size = (h->coded || h->banded) && h->mode != GRID_MODE_STEP ? GRID_CODED_EXACT_HDR_SIZE
                                                                 : GRID_HDR_SIZE;
  if (length < h->size) return false;
  h->step = 0.0;
  h->base = 0.0;
  if (h->size == GRID_HDR_SIZE) {
    h->step = kelva::load_f64_le(payload + kStepOffset);
    h->base = kelva::load_f64_le(payload + kBaseOffset);
  }
  if (h->mode == GRID_MODE_STEP || h->mode == GRID_MODE_BITS) return h->frame_rows != 0;
  return h->mode == GRID_MODE_DECIMAL && h->places <= kMaxPlaces && h->frame_rows != 0;
}

// The bit grid orders doubles by value: positive ones keep their bits with the sign bit
// set, negative ones have every bit flipped; the result, offset by 2^63, is the index.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

int64_t bits_index(double v) {
  const uint64_t u = kelva::f64_bits(v);
  const uint64_t key = (u & kSignBit) != 0 ? ~u : (u | kSignBit);
  return static_cast<int64_t>(key ^ kSignBit);
}

double bits_value(int64_t q) {
  const uint64_t key = static_cast<uint64_t>(q) ^ kSignBit;
  // Without a branch: a set sign bit is cleared, else every bit is flipped.
  const uint64_t negative = (key >> 63) - 1;  // all ones when the sign bit is clear
  return kelva::f64_from_bits(key ^ (negative | kSignBit));
}

double grid_value(const header& h, int64_t q) {
  if (h.mode == GRID_MODE_STEP) return h.base + static_cast<double>(q) * h.step;
  if (h.mode == GRID_MODE_BITS) return bits_value(q);
  return static_cast<double>(q) / kPow10[h.places];
}

// One frame's head, as read from the payload (seeds and ref as wrapping int64 patterns).
using frame = grid_packed_frame;

// The 7-bit groups of the eight bytes of a little-endian word side by side: pairs of
// groups joined in 16-bit lanes, then pairs of those in 32-bit lanes, then the two halves.
inline uint64_t varint_groups(uint64_t x) {
  x = (x & 0x007F007F007F007Fu) | ((x & 0x7F007F007F007F00u) >> 1);
  x = (x & 0x00003FFF00003FFFu) | ((x & 0x3FFF00003FFF0000u) >> 2);
  return (x & 0x000000000FFFFFFFu) | ((x & 0x0FFFFFFF00000000u) >> 4);
}

// A varint as kelva::varint_get_u64 reads it; those of up to 8 bytes with 8 bytes to load
// are taken from one word, those of 9 or 10 (the bit grid's seeds) with its next two bytes.
inline const uint8_t* get_varint(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  if (end - p >= 10) {
    const uint64_t word = kelva::load_u64_le(p);
    const uint64_t stops = ~word & 0x8080808080808080u;
    if (stops != 0) {
      const unsigned bytes = (static_cast<unsigned>(std::countr_zero(stops)) >> 3) + 1;
      *out = varint_groups(word & (~uint64_t{0} >> (64 - 8 * bytes)));
      return p + bytes;
    }
    const uint64_t low = varint_groups(word) | uint64_t{p[8] & 0x7Fu} << 56;
    if ((p[8] & 0x80) == 0) {
      *out = low;
      return p + 9;
    }
    if (p[9] > 1) return nullptr;  // past 64 bits
    *out = low | uint64_t{p[9]} << 63;
    return p + 10;
  }
  return kelva::varint_get_u64(p, end, out);
}

inline bool read_zigzag(const uint8_t** p, const uint8_t* end, int64_t* out) {
  uint64_t raw = 0;
  const uint8_t* const next = get_varint(*p, end, &raw);
  if (next == nullptr) return false;
  *out = kelva::zigzag_decode(raw);
  *p = next;
  return true;
}

// Reads the frame of k rows at *p; on success *p is just past its packed fields.
bool read_frame(const uint8_t** p, const uint8_t* end, size_t k, frame* f) {
  if (*p >= end) return false;
  const uint8_t head = *(*p)++;
  f->order = head >> 6;
  f->width = head & 63u;
  f->zigzag = false;
  if (f->width > GRID_MAX_WIDTH || f->order > k) return false;
  int64_t seeds[3] = {0, 0, 0};
  int64_t ref = 0;
  for (unsigned s = 0; s < f->order; ++s) {
    if (!read_zigzag(p, end, &seeds[s])) return false;
  }
  if (!read_zigzag(p, end, &ref)) return false;
  for (unsigned s = 0; s < 3; ++s) f->seed[s] = static_cast<uint64_t>(seeds[s]);
  f->ref = static_cast<uint64_t>(ref);
  const size_t fields = k - f->order;
  f->packed_len = (fields * f->width + 7) / 8;
  if (static_cast<size_t>(end - *p) < f->packed_len) return false;
  f->packed = *p;
  f->avail = static_cast<size_t>(end - *p);
  *p += f->packed_len;
  return true;
}

bool read_exceptions(const uint8_t* p, const uint8_t* end, size_t n, const uint8_t** list,
                     size_t* count);

// Fields [group_first * 8, group_last * 8) of packed fields of width W into out at their
// own positions, plus ref (wrapping). Within a group of eight every field's byte offset
// and shift are constants; src must hold group_last * W + 8 bytes.
template <unsigned W, size_t... K>
inline void unpack_group(const uint8_t* src, uint64_t ref, uint64_t* out,
                         std::index_sequence<K...>) {
  constexpr uint64_t mask = W == 0 ? 0 : (~uint64_t{0} >> (64 - W));
  if constexpr (W == 0) {
    ((out[K] = ref), ...);
  } else {
    ((out[K] = ((kelva::load_u64_le(src + K * W / 8) >> (K * W % 8)) & mask) + ref), ...);
  }
}

template <unsigned W>
void unpack_fields(const uint8_t* src, size_t group_first, size_t group_last, uint64_t ref,
                   uint64_t* out) {
  for (size_t g = group_first; g < group_last; ++g) {
    unpack_group<W>(src + g * W, ref, out + g * kGroup, std::make_index_sequence<kGroup>{});
  }
}

using unpack_fn = void (*)(const uint8_t*, size_t, size_t, uint64_t, uint64_t*);

template <size_t... W>
constexpr std::array<unpack_fn, sizeof...(W)> make_unpackers(std::index_sequence<W...>) {
  return {&unpack_fields<static_cast<unsigned>(W)>...};
}

constexpr std::array<unpack_fn, GRID_MAX_WIDTH + 1> kUnpackers =
    make_unpackers(std::make_index_sequence<GRID_MAX_WIDTH + 1>{});

// Fields [field_first, field_last) of a frame, plus ref, at their own positions in
// fields; the fields around them in their groups of eight may be written too.
void frame_fields(const frame& f, size_t field_first, size_t field_last, uint64_t* fields) {
  if (field_last <= field_first) return;
  const size_t group_first = field_first / kGroup;
  const size_t group_last = (field_last + kGroup - 1) / kGroup;
  // The groups are read in place when the payload holds every byte their loads touch (bits
  // past the frame's fields are unpacked into fields nobody reads), else from a copy
  // padded with zeros.
  const size_t reach = group_last * f.width + 8;
  uint8_t padded[kMaxPackedBytes + 8];
  const uint8_t* src = f.packed;
  if (f.avail < reach) {
    const size_t copied = f.packed_len < reach ? f.packed_len : reach;
    std::memcpy(padded, f.packed, copied);
    std::memset(padded + copied, 0, reach - copied);
    src = padded;
  }
  kUnpackers[f.width](src, group_first, group_last, f.ref, fields);
}

// The value of grid index q on the grid of mode Mode (base and scale: the step grid's base
// and step, the decimal grid's power of ten).
template <uint8_t Mode>
inline double index_value(double base, double scale, uint64_t q) {
  const int64_t index = static_cast<int64_t>(q);
  if constexpr (Mode == GRID_MODE_STEP) {
    return base + static_cast<double>(index) * scale;
  } else if constexpr (Mode == GRID_MODE_BITS) {
    return bits_value(index);
  } else {
    return static_cast<double>(index) / scale;
  }
}

// Two 64-bit lanes (the compilers' vector extension: one instruction for both where the
// target has one).
typedef uint64_t u64x2 __attribute__((vector_size(16)));
typedef double f64x2 __attribute__((vector_size(16)));

// Values of count grid indices q (wrapping int64 patterns) on the grid of mode Mode, each
// with the bits index_value gives: the bit grid's and the decimal grid's two at a time.
template <uint8_t Mode>
void put_values(const uint64_t* q, size_t count, double base, double scale, double* out) {
  size_t i = 0;
  if constexpr (Mode == GRID_MODE_BITS) {
    const u64x2 sign = {kSignBit, kSignBit};
    const u64x2 one = {1, 1};
    for (; i + 2 <= count; i += 2) {
      u64x2 key;
      std::memcpy(&key, q + i, sizeof key);
      key ^= sign;
      const u64x2 negative = (key >> 63) - one;  // all ones where the sign bit is clear
      const u64x2 bits = key ^ (negative | sign);
      std::memcpy(out + i, &bits, sizeof bits);
    }
  } else if constexpr (Mode == GRID_MODE_DECIMAL) {
    const f64x2 divisor = {scale, scale};
    for (; i + 2 <= count; i += 2) {
      const f64x2 pair = {static_cast<double>(static_cast<int64_t>(q[i])),
                          static_cast<double>(static_cast<int64_t>(q[i + 1]))};
      const f64x2 quotient = pair / divisor;  // each correctly rounded, as one at a time
      std::memcpy(out + i, &quotient, sizeof quotient);
    }
  }
  for (; i < count; ++i) out[i] = index_value<Mode>(base, scale, q[i]);
}

// Values of rows [from, to) of a frame of order Order into out[0, to - from), its fields
// unpacked: the indices summed up from the frame's seeds in wrapping arithmetic (any bytes
// decode to some indices without overflow), rows before `from` only summed; the indices of
// rows [0, to) also into indices when given (orders above 0).
template <uint8_t Mode, unsigned Order>
void frame_values(const frame& f, const uint64_t* fields, double base, double scale, size_t from,
                  size_t to, double* out, uint64_t* indices) {
  if constexpr (Order == 0) {
    put_values<Mode>(fields + from, to - from, base, scale, out);
  } else {
    uint64_t q[GRID_FRAME_ROWS];
    uint64_t value = f.seed[0];
    uint64_t step = f.seed[1];
    uint64_t curve = f.seed[2];
    // Rows from Order on take one field each: the index, its difference or its second
    // difference, from the seeds' rows q[0], q[1] - q[0] and the second difference at row 2.
    const auto advance = [&](uint64_t d) {
      if constexpr (Order == 1) {
        value += d;
      } else if constexpr (Order == 2) {
        step += d;
        value += step;
      } else {
        curve += d;
        step += curve;
        value += step;
      }
    };
    size_t i = 0;
    for (; i < Order && i < to; ++i) {
      if (i == 1) value += step;
      if (i == 2) value += step += curve;
      q[i] = value;
    }
    for (; i < from; ++i) advance(fields[i - Order]);
    for (; i < to; ++i) {
      advance(fields[i - Order]);
      q[i] = value;
    }
    put_values<Mode>(q + from, to - from, base, scale, out);
    if (indices != nullptr) std::memcpy(indices, q, to * sizeof q[0]);
  }
}

template <uint8_t Mode>
void frame_values_of_order(const frame& f, const uint64_t* fields, double base, double scale,
                           size_t from, size_t to, double* out, uint64_t* indices) {
  switch (f.order) {
    case 0:
      return frame_values<Mode, 0>(f, fields, base, scale, from, to, out, indices);
    case 1:
      return frame_values<Mode, 1>(f, fields, base, scale, from, to, out, indices);
    case 2:
      return frame_values<Mode, 2>(f, fields, base, scale, from, to, out, indices);
    default:
      return frame_values<Mode, 3>(f, fields, base, scale, from, to, out, indices);
  }
}

// frame_values on the grid of the payload's mode.
void fields_values(const header& h, const frame& f, const uint64_t* fields, size_t from, size_t to,
                   double* out, uint64_t* indices) {
  if (h.mode == GRID_MODE_STEP) {
    frame_values_of_order<GRID_MODE_STEP>(f, fields, h.base, h.step, from, to, out, indices);
  } else if (h.mode == GRID_MODE_BITS) {
    frame_values_of_order<GRID_MODE_BITS>(f, fields, 0.0, 1.0, from, to, out, indices);
  } else {
    frame_values_of_order<GRID_MODE_DECIMAL>(f, fields, 0.0, kPow10[h.places], from, to, out,
                                             indices);
  }
}

// The scale the vector kernel takes for the payload's grid.
double grid_scale(const header& h) {
  return h.mode == GRID_MODE_STEP ? h.step : h.mode == GRID_MODE_BITS ? 1.0 : kPow10[h.places];
}

// Rows [from, to) of a frame (from < to <= its rows) into out[0, to - from): only the
// fields those rows depend on are unpacked (order 0: their own; else all before them).
void decode_frame(const header& h, const frame& f, size_t from, size_t to, double* out) {
  if (from >= to) return;
  if (grid_packed_decode(h.mode, h.mode == GRID_MODE_STEP ? h.base : 0.0, grid_scale(h), &f, from,
                         to, out)) {
    return;
  }
  uint64_t fields[GRID_FRAME_ROWS + kGroup];
  if (f.order == 0) {
    frame_fields(f, from, to, fields);
  } else {
    frame_fields(f, 0, to > f.order ? to - f.order : 0, fields);
  }
  fields_values(h, f, fields, from, to, out, nullptr);
}

// Banded frames (grid.h): groups of eight fields, each at its own width.

constexpr unsigned kRiceOnes = 16;       // ones that announce a width in 6 bits
constexpr unsigned kOneWidth = 3;        // in place of a rice: one width for every group, in 6 bits
constexpr uint8_t kBandedZigzag = 0x08;  // head bit: fields zigzagged around ref
constexpr size_t kMaxWidthBytes = (kMaxGroups * (kRiceOnes + 6) + 7) / 8;
// What a row reader keeps of a banded frame once it has read it whole, so that a read
// parses neither its head nor its widths: where its groups start and where it ends (offsets
// in the payload, 32 bits each), its order, ref and seeds, the widths of its groups, then
// its seek points, where fields 64, 128 and 192 start, each in four words: the offset of
// that group (0: none) and the sums there as the vector kernel takes them (the index of the
// row before the field's, that row's difference and its second difference).
constexpr size_t kSeekFields = 64;
constexpr size_t kBandedSeeks = GRID_FRAME_ROWS / kSeekFields - 1;
constexpr size_t kBandedSeekWords = 4;
constexpr size_t kKeptOrder = 1;  // with kKeptZigzag when the fields are zigzagged
constexpr uint64_t kKeptZigzag = 4;
constexpr size_t kKeptRef = 2;
constexpr size_t kKeptSeeds = 3;
constexpr size_t kKeptWidths = 6;
constexpr size_t kKeptSeeks = kKeptWidths + kMaxGroups / sizeof(uint64_t);
constexpr size_t kBandedFrameSeekWords = kKeptSeeks + kBandedSeeks * kBandedSeekWords;

struct banded {
  frame f;  // order, seeds and ref; the groups' bytes once banded_layout found them
  unsigned rice;
  size_t fields;          // k - order
  const uint8_t* widths;  // the width code
  const uint8_t* end;     // just past the frame
  const uint8_t* limit;   // the payload's end
};

size_t groups_of(size_t fields) { return (fields + kGroup - 1) / kGroup; }

// Bytes of group g of a frame of `fields` fields at width w.
inline size_t group_bytes(size_t fields, size_t g, unsigned w) {
  const size_t m = fields - g * kGroup < kGroup ? fields - g * kGroup : kGroup;
  return (m * w + 7) / 8;
}

// Bits of the code of group g's width w after a group of width prev: 6 for the first group,
// none past it when every group has its width.
inline unsigned width_code_bits(size_t g, unsigned prev, unsigned w, unsigned rice) {
  if (g == 0) return 6;
  if (rice == kOneWidth) return 0;
  const unsigned z = w >= prev ? 2 * (w - prev) : 2 * (prev - w) - 1;
  const unsigned ones = z >> rice;
  return ones < kRiceOnes ? ones + 1 + rice : kRiceOnes + 6;
}

// The head of the frame of k rows at *p, up to its width code; *p moves just past the frame.
bool read_banded_head(const uint8_t** p, const uint8_t* end, size_t k, banded* b) {
  uint64_t length = 0;
  const uint8_t* at = get_varint(*p, end, &length);
  if (at == nullptr || length == 0 || length > static_cast<uint64_t>(end - at)) return false;
  b->end = at + length;
  b->limit = end;
  const uint8_t head = *at++;
  b->f.order = head >> 6;
  b->rice = (head >> 4) & 3u;
  b->f.zigzag = (head & kBandedZigzag) != 0;
  if ((head & (kBandedZigzag - 1)) != 0 || b->f.order > k) return false;
  int64_t seeds[3] = {0, 0, 0};
  int64_t ref = 0;
  for (unsigned s = 0; s < b->f.order; ++s) {
    if (!read_zigzag(&at, b->end, &seeds[s])) return false;
  }
  if (!read_zigzag(&at, b->end, &ref)) return false;
  for (unsigned s = 0; s < 3; ++s) b->f.seed[s] = static_cast<uint64_t>(seeds[s]);
  b->f.ref = static_cast<uint64_t>(ref);
  b->f.width = 0;
  b->f.packed = nullptr;
  b->f.packed_len = 0;
  b->f.avail = 0;
  b->fields = k - b->f.order;
  b->widths = at;
  *p = b->end;
  return true;
}

// Eight bytes from p on, zeros past limit (p <= limit).
inline uint64_t load_upto(const uint8_t* p, const uint8_t* limit) {
  if (limit - p >= 8) return kelva::load_u64_le(p);
  uint64_t v = 0;
  for (unsigned i = 0; p + i < limit; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

constexpr size_t kBadWidths = SIZE_MAX;

// Widths of groups [g, last) into w[g, last), read from bit `bit` of the frame's width code
// on (prev: the width of group g - 1, 0 before the first); returns the bit after them, or
// kBadWidths when a width lies beyond GRID_MAX_WIDTH or the code beyond the frame.
size_t decode_widths(const banded& b, size_t bit, unsigned prev, size_t g, size_t last,
                     uint8_t* w) {
  const size_t bits = static_cast<size_t>(b.end - b.widths) * 8;
  const unsigned rice = b.rice;
  const uint64_t low = (uint64_t{1} << rice) - 1;
  for (; g < last; ++g) {
    if (bit >= bits) return kBadWidths;
    // At least 57 bits: a code takes at most 22.
    const uint64_t word = load_upto(b.widths + bit / 8, b.end) >> (bit % 8);
    const unsigned ones = static_cast<unsigned>(std::countr_one(word));
    unsigned width;
    if (g == 0) {
      width = static_cast<unsigned>(word) & 63u;
      bit += 6;
    } else if (rice == kOneWidth) {
      width = prev;
    } else if (ones < kRiceOnes) {
      const unsigned z = ones << rice | static_cast<unsigned>((word >> (ones + 1)) & low);
      // prev + unzigzag(z), wrapping below 0 to a width past the largest.
      width = prev + ((z & 1) != 0 ? ~(z >> 1) : z >> 1);
      bit += ones + 1 + rice;
    } else {
      width = static_cast<unsigned>(word >> kRiceOnes) & 63u;
      bit += kRiceOnes + 6;
    }
    if (width > GRID_MAX_WIDTH) return kBadWidths;
    w[g] = static_cast<uint8_t>(width);
    prev = width;
  }
  return bit <= bits ? bit : kBadWidths;
}

// Every width of a frame into w, and where its groups are: false unless the width code and
// the groups fill the frame's bytes exactly.
bool banded_layout(banded* b, uint8_t* w) {
  const size_t groups = groups_of(b->fields);
  const size_t bits = decode_widths(*b, 0, 0, 0, groups, w);
  if (bits == kBadWidths) return false;
  const uint8_t* const packed = b->widths + (bits + 7) / 8;
  size_t bytes = 0;
  for (size_t g = 0; g < groups; ++g) bytes += group_bytes(b->fields, g, w[g]);
  if (static_cast<size_t>(b->end - packed) != bytes) return false;
  b->f.packed = packed;
  b->f.packed_len = bytes;
  b->f.avail = static_cast<size_t>(b->limit - packed);
  return true;
}

// The eight fields of a group of width w at src, unzigzagged when Zigzag, plus ref, into
// out (src holding w + 8 bytes): those of up to 8 bits from one word.
template <bool Zigzag>
inline void unpack_banded_group(const uint8_t* src, unsigned w, uint64_t ref, uint64_t* out) {
  const uint64_t mask = (uint64_t{1} << w) - 1;
  const auto put = [&](unsigned i, uint64_t u) {
    out[i] = ref + (Zigzag ? (u >> 1) ^ (0 - (u & 1)) : u);
  };
  if (w <= 8) {
    const uint64_t word = kelva::load_u64_le(src);
    for (unsigned i = 0; i < kGroup; ++i) put(i, (word >> (i * w)) & mask);
  } else {
    for (unsigned i = 0; i < kGroup; ++i) {
      const unsigned bit = i * w;
      put(i, (kelva::load_u64_le(src + bit / 8) >> (bit % 8)) & mask);
    }
  }
}

// Where a read of a banded frame starts: group `group` (0, or that of a seek point), its
// first byte, and the seeds of a frame whose row 0 is that group's first field.
struct banded_start {
  size_t group;
  const uint8_t* src;
  uint64_t seed[3];
};

// Rows [from, to) of a banded frame (from < to <= its rows) into out[0, to - from), decoded
// from start on (from >= start.group * 8 + order when start.group > 0), with the widths of
// the groups from there on in w; the indices of rows [0, to) into indices when given (a
// read from the frame's start), which keeps to the portable decoder.
void decode_banded(const header& h, const banded& b, const uint8_t* w, const banded_start& s,
                   size_t from, size_t to, double* out, uint64_t* indices) {
  const size_t order = b.f.order;
  const size_t origin = s.group * kGroup;  // the field that is the start's row 0
  frame f = b.f;
  std::memcpy(f.seed, s.seed, sizeof f.seed);
  // A frame whose row 0 is the start's: its groups from there on.
  f.packed = s.src;
  f.packed_len = static_cast<size_t>(b.end - s.src);
  f.avail = static_cast<size_t>(b.limit - s.src);
  if (indices == nullptr &&
      grid_packed_decode_banded(h.mode, h.mode == GRID_MODE_STEP ? h.base : 0.0, grid_scale(h), &f,
                                w + s.group, from - origin, to - origin, out)) {
    return;
  }
  // Order 0 needs the rows' own fields, else every field from the start's on.
  const size_t field_first = order == 0 ? from : origin;
  const size_t field_last = to > order ? to - order : 0;
  const size_t group_first = field_first / kGroup;
  const size_t group_last = groups_of(field_last);
  // Groups before the last of the frame are whole: w bytes each.
  const uint8_t* src = s.src;
  for (size_t g = s.group; g < group_first; ++g) src += w[g];
  f.packed = src;
  f.packed_len = static_cast<size_t>(b.end - src);
  f.avail = static_cast<size_t>(b.limit - src);
  uint64_t fields[GRID_FRAME_ROWS + kGroup];
  // Groups are read in place when the payload holds the bytes a load may take past the
  // frame, else from a copy padded with zeros. A last group of m < 8 fields still has its
  // eight fields unpacked: the last load starts 7 w / 8 bytes into it, which lies past its
  // ceil(m w / 8) bytes, and takes 8.
  uint8_t padded[kMaxPackedBytes + kBandedOverrun];
  if (static_cast<size_t>(b.limit - b.end) < kBandedOverrun) {
    std::memcpy(padded, src, f.packed_len);
    std::memset(padded + f.packed_len, 0, kBandedOverrun);
    src = padded;
  }
  for (size_t g = group_first; g < group_last; ++g) {
    uint64_t* const group = fields + (g * kGroup - origin);
    if (f.zigzag) {
      unpack_banded_group<true>(src, w[g], f.ref, group);
    } else {
      unpack_banded_group<false>(src, w[g], f.ref, group);
    }
    src += w[g];
  }
  fields_values(h, f, fields, from - origin, to - origin, out, indices);
}

// The sums before fields 64, 128 and 192 of a frame of the given order (1 to 3) from its
// indices q[0, k), as the vector kernel marks them: the index of the row before the
// field's, its difference and its second difference (0 past the order).
void banded_marks(const uint64_t* q, size_t k, size_t order, uint64_t* marks) {
  for (size_t m = 1; m <= kBandedSeeks; ++m) {
    uint64_t* const at = marks + 3 * (m - 1);
    const size_t row = m * kSeekFields + order - 1;
    if (row >= k) break;
    at[0] = q[row];
    at[1] = order >= 2 ? q[row] - q[row - 1] : 0;
    at[2] = order >= 3 ? q[row] - 2 * q[row - 1] + q[row - 2] : 0;
  }
}

// The seeds of a frame whose row 0 is the row of field `origin`, from the sums before it.
void seeds_from_sums(const uint64_t* sums, size_t order, uint64_t* seed) {
  seed[0] = seed[1] = seed[2] = 0;
  if (order == 1) seed[0] = sums[0];
  if (order == 2) {
    seed[1] = sums[1];
    seed[0] = sums[0] - sums[1];
  }
  if (order == 3) {
    seed[2] = sums[2];
    seed[1] = sums[1] - sums[2];
    seed[0] = sums[0] - sums[1] - seed[1];
  }
}

// What a reader keeps of a banded frame of k rows (banded_layout found its groups) from a
// decoding of it from its start: its widths w and the sums before fields 64, 128 and 192
// in marks, into kept (kBandedFrameSeekWords words).
void keep_banded_frame(const banded& b, const uint8_t* w, const uint64_t* marks, size_t k,
                       const uint8_t* payload, uint64_t* kept) {
  const size_t order = b.f.order;
  size_t offset = static_cast<size_t>(b.f.packed - payload);
  kept[0] = offset | static_cast<uint64_t>(b.end - payload) << 32;
  kept[kKeptOrder] = order | (b.f.zigzag ? kKeptZigzag : 0);
  kept[kKeptRef] = b.f.ref;
  std::memcpy(kept + kKeptSeeds, b.f.seed, sizeof b.f.seed);
  std::memcpy(kept + kKeptWidths, w, kMaxGroups);
  size_t g = 0;
  for (size_t m = 1; m <= kBandedSeeks; ++m) {
    uint64_t* const seek = kept + kKeptSeeks + (m - 1) * kBandedSeekWords;
    const size_t origin = m * kSeekFields;
    seek[0] = seek[1] = seek[2] = seek[3] = 0;
    if (origin + order > k || origin >= k) continue;  // no sums there, or no row
    for (; g < origin / kGroup; ++g) offset += w[g];  // whole groups before the last
    seek[0] = offset;
    for (size_t i = 0; i < order; ++i) seek[1 + i] = marks[3 * (m - 1) + i];
  }
}

// Rows [from, to) of the checked banded frame at p (k rows, payload ending at end) into
// out[0, to - from): from what the reader keeps of it (kept, as keep_banded_frame wrote it;
// null: nothing), decoded from the last seek point before those rows or else from the
// frame's start; when record is given (a read of all k rows), what to keep is written there.
void read_banded(const header& h, const uint8_t* payload, const uint8_t* end, const uint8_t* p,
                 size_t k, const uint64_t* kept, uint64_t* record, size_t from, size_t to,
                 double* out) {
  banded b;
  uint8_t own[kMaxGroups] = {};
  const uint8_t* w = own;
  banded_start s{};
  if (kept != nullptr) {
    // Its head and widths as read before.
    b.f.order = static_cast<unsigned>(kept[kKeptOrder] & 3u);
    b.f.zigzag = (kept[kKeptOrder] & kKeptZigzag) != 0;
    b.f.width = 0;
    b.f.ref = kept[kKeptRef];
    std::memcpy(b.f.seed, kept + kKeptSeeds, sizeof b.f.seed);
    b.f.packed = payload + static_cast<uint32_t>(kept[0]);
    b.end = payload + (kept[0] >> 32);
    b.limit = end;
    b.f.packed_len = static_cast<size_t>(b.end - b.f.packed);
    b.f.avail = static_cast<size_t>(end - b.f.packed);
    b.fields = k - b.f.order;
    w = reinterpret_cast<const uint8_t*>(kept + kKeptWidths);
    const size_t order = b.f.order;
    // A frame starting at a seek point's field takes the rows from there (its first ones,
    // up to the order, from its seeds).
    size_t m = std::min(kBandedSeeks, from / kSeekFields);
    while (m > 0 && kept[kKeptSeeks + (m - 1) * kBandedSeekWords] == 0) --m;
    s = {0, b.f.packed, {b.f.seed[0], b.f.seed[1], b.f.seed[2]}};
    if (m > 0) {
      const uint64_t* const seek = kept + kKeptSeeks + (m - 1) * kBandedSeekWords;
      s.group = m * kSeekFields / kGroup;
      s.src = payload + seek[0];
      seeds_from_sums(seek + 1, order, s.seed);
    }
    decode_banded(h, b, w, s, from, to, out, nullptr);
    return;
  }
  if (!read_banded_head(&p, end, k, &b) || !banded_layout(&b, own)) return;
  const size_t order = b.f.order;
  s = {0, b.f.packed, {b.f.seed[0], b.f.seed[1], b.f.seed[2]}};
  if (record == nullptr) {
    decode_banded(h, b, w, s, from, to, out, nullptr);
    return;
  }
  // A read of the whole frame that keeps what it found: the vector kernel marks the sums at
  // the seek points on the way, else the portable decoder gives the indices they come from.
  uint64_t marks[3 * kBandedSeeks] = {};
  if (order == 0) {
    decode_banded(h, b, w, s, from, to, out, nullptr);
  } else if (!grid_packed_decode_banded_from(h.mode, h.mode == GRID_MODE_STEP ? h.base : 0.0,
                                             grid_scale(h), &b.f, w, 0, nullptr, 0, k, out,
                                             marks)) {
    uint64_t q[GRID_FRAME_ROWS];
    decode_banded(h, b, w, s, from, to, out, q);
    banded_marks(q, k, order, marks);
  }
  keep_banded_frame(b, w, marks, k, payload, record);
}

// Values of the exceptions (list checked by read_exceptions) among rows [first, last).
void put_exceptions(const uint8_t* list, size_t count, size_t first, size_t last, double* out) {
  for (size_t e = 0; e < count; ++e) {
    const size_t row = kelva::load_u16_le(list + e * kExceptionSize);
    if (row >= last) break;  // rows ascend
    if (row >= first) out[row - first] = kelva::load_f64_le(list + e * kExceptionSize + 2);
  }
}

// Values of count grid indices, the grid chosen once for them all.
void index_values(const header& h, const int64_t* q, size_t count, double* out) {
  // Signed and unsigned kinds of one integer type may alias each other.
  const uint64_t* const u = reinterpret_cast<const uint64_t*>(q);
  if (h.mode == GRID_MODE_STEP) {
    put_values<GRID_MODE_STEP>(u, count, h.base, h.step, out);
  } else if (h.mode == GRID_MODE_BITS) {
    put_values<GRID_MODE_BITS>(u, count, 0.0, 1.0, out);
  } else {
    put_values<GRID_MODE_DECIMAL>(u, count, 0.0, kPow10[h.places], out);
  }
}

// Bytes of a kept code table: a narrow one (entropy.h), an entry a symbol and a symbol a
// slot, so that a read of a few rows after the table has left the caches brings in fewer
// lines than a wide one would (an entry a slot), for one more load a row.
size_t kept_table_size(unsigned scale_bits) {
  return sizeof(uint32_t) * GRID_CODED_SYMBOLS + (size_t{1} << scale_bits);
}

// The first word of a reader's seek memory: no seek points yet, being recorded by one
// read, there for every read.
constexpr uint64_t kSeeksAbsent = 0;
constexpr uint64_t kSeeksRecording = 1;
constexpr uint64_t kSeeksThere = 2;

// The seek points a read of rows [first, first + count) of a block of `rows` rows starts
// from (*seeks; null while they are not there) and where it records them on the way
// (*record; a read of every row that finds them absent), from a reader's seek memory (null:
// none kept). A read of fewer rows that finds them absent has build record them first.
template <class Build>
void take_seeks(uint64_t* memory, size_t rows, size_t first, size_t count, const Build& build,
                const uint64_t** seeks, uint64_t** record) {
  *seeks = nullptr;
  *record = nullptr;
  if (memory == nullptr) return;
  std::atomic_ref<uint64_t> state(memory[0]);
  uint64_t now = state.load(std::memory_order_acquire);
  if (now == kSeeksAbsent &&
      state.compare_exchange_strong(now, kSeeksRecording, std::memory_order_acquire)) {
    if (first == 0 && count == rows) {
      *record = memory + 1;
    } else {
      build(memory + 1);
      state.store(kSeeksThere, std::memory_order_release);
      now = kSeeksThere;
    }
  }
  if (now == kSeeksThere) *seeks = memory + 1;
}

// Marks the seek points recorded by a read that take_seeks gave somewhere to record them.
void seeks_recorded(uint64_t* memory, const uint64_t* record) {
  if (record != nullptr) {
    std::atomic_ref<uint64_t>(memory[0]).store(kSeeksThere, std::memory_order_release);
  }
}

// Records the seek points of a checked payload's frames (listed in frame_at) into seeks.
void build_seeks(const header& h, const uint8_t* payload, size_t length, const uint32_t* frame_at,
                 const grid_coded_table& table, uint64_t* seeks) {
  const size_t words = grid_coded_seek_size(table.order) / sizeof(uint64_t);
  const uint8_t* const end = payload + length;
  for (size_t row = 0, fi = 0; row < h.rows; row += h.frame_rows, ++fi) {
    const size_t k = h.rows - row < h.frame_rows ? h.rows - row : h.frame_rows;
    grid_coded_frame f;
    if (!grid_coded_read_frame(payload + frame_at[fi], end, &f)) return;
    grid_coded_seek_build(&table, &f, k, seeks + fi * words);
  }
}

// Coded frames from this many bytes on have the next one fetched ahead (decode_coded).
constexpr size_t kPrefetchedFrame = 512;

// Rows [first, first + count) of a payload of entropy-coded frames into out; frame_at lists
// the frames' offsets (a checked payload's) or is null for walking them, kept the table of
// a checked payload's section when built before (else null), seek_memory that a reader
// keeps for its frames' seek points (grid_row_reader_keep_seeks; else null). Returns the end of the
// frames (where the exception list starts), or null for a malformed payload.
const uint8_t* decode_coded(const header& h, const uint8_t* payload, size_t length,
                            const uint32_t* frame_at, const grid_coded_table* kept,
                            uint64_t* seek_memory, size_t first, size_t count, double* out) {
  const uint8_t* const end = payload + length;
  grid_coded_table built;
  grid_coded_table_space space;
  const uint8_t* p = nullptr;
  if (kept != nullptr && kept->entry != nullptr && frame_at != nullptr) {
    built = *kept;
    // A kept table may have left the caches since its last read: its lines are all asked
    // for at once, rather than one miss after another along the states' chain.
    const uint8_t* const at = reinterpret_cast<const uint8_t*>(built.entry);
    const size_t bytes = kept_table_size(built.scale_bits);
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(at + b);
  } else {
    grid_coded_section section;
    if (!grid_coded_read_section(payload + h.size, end, &section)) return nullptr;
    // A wide table pays for itself over more than a frame's rows.
    grid_coded_table_build(&section, space.entry, count > GRID_FRAME_ROWS ? nullptr : space.symbol,
                           &built);
    p = section.frames;
  }
  const size_t last = first + count;  // exclusive
  const size_t seek_words = grid_coded_seek_size(built.order) / sizeof(uint64_t);
  // Seek points there to start from, or to record on the way when all rows are read.
  const uint64_t* seeks = nullptr;
  uint64_t* record = nullptr;
  take_seeks(
      frame_at != nullptr ? seek_memory : nullptr, h.rows, first, count,
      [&](uint64_t* memory) { build_seeks(h, payload, length, frame_at, built, memory); }, &seeks,
      &record);
  int64_t q[GRID_FRAME_ROWS];
  for (size_t row = 0, fi = 0; row < h.rows; row += h.frame_rows, ++fi) {
    const size_t k = h.rows - row < h.frame_rows ? h.rows - row : h.frame_rows;
    if (frame_at != nullptr) {
      if (row >= last) break;  // the caller knows where the exceptions are
      if (row + k <= first) continue;
      p = payload + frame_at[fi];
    }
    grid_coded_frame f;
    if (!grid_coded_read_frame(p, end, &f)) return nullptr;
    p = f.next;
    if (row + k <= first || row >= last) continue;
    // The next frame of a long one, taken to be about as long, is asked for while this one
    // decodes: its extra bits are read backwards from its end, which the processor does not
    // see coming, and the states wait on every byte that misses.
    if (f.length >= kPrefetchedFrame && row + k < last) {
      for (size_t b = 0; b < f.length + 64; b += 64) __builtin_prefetch(f.next + b);
    }
    const size_t from = first > row ? first - row : 0;
    const size_t to = last - row < k ? last - row : k;
    if (record != nullptr) {
      grid_coded_indices_record(&built, &f, k, q, record + fi * seek_words);
    } else {
      const uint64_t* const at = seeks != nullptr ? seeks + fi * seek_words : nullptr;
      grid_coded_indices_from(&built, &f, at, from, to, q);
    }
    index_values(h, q, to - from, out + (row + from - first));
  }
  seeks_recorded(seek_memory, record);
  return frame_at != nullptr ? end : p;
}

// Rows [first, first + count) of a checked payload of banded frames (listed in frame_at) into
// out; seek_memory as decode_coded takes it.
void decode_banded_rows(const header& h, const uint8_t* payload, size_t length,
                        const uint32_t* frame_at, uint64_t* seek_memory, size_t first, size_t count,
                        double* out) {
  const uint8_t* const end = payload + length;
  const auto rows_of = [&](size_t row) {
    return h.rows - row < h.frame_rows ? h.rows - row : size_t{h.frame_rows};
  };
  const uint64_t* seeks = nullptr;
  uint64_t* record = nullptr;
  take_seeks(
      seek_memory, h.rows, first, count,
      [&](uint64_t* memory) {
        double scratch[GRID_FRAME_ROWS];
        for (size_t row = 0, fi = 0; row < h.rows; row += h.frame_rows, ++fi) {
          const size_t k = rows_of(row);
          read_banded(h, payload, end, payload + frame_at[fi], k, nullptr,
                      memory + fi * kBandedFrameSeekWords, 0, k, scratch);
        }
      },
      &seeks, &record);
  const size_t last = first + count;  // exclusive
  for (size_t fi = first / h.frame_rows, row = fi * h.frame_rows; row < last;
       ++fi, row += h.frame_rows) {
    const size_t k = rows_of(row);
    const size_t from = first > row ? first - row : 0;
    const size_t to = last - row < k ? last - row : k;
    const size_t at = fi * kBandedFrameSeekWords;
    read_banded(h, payload, end, payload + frame_at[fi], k, seeks != nullptr ? seeks + at : nullptr,
                record != nullptr ? record + at : nullptr, from, to, out + (row + from - first));
  }
  seeks_recorded(seek_memory, record);
}

// Checks a payload's header, frame heads and exception list for n rows, noting in r the
// offsets of the frames (up to GRID_READER_FRAMES of them) and of the exception list.
bool walk_payload(const uint8_t* payload, size_t length, size_t n, grid_row_reader* r) {
  header h;
  if (!parse_header(payload, length, &h) || h.frame_rows > GRID_FRAME_ROWS || h.rows < n) {
    return false;
  }
  n = h.rows;
  const uint8_t* p = payload + h.size;
  const uint8_t* const end = payload + length;
  grid_coded_section section;
  r->coded = grid_coded_table{};
  r->seeks = nullptr;
  if (h.coded) {
    if (!grid_coded_read_section(p, end, &section)) return false;
    grid_coded_table_params(&section, &r->coded);
    p = section.frames;
  }
  size_t frames = 0;
  for (size_t row = 0; row < n; row += h.frame_rows, ++frames) {
    const size_t k = n - row < h.frame_rows ? n - row : h.frame_rows;
    if (frames < GRID_READER_FRAMES) r->frame_at[frames] = static_cast<uint32_t>(p - payload);
    if (h.coded) {
      grid_coded_frame f;
      if (!grid_coded_read_frame(p, end, &f)) return false;
      p = f.next;
      continue;
    }
    if (h.banded) {
      banded b;
      uint8_t w[kMaxGroups];
      if (!read_banded_head(&p, end, k, &b) || !banded_layout(&b, w)) return false;
      continue;
    }
    frame f;
    if (!read_frame(&p, end, k, &f)) return false;
  }
  r->num_frames = frames <= GRID_READER_FRAMES ? static_cast<uint32_t>(frames) : 0;
  r->exceptions = r->num_frames != 0 ? static_cast<uint32_t>(p - payload) : 0;
  const uint8_t* list = nullptr;
  size_t num_exceptions = 0;
  return read_exceptions(p, end, n, &list, &num_exceptions);
}

// The value row i contributes at the given order: the index, its difference or its second
// difference. Wrapping: the indices of the bit grid span the whole int64 range, but their
// differences within one block are small.
int64_t field(const int64_t* q, size_t i, unsigned order) {
  if (order == 0) return q[i];
  const int64_t d = kelva::wrap_sub(q[i], q[i - 1]);
  if (order == 1) return d;
  const int64_t dd = kelva::wrap_sub(d, kelva::wrap_sub(q[i - 1], q[i - 2]));
  if (order == 2) return dd;
  return kelva::wrap_sub(dd, field(q, i - 1, 2));
}

// The seeds a frame of the given order stores: q[0], q[1] - q[0], the second difference
// at row 2.
int64_t seed(const int64_t* q, unsigned which) {
  if (which == 0) return q[0];
  if (which == 1) return kelva::wrap_sub(q[1], q[0]);
  return field(q, 2, 2);
}

// Cost in bytes of storing q[0, k) at the given order, and the frame's fields.
struct frame_plan {
  unsigned order;
  unsigned width;
  int64_t ref;
  size_t bytes;
};

frame_plan plan_frame(const int64_t* q, size_t k, unsigned order) {
  int64_t lo = 0;
  int64_t hi = 0;
  bool any = false;
  for (size_t i = order; i < k; ++i) {
    const int64_t r = field(q, i, order);
    if (!any || r < lo) lo = r;
    if (!any || r > hi) hi = r;
    any = true;
  }
  frame_plan plan;
  plan.order = order;
  plan.ref = lo;
  plan.width = bit_width(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo));
  plan.bytes =
      1 + kelva::varint_size_u64(kelva::zigzag_encode(lo)) + ((k - order) * plan.width + 7) / 8;
  for (unsigned s = 0; s < order; ++s) {
    plan.bytes += kelva::varint_size_u64(kelva::zigzag_encode(seed(q, s)));
  }
  return plan;
}

// Writes one frame; false when it does not fit.
bool write_frame(const int64_t* q, size_t k, uint8_t** p, const uint8_t* end) {
  frame_plan best = plan_frame(q, k, 0);
  for (unsigned order = 1; order <= 3 && order <= k; ++order) {
    const frame_plan plan = plan_frame(q, k, order);
    if (plan.width <= GRID_MAX_WIDTH && plan.bytes < best.bytes) best = plan;
  }
  if (static_cast<size_t>(end - *p) < best.bytes) return false;
  uint8_t* out = *p;
  *out++ = static_cast<uint8_t>(best.order << 6 | best.width);
  for (unsigned s = 0; s < best.order; ++s) {
    out += kelva::varint_put_u64(out, kelva::zigzag_encode(seed(q, s)));
  }
  out += kelva::varint_put_u64(out, kelva::zigzag_encode(best.ref));
  uint64_t acc = 0;
  unsigned bits = 0;
  for (size_t i = best.order; i < k; ++i) {
    const int64_t r = field(q, i, best.order);
    const uint64_t u = static_cast<uint64_t>(r) - static_cast<uint64_t>(best.ref);
    acc |= u << bits;  // bits < 8 and width <= 56: nothing is lost
    bits += best.width;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) *out++ = static_cast<uint8_t>(acc);
  *p = out;
  return true;
}

// A banded frame's layout as the encoder plans it.
struct banded_plan {
  unsigned order;
  unsigned rice;
  bool zigzag;
  int64_t ref;
  size_t bits;  // of the width code
  size_t bytes;
  uint8_t w[kMaxGroups];
};

// A group's width may be raised by up to this many bits where its code then takes fewer.
constexpr unsigned kWidthSlack = 3;

// The widths at least need[g] that take the fewest bits, their code's and the groups', at the
// given rice, each raised by up to slack (at most kWidthSlack) bits: the shortest path
// through each group's few candidates. Returns those bits, the code's in *code_bits.
size_t plan_widths(const uint8_t* need, size_t fields, unsigned rice, unsigned slack, uint8_t* w,
                   size_t* code_bits) {
  const size_t groups = groups_of(fields);
  constexpr unsigned kMaxChoices = kWidthSlack + 1;
  const unsigned choices = slack + 1;
  size_t cost[kMaxGroups][kMaxChoices];
  uint8_t from[kMaxGroups][kMaxChoices];
  const auto width_of = [&](size_t g, unsigned c) {
    return std::min<unsigned>(need[g] + c, GRID_MAX_WIDTH);
  };
  for (size_t g = 0; g < groups; ++g) {
    for (unsigned c = 0; c < choices; ++c) {
      const unsigned width = width_of(g, c);
      const size_t own = 8 * group_bytes(fields, g, width);
      if (g == 0) {
        cost[g][c] = own + width_code_bits(0, 0, width, rice);
        from[g][c] = 0;
        continue;
      }
      size_t best = SIZE_MAX;
      for (unsigned p = 0; p < choices; ++p) {
        const size_t through = cost[g - 1][p] + width_code_bits(g, width_of(g - 1, p), width, rice);
        if (through < best) {
          best = through;
          from[g][c] = static_cast<uint8_t>(p);
        }
      }
      cost[g][c] = best + own;
    }
  }
  if (groups == 0) {
    *code_bits = 0;
    return 0;
  }
  unsigned c = 0;
  for (unsigned p = 1; p < choices; ++p) {
    if (cost[groups - 1][p] < cost[groups - 1][c]) c = p;
  }
  const size_t total = cost[groups - 1][c];
  size_t bits = 0;
  for (size_t g = groups; g-- > 0;) {
    w[g] = static_cast<uint8_t>(width_of(g, c));
    if (g > 0) c = from[g][c];
  }
  for (size_t g = 0; g < groups; ++g) bits += width_code_bits(g, g == 0 ? 0 : w[g - 1], w[g], rice);
  *code_bits = bits;
  return total;
}

// The fields of a frame at orders 0 to 3: of[o][i] for rows i >= o (wrapping differences).
struct frame_differences {
  uint64_t of[4][GRID_FRAME_ROWS];
};

void take_differences(const int64_t* q, size_t k, frame_differences* d) {
  for (size_t i = 0; i < k; ++i) d->of[0][i] = static_cast<uint64_t>(q[i]);
  for (size_t o = 1; o <= 3; ++o) {
    for (size_t i = o; i < k; ++i) d->of[o][i] = d->of[o - 1][i] - d->of[o - 1][i - 1];
  }
}

// Field i of a banded frame for the difference d: d - ref, or zigzagged around ref.
inline uint64_t banded_field(uint64_t d, uint64_t ref, bool zigzag) {
  const uint64_t u = d - ref;
  return zigzag ? kelva::zigzag_encode(static_cast<int64_t>(u)) : u;
}

// Differences a frame's centre is taken from: one in kCentreStride of them.
constexpr size_t kCentreStride = 8;

// A centre of the differences f[0, n) (n >= 1) as int64: the median of every
// kCentreStride-th one, which costs a small fraction of a full median and zigzags nearly
// as tightly.
uint64_t centre_difference(const uint64_t* f, size_t n) {
  int64_t sample[GRID_FRAME_ROWS / kCentreStride + 1] = {};
  size_t m = 0;
  for (size_t i = kCentreStride / 2 < n ? kCentreStride / 2 : 0; i < n; i += kCentreStride) {
    sample[m++] = static_cast<int64_t>(f[i]);
  }
  std::nth_element(sample, sample + m / 2, sample + m);
  return static_cast<uint64_t>(sample[m / 2]);
}

// The smallest banded layout of q[0, k) (its fields d) over the orders, the two forms of
// fields (above the smallest difference, or zigzagged around a centre: the smaller when
// the differences spread around a centre) and the width codes; false when no order's
// fields fit the widest width.
bool plan_banded(const int64_t* q, size_t k, const frame_differences& d, banded_plan* best) {
  struct order_fields {
    uint64_t lo;  // ref
    bool zigzag;
    size_t head;  // bytes of the head byte, seeds and ref
    uint8_t need[kMaxGroups];
  };
  // The layouts of one order at each width code, the widths raised by up to slack bits.
  const auto plan_order = [&](unsigned order, const order_fields& of, unsigned slack, bool any) {
    const size_t fields = k - order;
    for (unsigned rice = 0; rice <= kOneWidth; ++rice) {
      banded_plan plan;
      size_t code_bits = fields > 0 ? 6 : 0;
      size_t total = code_bits;
      if (rice == kOneWidth) {
        const uint8_t widest = *std::max_element(of.need, of.need + kMaxGroups);
        std::memset(plan.w, widest, kMaxGroups);
        for (size_t g = 0; g < groups_of(fields); ++g) total += 8 * group_bytes(fields, g, widest);
      } else {
        total = plan_widths(of.need, fields, rice, slack, plan.w, &code_bits);
      }
      const size_t body = of.head + (code_bits + 7) / 8 + (total - code_bits) / 8;
      plan.order = order;
      plan.rice = rice;
      plan.zigzag = of.zigzag;
      plan.ref = static_cast<int64_t>(of.lo);
      plan.bits = code_bits;
      plan.bytes = kelva::varint_size_u64(body) + body;
      if (!any || plan.bytes < best->bytes) *best = plan;
      any = true;
    }
  };
  // The order and form are chosen on the widths each group needs, then its widths are
  // planned.
  bool any = false;
  order_fields chosen{};
  for (unsigned order = 0; order <= 3 && order <= k; ++order) {
    const size_t fields = k - order;
    const uint64_t* const f = d.of[order] + order;
    uint64_t lo = 0;
    for (size_t i = 0; i < fields; ++i) {
      if (i == 0 || static_cast<int64_t>(f[i]) < static_cast<int64_t>(lo)) lo = f[i];
    }
    // Zigzagged fields are planned only where their groups need no more bits in all.
    size_t plain_need = SIZE_MAX;
    for (const bool zigzag : {false, true}) {
      if (zigzag && fields == 0) break;
      order_fields of{};
      of.zigzag = zigzag;
      of.lo = zigzag ? centre_difference(f, fields) : lo;
      uint64_t all_bits = 0;
      size_t need = 0;
      for (size_t g = 0; g * kGroup < fields; ++g) {
        uint64_t bits = 0;
        for (size_t i = g * kGroup; i < fields && i < g * kGroup + kGroup; ++i) {
          bits |= banded_field(f[i], of.lo, zigzag);
        }
        of.need[g] = static_cast<uint8_t>(std::bit_width(bits));
        need += of.need[g];
        all_bits |= bits;
      }
      if (std::bit_width(all_bits) > static_cast<int>(GRID_MAX_WIDTH)) continue;
      if (!zigzag) plain_need = need;
      if (zigzag && need > plain_need) continue;
      of.head = 1 + kelva::varint_size_u64(kelva::zigzag_encode(static_cast<int64_t>(of.lo)));
      for (unsigned s = 0; s < order; ++s) {
        of.head += kelva::varint_size_u64(kelva::zigzag_encode(seed(q, s)));
      }
      const bool took = !any;
      const size_t before = any ? best->bytes : SIZE_MAX;
      plan_order(order, of, 0, any);
      any = true;
      if (took || best->bytes < before) chosen = of;
    }
  }
  if (any) plan_order(best->order, chosen, kWidthSlack, false);
  return any;
}

// Appends the count low bits of v to a little-endian bit stream at *out.
struct bit_writer {
  uint8_t* out;
  uint64_t acc = 0;
  unsigned bits = 0;
  void put(uint64_t v, unsigned count) {  // count <= 56
    acc |= v << bits;
    bits += count;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  void flush() {
    if (bits > 0) *out++ = static_cast<uint8_t>(acc);
    acc = 0;
    bits = 0;
  }
};

// Writes one banded frame; false when its fields fit no width or it does not fit.
bool write_banded_frame(const int64_t* q, size_t k, uint8_t** p, const uint8_t* end) {
  frame_differences d;
  take_differences(q, k, &d);
  banded_plan plan;
  if (!plan_banded(q, k, d, &plan) || static_cast<size_t>(end - *p) < plan.bytes) return false;
  const size_t fields = k - plan.order;
  uint8_t body[1 + 4 * kelva::kMaxVarintBytes + kMaxWidthBytes + kMaxPackedBytes];
  bit_writer out{body};
  *out.out++ =
      static_cast<uint8_t>(plan.order << 6 | plan.rice << 4 | (plan.zigzag ? kBandedZigzag : 0));
  for (unsigned s = 0; s < plan.order; ++s) {
    out.out += kelva::varint_put_u64(out.out, kelva::zigzag_encode(seed(q, s)));
  }
  out.out += kelva::varint_put_u64(out.out, kelva::zigzag_encode(plan.ref));
  if (fields > 0) out.put(plan.w[0], 6);
  for (size_t g = 1; g < groups_of(fields) && plan.rice != kOneWidth; ++g) {
    const unsigned prev = plan.w[g - 1];
    const unsigned width = plan.w[g];
    const unsigned z = width >= prev ? 2 * (width - prev) : 2 * (prev - width) - 1;
    const unsigned ones = z >> plan.rice;
    if (ones < kRiceOnes) {
      out.put((uint64_t{1} << ones) - 1, ones + 1);
      out.put(z & ((1u << plan.rice) - 1), plan.rice);
    } else {
      out.put((uint64_t{1} << kRiceOnes) - 1, kRiceOnes);
      out.put(width, 6);
    }
  }
  out.flush();
  for (size_t i = 0; i < fields; ++i) {
    const uint64_t u = banded_field(d.of[plan.order][i + plan.order],
                                    static_cast<uint64_t>(plan.ref), plan.zigzag);
    out.put(u, plan.w[i / kGroup]);
    if (i % kGroup == kGroup - 1 || i + 1 == fields) out.flush();
  }
  const size_t length = static_cast<size_t>(out.out - body);
  *p += kelva::varint_put_u64(*p, length);
  std::memcpy(*p, body, length);
  *p += length;
  return true;
}

// Indices for the exceptions (count rows, ascending, fewer than the n rows of q) that keep
// the differences of the rows around them small: a run of them between other rows takes
// the indices of the curve through the two rows on either side (the line through the
// nearest ones where a second one is an exception or missing), a run at either end those
// of the line through the two rows after (before) it; all within the smallest and largest
// index of the other rows, whose distances are known to fit the fields.
void fill_exception_indices(int64_t* q, size_t n, const uint16_t* exceptions, size_t count) {
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (size_t row = 0, e = 0; row < n; ++row) {
    if (e < count && exceptions[e] == row) {
      ++e;
      continue;
    }
    lo = std::min(lo, q[row]);
    hi = std::max(hi, q[row]);
  }
  const auto usable = [&](size_t row) {
    return row < n && !std::binary_search(exceptions, exceptions + count, row);
  };
  for (size_t e = 0; e < count;) {
    const size_t first = exceptions[e];
    size_t last = first;
    while (++e < count && exceptions[e] == last + 1) ++last;
    // The rows the curve passes through, as distances from the run's first row and index
    // differences from a row next to the run (below 2^53 in magnitude: exact as doubles).
    const int64_t from = first > 0 ? q[first - 1] : q[last + 1];
    double x[4];
    double y[4];
    size_t points = 0;
    const auto take = [&](size_t row) {
      x[points] = static_cast<double>(row) - static_cast<double>(first);
      y[points] = static_cast<double>(kelva::wrap_sub(q[row], from));
      ++points;
    };
    const bool before = first > 0;
    const bool after = last + 1 < n;
    const bool second_before = first >= 2 && usable(first - 2);
    const bool second_after = usable(last + 2);
    if (before && (second_before && (second_after || !after))) take(first - 2);
    if (before) take(first - 1);
    if (after) take(last + 1);
    if (after && (second_after && (second_before || !before))) take(last + 2);
    for (size_t row = first; row <= last; ++row) {
      const double at = static_cast<double>(row - first);
      double value = 0.0;
      for (size_t i = 0; i < points; ++i) {
        double weight = 1.0;
        for (size_t j = 0; j < points; ++j) {
          if (j != i) weight *= (at - x[j]) / (x[i] - x[j]);
        }
        value += weight * y[i];
      }
      // Distances from `from` to lo and hi are below 2^53: the clamp keeps llround exact.
      const double down = static_cast<double>(kelva::wrap_sub(lo, from));
      const double up = static_cast<double>(kelva::wrap_sub(hi, from));
      value = std::min(std::max(value, down), up);
      q[row] = kelva::wrap_add(from, std::llround(value));
    }
  }
}

// Rows holding NaN or an infinity, which no grid index stands for, into exceptions
// (ascending); false when there are more than n / 16 of them.
bool nonfinite_rows(const double* v, size_t n, uint16_t* exceptions, size_t* count) {
  const size_t most = n / kExceptionShare;
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(v[i])) continue;
    if (found == most) return false;
    exceptions[found++] = static_cast<uint16_t>(i);
  }
  *count = found;
  return true;
}

// Grid indices on the step grid, each checked to decode within eps; false when a value
// has no such index. Rows that are not finite (the exceptions, as nonfinite_rows lists
// them) are filled in.
bool step_indices(const double* v, size_t n, double eps, header* h, int64_t* q,
                  const uint16_t* exceptions, size_t num_exceptions) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) continue;
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
  }
  h->mode = GRID_MODE_STEP;
  h->places = 0;
  h->step = 2.0 * eps;
  h->base = lo;
  if (!std::isfinite(h->step) || !((hi - lo) / h->step < kMaxIndex / 2)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) continue;
    const int64_t k = std::llround((v[i] - lo) / h->step);
    bool found = false;
    for (int64_t candidate : {k, k - 1, k + 1}) {
      const double d = grid_value(*h, candidate);
      if (std::fabs(d - v[i]) <= eps) {
        q[i] = candidate;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  fill_exception_indices(q, n, exceptions, num_exceptions);
  return true;
}

// Grid indices on the decimal grid of the fewest places that gives every value back bit
// for bit, except for at most n / 16 rows (exceptions, kept as they are): their indices
// repeat a neighbour's so that the differences stay small.
bool decimal_indices(const double* v, size_t n, header* h, int64_t* q, uint16_t* exceptions,
                     size_t* num_exceptions) {
  h->mode = GRID_MODE_DECIMAL;
  h->step = 0.0;
  h->base = 0.0;
  const size_t most = n / kExceptionShare;
  for (uint8_t p = 0; p <= kMaxPlaces; ++p) {
    h->places = p;
    size_t fails = 0;
    for (size_t i = 0; i < n && fails <= most; ++i) {
      const double scaled = v[i] * kPow10[p];
      bool fits = std::fabs(scaled) < kMaxIndex;
      if (fits) {
        q[i] = std::llround(scaled);
        fits = kelva::f64_bits(grid_value(*h, q[i])) == kelva::f64_bits(v[i]);
      }
      if (!fits && ++fails <= most) exceptions[fails - 1] = static_cast<uint16_t>(i);
    }
    if (fails > most || fails == n) continue;
    fill_exception_indices(q, n, exceptions, fails);
    *num_exceptions = fails;
    return true;
  }
  return false;
}

// The exception list after the frames: count, then rows (ascending, below n) and values.
bool read_exceptions(const uint8_t* p, const uint8_t* end, size_t n, const uint8_t** list,
                     size_t* count) {
  if (end - p < 2) return false;
  *count = kelva::load_u16_le(p);
  p += 2;
  if (static_cast<size_t>(end - p) < *count * kExceptionSize) return false;
  for (size_t e = 0; e < *count; ++e) {
    const size_t row = kelva::load_u16_le(p + e * kExceptionSize);
    if (row >= n) return false;
    if (e > 0 && row <= kelva::load_u16_le(p + (e - 1) * kExceptionSize)) return false;
  }
  *list = p;
  return true;
}

// Indices on the bit grid: every double exactly, for blocks whose finite values lie close
// enough together (fewer than 2^53 doubles between the smallest and the largest). Rows
// that are not finite (the exceptions, as nonfinite_rows lists them) are filled in.
bool bits_indices(const double* v, size_t n, header* h, int64_t* q, const uint16_t* exceptions,
                  size_t num_exceptions) {
  h->mode = GRID_MODE_BITS;
  h->places = 0;
  h->step = 0.0;
  h->base = 0.0;
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) continue;
    q[i] = bits_index(v[i]);
    if (q[i] < lo) lo = q[i];
    if (q[i] > hi) hi = q[i];
  }
  if (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) >= (uint64_t{1} << 53)) return false;
  fill_exception_indices(q, n, exceptions, num_exceptions);
  return true;
}

}  // namespace

extern "C" {

size_t grid_capacity(size_t n) {
  const size_t frames = (n + GRID_FRAME_ROWS - 1) / GRID_FRAME_ROWS;
  // Per frame a head byte and three varints; the fields take at most 56 bits a row; then
  // the exception list.
  return GRID_HDR_SIZE + frames * (1 + 3 * kelva::kMaxVarintBytes) + (n * GRID_MAX_WIDTH + 7) / 8 +
         2 + n / kExceptionShare * kExceptionSize;
}

size_t grid_encode(const double* values, size_t n, double eps, bool exact, uint8_t* out,
                   size_t capacity) {
  return grid_encode_as(values, n, eps, exact, GRID_FRAMES_SMALLER, out, capacity);
}

size_t grid_encode_as(const double* values, size_t n, double eps, bool exact, grid_frames frames,
                      uint8_t* out, size_t capacity) {
  if (values == nullptr || out == nullptr || n == 0 || capacity < GRID_HDR_SIZE) return 0;
  if (n > GRID_MAX_ROWS) return 0;
  kelva::HeapArray<int64_t> q = kelva::make_heap_array<int64_t>(n);
  kelva::HeapArray<uint16_t> exceptions = kelva::make_heap_array<uint16_t>(n / kExceptionShare + 1);
  if (!q || !exceptions) return 0;
  size_t num_exceptions = 0;
  header h{};
  h.frame_rows = GRID_FRAME_ROWS;
  bool placed;
  // NaN and infinities are exceptions on every grid, kept as they are; the decimal grid
  // finds them among the rows it cannot place.
  if (!exact && eps > 0.0) {
    placed = nonfinite_rows(values, n, exceptions.get(), &num_exceptions) &&
             step_indices(values, n, eps, &h, q.get(), exceptions.get(), num_exceptions);
  } else {
    placed = decimal_indices(values, n, &h, q.get(), exceptions.get(), &num_exceptions) ||
             (nonfinite_rows(values, n, exceptions.get(), &num_exceptions) &&
              bits_indices(values, n, &h, q.get(), exceptions.get(), num_exceptions));
  }
  if (!placed) return 0;

  uint8_t* p = out + GRID_HDR_SIZE;
  const uint8_t* const end = out + capacity;
  bool packed_fits = true;
  for (size_t row = 0; row < n; row += GRID_FRAME_ROWS) {
    const size_t k = n - row < GRID_FRAME_ROWS ? n - row : GRID_FRAME_ROWS;
    if (!write_frame(q.get() + row, k, &p, end)) {
      if (frames == GRID_FRAMES_PACKED) return 0;
      packed_fits = false;
      break;
    }
  }
  // The same indices in entropy-coded and in banded frames, kept when they pay
  // (grid_coded_pays), banded frames over coded ones up to kBandedMargin larger. The exact
  // grids' payloads of either kind carry no step and base: their frames start earlier.
  uint8_t flag = 0;
  if (frames != GRID_FRAMES_PACKED) {
    const size_t at = h.mode == GRID_MODE_STEP ? GRID_HDR_SIZE : GRID_CODED_EXACT_HDR_SIZE;
    const size_t tail = 2 + num_exceptions * kExceptionSize;
    const size_t packed_size = packed_fits ? static_cast<size_t>(p - out) + tail : SIZE_MAX;
    const size_t room = capacity - at;
    kelva::HeapArray<uint8_t> alt = kelva::make_heap_array<uint8_t>(2 * room);
    if (!alt) return 0;
    uint8_t* const coded_at = alt.get();
    uint8_t* const banded_at = alt.get() + room;
    size_t coded_len = 0;
    if (frames != GRID_FRAMES_BANDED) {
      const unsigned max_order = h.mode == GRID_MODE_STEP ? kStepMaxOrder : GRID_CODED_MAX_ORDER;
      coded_len = grid_coded_encode(q.get(), n, GRID_FRAME_ROWS, max_order, coded_at, room);
    }
    size_t banded_len = 0;
    if (frames != GRID_FRAMES_CODED) {
      uint8_t* b = banded_at;
      bool fits = true;
      for (size_t row = 0; row < n && fits; row += GRID_FRAME_ROWS) {
        const size_t k = n - row < GRID_FRAME_ROWS ? n - row : GRID_FRAME_ROWS;
        fits = write_banded_frame(q.get() + row, k, &b, banded_at + room);
      }
      if (fits) banded_len = static_cast<size_t>(b - banded_at);
    }
    const size_t coded_size = coded_len != 0 ? at + coded_len + tail : SIZE_MAX;
    const size_t banded_size = banded_len != 0 ? at + banded_len + tail : SIZE_MAX;
    const bool coded_pays = coded_size != SIZE_MAX && grid_coded_pays(coded_size, packed_size);
    const bool banded_pays = banded_size != SIZE_MAX && grid_coded_pays(banded_size, packed_size);
    if (frames == GRID_FRAMES_CODED) {
      flag = coded_len != 0 ? GRID_CODED_FLAG : 0;
    } else if (frames == GRID_FRAMES_BANDED) {
      flag = banded_len != 0 ? GRID_BANDED_FLAG : 0;
    } else if (banded_pays &&
               (!coded_pays || banded_size <= coded_size + coded_size / kBandedMargin)) {
      flag = GRID_BANDED_FLAG;
    } else if (coded_pays) {
      flag = GRID_CODED_FLAG;
    } else if (!packed_fits) {
      flag = coded_size <= banded_size ? GRID_CODED_FLAG : GRID_BANDED_FLAG;
      if (std::min(coded_size, banded_size) == SIZE_MAX) return 0;
    }
    if (flag == 0 && (frames != GRID_FRAMES_SMALLER)) return 0;
    if (flag != 0) {
      const size_t len = flag == GRID_CODED_FLAG ? coded_len : banded_len;
      if (at + len > capacity) return 0;
      std::memcpy(out + at, flag == GRID_CODED_FLAG ? coded_at : banded_at, len);
      p = out + at + len;
    }
  }
  const bool coded = flag != 0;
  if (static_cast<size_t>(end - p) < 2 + num_exceptions * kExceptionSize) return 0;
  kelva::store_u16_le(p, static_cast<uint16_t>(num_exceptions));
  p += 2;
  for (size_t e = 0; e < num_exceptions; ++e) {
    kelva::store_u16_le(p, exceptions[e]);
    kelva::store_f64_le(p + 2, values[exceptions[e]]);
    p += kExceptionSize;
  }
  raw_stats_write_hdr(values, n, out);
  out[kModeOffset] = static_cast<uint8_t>(h.mode | flag);
  out[kPlacesOffset] = h.places;
  kelva::store_u16_le(out + kFrameRowsOffset, h.frame_rows);
  if (!coded || h.mode == GRID_MODE_STEP) {
    kelva::store_f64_le(out + kStepOffset, h.step);
    kelva::store_f64_le(out + kBaseOffset, h.base);
  }
  return static_cast<size_t>(p - out);
}

kelva_status_t grid_decode_range(const uint8_t* payload, size_t length, size_t n, size_t first,
                                 size_t count, double* out) {
  if (payload == nullptr || (out == nullptr && count > 0)) return KELVA_ERR_PARAM;
  if (first > n || count > n - first) return KELVA_ERR_PARAM;
  if (count == 0) return KELVA_OK;
  header h;
  if (!parse_header(payload, length, &h)) return KELVA_ERR_FORMAT;
  if (h.frame_rows > GRID_FRAME_ROWS || h.rows < n) return KELVA_ERR_FORMAT;
  n = h.rows;
  const uint8_t* p = payload + h.size;
  const uint8_t* const end = payload + length;
  const size_t last = first + count;  // exclusive
  if (h.coded) {
    p = decode_coded(h, payload, length, nullptr, nullptr, nullptr, first, count, out);
    if (p == nullptr) return KELVA_ERR_FORMAT;
  }
  for (size_t row = 0; row < n && !h.coded; row += h.frame_rows) {
    const size_t k = n - row < h.frame_rows ? n - row : h.frame_rows;
    if (h.banded) {
      // Frames outside the range are checked as grid_check checks them, then stepped over.
      banded b;
      uint8_t w[kMaxGroups];
      if (!read_banded_head(&p, end, k, &b) || !banded_layout(&b, w)) return KELVA_ERR_FORMAT;
      if (row + k <= first || row >= last) continue;
      const size_t from = first > row ? first - row : 0;
      const size_t to = last - row < k ? last - row : k;
      const banded_start start{0, b.f.packed, {b.f.seed[0], b.f.seed[1], b.f.seed[2]}};
      decode_banded(h, b, w, start, from, to, out + (row + from - first), nullptr);
      continue;
    }
    frame f;
    if (!read_frame(&p, end, k, &f)) return KELVA_ERR_FORMAT;
    // Frames outside the range are only stepped over, up to the exception list.
    if (row + k <= first || row >= last) continue;
    const size_t from = first > row ? first - row : 0;
    const size_t to = last - row < k ? last - row : k;
    decode_frame(h, f, from, to, out + (row + from - first));
  }
  const uint8_t* list = nullptr;
  size_t num_exceptions = 0;
  if (!read_exceptions(p, end, n, &list, &num_exceptions)) return KELVA_ERR_FORMAT;
  put_exceptions(list, num_exceptions, first, last, out);
  return KELVA_OK;
}

kelva_status_t grid_check(const uint8_t* payload, size_t length, size_t n) {
  if (payload == nullptr) return KELVA_ERR_PARAM;
  grid_row_reader r;
  return walk_payload(payload, length, n, &r) ? KELVA_OK : KELVA_ERR_FORMAT;
}

kelva_status_t grid_row_reader_open(const uint8_t* payload, size_t length, uint32_t num_rows,
                                    grid_row_reader* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  grid_row_reader r;
  r.payload = payload;
  r.length = length;
  r.num_rows = num_rows;
  if (!walk_payload(payload, length, num_rows, &r)) return KELVA_ERR_FORMAT;
  *out = r;
  return KELVA_OK;
}

void grid_read_rows(const grid_row_reader* reader, uint32_t first, uint32_t count, double* out) {
  if (count == 0) return;
  if (reader->num_frames == 0) {
    grid_decode_range(reader->payload, reader->length, reader->num_rows, first, count, out);
    return;
  }
  // The header, the frame heads listed and the exception list passed walk_payload.
  header h;
  parse_header(reader->payload, reader->length, &h);
  const uint8_t* const end = reader->payload + reader->length;
  const size_t last = size_t{first} + count;  // exclusive
  if (h.coded) {
    decode_coded(h, reader->payload, reader->length, reader->frame_at, &reader->coded,
                 reader->seeks, first, count, out);
  } else if (h.banded) {
    decode_banded_rows(h, reader->payload, reader->length, reader->frame_at, reader->seeks, first,
                       count, out);
  }
  for (size_t fi = first / h.frame_rows; fi < reader->num_frames; ++fi) {
    const size_t row = fi * h.frame_rows;
    if (row >= last || h.coded || h.banded) break;
    const size_t k = h.rows - row < h.frame_rows ? h.rows - row : h.frame_rows;
    const uint8_t* p = reader->payload + reader->frame_at[fi];
    frame f;
    if (!read_frame(&p, end, k, &f)) return;
    const size_t from = first > row ? first - row : 0;
    const size_t to = last - row < k ? last - row : k;
    decode_frame(h, f, from, to, out + (row + from - first));
  }
  // The list's count is read again, so it is held to the bytes that follow it.
  const uint8_t* const list = reader->payload + reader->exceptions;
  const size_t room = (reader->length - reader->exceptions - 2) / kExceptionSize;
  const size_t listed = kelva::load_u16_le(list);
  put_exceptions(list + 2, listed < room ? listed : room, first, last, out);
}

size_t grid_row_reader_table_size(const grid_row_reader* reader) {
  header h;
  if (reader->num_frames == 0 || !parse_header(reader->payload, reader->length, &h) || !h.coded) {
    return 0;
  }
  return kept_table_size(reader->coded.scale_bits);
}

void grid_row_reader_keep_table(grid_row_reader* reader, uint32_t* memory) {
  header h;
  grid_coded_section section;
  // The payload passed walk_payload: its section reads again.
  if (grid_row_reader_table_size(reader) == 0 ||
      !parse_header(reader->payload, reader->length, &h) ||
      !grid_coded_read_section(reader->payload + h.size, reader->payload + reader->length,
                               &section)) {
    return;
  }
  grid_coded_table_build(&section, memory, reinterpret_cast<uint8_t*>(memory + GRID_CODED_SYMBOLS),
                         &reader->coded);
}

size_t grid_row_reader_seek_size(const grid_row_reader* reader) {
  header h;
  if (reader->num_frames != 0 && parse_header(reader->payload, reader->length, &h) && h.banded) {
    return sizeof(uint64_t) * (1 + reader->num_frames * kBandedFrameSeekWords);
  }
  if (grid_row_reader_table_size(reader) == 0) return 0;
  return sizeof(uint64_t) + reader->num_frames * grid_coded_seek_size(reader->coded.order);
}

void grid_row_reader_keep_seeks(grid_row_reader* reader, uint64_t* memory) {
  if (grid_row_reader_seek_size(reader) == 0) return;
  memory[0] = kSeeksAbsent;
  reader->seeks = memory;
}

void grid_summarise_rows(const grid_row_reader* reader, uint32_t first, uint32_t count,
                         row_summary* out) {
  double rows[GRID_FRAME_ROWS];
  const uint32_t last = first + count;  // exclusive
  bool any = false;
  for (uint32_t at = first; at < last;) {
    // Up to the end of the frame holding `at`, so that each frame is decoded once.
    const uint32_t frame_end = (at / GRID_FRAME_ROWS + 1) * GRID_FRAME_ROWS;
    const uint32_t k = (frame_end < last ? frame_end : last) - at;
    grid_read_rows(reader, at, k, rows);
    row_summary part;
    kelva::summarise(
        k, [&](uint32_t i) { return rows[i]; }, &part);
    if (!any) {
      *out = part;
      any = true;
    } else {
      out->count += part.count;
      out->sum += part.sum;
      out->min = kelva::lower(out->min, part.min);
      out->max = kelva::higher(out->max, part.max);
    }
    at += k;
  }
}

kelva_status_t grid_decode(const uint8_t* payload, size_t length, double* out, size_t n) {
  return grid_decode_range(payload, length, n, 0, n, out);
}

bool grid_coded_pays(size_t coded_len, size_t packed_len) {
  return coded_len + packed_len / kCodedGain < packed_len;
}

bool grid_is_coded(const uint8_t* payload, size_t length) {
  header h;
  return parse_header(payload, length, &h) && h.coded;
}

bool grid_is_banded(const uint8_t* payload, size_t length) {
  header h;
  return parse_header(payload, length, &h) && h.banded;
}

double grid_error_bound(const uint8_t* payload, size_t length) {
  header h;
  if (!parse_header(payload, length, &h)) return std::numeric_limits<double>::infinity();
  if (h.mode != GRID_MODE_STEP) return 0.0;
  const double half = std::fabs(h.step) * 0.5;
  return std::isnan(half) ? std::numeric_limits<double>::infinity() : half;
}

}  // extern "C"
