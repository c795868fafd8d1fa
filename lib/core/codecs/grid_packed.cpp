#include "core/codecs/grid_packed.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/codecs/grid.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELVA_GRID_AVX2 1
#include <immintrin.h>
#else
#define KELVA_GRID_AVX2 0
#endif

namespace {

#if KELVA_GRID_AVX2

// No fma among the features: a product and a sum must round one after the other, as the
// portable decoder's do.
#define KELVA_AVX2_FN __attribute__((target("avx2,bmi2")))

// Fields are unpacked in groups of eight (8 * width bits, a whole number of bytes), four
// to a vector: each pair of fields lies in a 16-byte window of its own, whose bytes a shuffle
// moves to the fields' 64-bit lanes; a shift per lane and a mask leave the field.
// Fields of up to kNarrowWidth bits also fit 32-bit lanes with their shift, eight to a
// vector, four in each 16-byte window (at bytes 0 and narrow_window).
// A plan's vectors lie on 32-byte lines of their own: banded frames load one per group.
struct alignas(32) width_plan {
  uint8_t shuffle[2][32];  // fields 0-3 and 4-7: source byte of each lane byte, 0x80 for none
  uint64_t shift[2][4];
  uint8_t narrow_shuffle[32];
  uint32_t narrow_shift[8];
  uint64_t mask;
  uint32_t window[4];  // byte offsets of the windows of fields 0-1, 2-3, 4-5 and 6-7
  uint32_t narrow_window;
};

constexpr unsigned kNarrowWidth = 25;

constexpr width_plan make_plan(unsigned width) {
  width_plan plan{};
  plan.mask = width == 0 ? 0 : ~uint64_t{0} >> (64 - width);
  for (unsigned pair = 0; pair < 4; ++pair) plan.window[pair] = 2 * pair * width / 8;
  for (unsigned k = 0; k < 8; ++k) {
    // A field and its shift take at most 63 bits, and every byte of a pair of fields lies
    // within 15 bytes of its window's start: bytes past 16 only repeat bits that are masked.
    const unsigned bit = k * width;
    const unsigned lane = k % 4;
    plan.shift[k / 4][lane] = bit % 8;
    for (unsigned b = 0; b < 8; ++b) {
      const unsigned at = bit / 8 - plan.window[k / 2] + b;
      plan.shuffle[k / 4][lane * 8 + b] = static_cast<uint8_t>(at < 16 ? at : 0x80);
    }
  }
  plan.narrow_window = 4 * width / 8;
  for (unsigned k = 0; k < 8 && width <= kNarrowWidth; ++k) {
    const unsigned bit = k * width;
    plan.narrow_shift[k] = bit % 8;
    for (unsigned b = 0; b < 4; ++b) {
      const unsigned at = bit / 8 - (k < 4 ? 0 : plan.narrow_window) + b;
      plan.narrow_shuffle[k * 4 + b] = static_cast<uint8_t>(at < 16 ? at : 0x80);
    }
  }
  return plan;
}

constexpr std::array<width_plan, GRID_MAX_WIDTH + 1> make_plans() {
  std::array<width_plan, GRID_MAX_WIDTH + 1> plans{};
  for (unsigned w = 0; w <= GRID_MAX_WIDTH; ++w) plans[w] = make_plan(w);
  return plans;
}

constexpr std::array<width_plan, GRID_MAX_WIDTH + 1> kPlans = make_plans();
constexpr size_t kGroup = 8;
// The windows of a group reach 16 bytes past the start of its last one, within the next
// group's bytes: room for a frame's groups and that reach.
constexpr size_t kReach = 16;
constexpr size_t kMaxPackedBytes = GRID_FRAME_ROWS / kGroup * GRID_MAX_WIDTH + kReach;

// Bytes from a group's start that its loads touch: up to kReach past its last window (that
// of fields 6-7; the narrow ones start no later). Within the next group's bytes, but for a
// frame's last group, which a payload's next bytes usually hold.
constexpr size_t group_reach(size_t width) { return 2 * 3 * width / kGroup + kReach; }
static_assert(group_reach(GRID_MAX_WIDTH) == make_plan(GRID_MAX_WIDTH).window[3] + kReach);

// Running sums across vectors of four lanes (wrapping): each lane's prefix sum within its
// vector plus the sum so far, kept in every lane. Within each 128-bit half first, then the
// low half's total carried into the high half; the vector's total, found beside that, is
// all the sum so far waits on.
KELVA_AVX2_FN inline __m256i running(__m256i x, __m256i* sum) {
  const __m256i pairs = _mm256_add_epi64(x, _mm256_slli_si256(x, 8));  // x0, x0+x1 | x2, x2+x3
  const __m256i halves = _mm256_unpackhi_epi64(pairs, pairs);  // each half's total in its lanes
  const __m256i swapped = _mm256_permute2x128_si256(halves, halves, 0x01);
  const __m256i carry = _mm256_blend_epi32(_mm256_setzero_si256(), swapped, 0xF0);
  const __m256i out = _mm256_add_epi64(_mm256_add_epi64(pairs, carry), *sum);
  *sum = _mm256_add_epi64(*sum, _mm256_add_epi64(halves, swapped));
  return out;
}

// Four int64 as doubles, each rounded as a scalar conversion rounds it: the top 16 bits
// times 2^48 and the low 48 bits are both exact as doubles, and their sum rounds once.
KELVA_AVX2_FN inline __m256d to_double(__m256i x) {
  const __m256d high_magic = _mm256_set1_pd(0x1.8p68);  // ulp 2^16
  const __m256d low_magic = _mm256_set1_pd(0x1p52);
  __m256i high = _mm256_srai_epi32(x, 16);
  high = _mm256_blend_epi16(high, _mm256_setzero_si256(), 0x33);  // top 16 bits << 32, signed
  high = _mm256_add_epi64(high, _mm256_castpd_si256(high_magic));
  const __m256i low = _mm256_blend_epi16(x, _mm256_castpd_si256(low_magic), 0x88);
  const __m256d top = _mm256_sub_pd(_mm256_castsi256_pd(high), _mm256_set1_pd(0x1.8p68 + 0x1p52));
  return _mm256_add_pd(top, _mm256_castsi256_pd(low));
}

// The values of four grid indices on the grid of mode Mode, as index_value in grid.cpp.
// Four int64 of magnitude below 2^51 as doubles (exact): added to the bits of 1.5 * 2^52
// they make that double plus themselves.
KELVA_AVX2_FN inline __m256d small_to_double(__m256i x) {
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(x, _mm256_castpd_si256(magic))), magic);
}

// The values of four grid indices on the grid of mode Mode, as index_value in grid.cpp;
// Small when every index is known to be below 2^51 in magnitude.
// The values of four grid indices of the step or the decimal grid, as doubles.
template <uint8_t Mode>
KELVA_AVX2_FN inline __m256d index_values(__m256d index, __m256d base, __m256d scale) {
  if constexpr (Mode == GRID_MODE_STEP) {
    return _mm256_add_pd(base, _mm256_mul_pd(index, scale));
  } else {
    return _mm256_div_pd(index, scale);  // correctly rounded, as one at a time
  }
}

template <uint8_t Mode, bool Small>
KELVA_AVX2_FN inline __m256d grid_values(__m256i q, __m256d base, __m256d scale) {
  if constexpr (Mode == GRID_MODE_BITS) {
    // Indices from 0 up are their own bit patterns; those below 0 have every bit but the
    // sign flipped.
    const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), q);
    return _mm256_castsi256_pd(_mm256_xor_si256(q, _mm256_srli_epi64(negative, 1)));
  } else {
    return index_values<Mode>(Small ? small_to_double(q) : to_double(q), base, scale);
  }
}

// Where a frame's groups of fields are read, by the byte offset of a group from the first:
// in place below `tail_from`, the rest (whose windows would reach past the payload) from a
// copy of their bytes padded with zeros.
struct group_source {
  const uint8_t* in_place;
  const uint8_t* tail;
  size_t tail_from;  // SIZE_MAX when every group is read in place

  const uint8_t* at(size_t offset) const {
    return offset < tail_from ? in_place + offset : tail + (offset - tail_from);
  }
};

// How the groups of a frame are walked: from group `first` at byte `offset`, each of
// `width` bytes, or (banded frames) of widths[g] bytes with a plan of its own. Order 1 to 3
// record their sums at every kMarkFields fields into marks when it is not null.
struct group_walk {
  group_source src;
  const uint8_t* widths;  // null for one width
  size_t width;
  size_t first;
  size_t offset;
  uint64_t* marks;
};

// What the kernel keeps across the groups of a frame.
struct kernel_state {
  __m256i shuffle[2];
  __m256i shift[2];
  __m256i mask;
  __m256i ref;
  __m256i value_sum;  // order 1: the index so far, in every lane
  // Order 1 on narrow fields: the index so far plus ref times 1 to 4 and 5 to 8, and what a
  // group of eight adds to both beside its fields' sum (8 ref).
  __m256i narrow_shuffle;
  __m256i narrow_shift;
  __m256i narrow_mask;
  __m256i sum_low;
  __m256i sum_high;
  __m256i ref8;
  __m256d ref_value;  // order 0 on narrow fields of small indices: ref as a double
  uint64_t ref_bits;
  size_t narrow_window;
  uint64_t sums[3];  // orders 2 and 3: the index, its difference and second difference so far
  size_t window[4];
};

// The unpacking of a width into the kernel's registers: narrow or wide fields.
template <bool Narrow>
KELVA_AVX2_FN inline void load_plan(kernel_state& k, const width_plan& plan) {
  if constexpr (Narrow) {
    k.narrow_shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.narrow_shuffle));
    k.narrow_shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.narrow_shift));
    k.narrow_mask = _mm256_set1_epi32(static_cast<int32_t>(plan.mask));
    k.narrow_window = plan.narrow_window;
  } else {
    for (unsigned half = 0; half < 2; ++half) {
      k.shuffle[half] = _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.shuffle[half]));
      k.shift[half] = _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.shift[half]));
    }
    for (unsigned w = 0; w < 4; ++w) k.window[w] = plan.window[w];
    k.mask = _mm256_set1_epi64x(static_cast<int64_t>(plan.mask));
  }
}

// Zigzagged fields f in 64-bit lanes as the differences they stand for: (f >> 1) ^ -(f & 1).
KELVA_AVX2_FN inline __m256i unzigzag64(__m256i f) {
  const __m256i sign =
      _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_and_si256(f, _mm256_set1_epi64x(1)));
  return _mm256_xor_si256(_mm256_srli_epi64(f, 1), sign);
}

// The same in 32-bit lanes, as int32 (fields of at most kNarrowWidth bits).
KELVA_AVX2_FN inline __m256i unzigzag32(__m256i f) {
  const __m256i sign =
      _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(f, _mm256_set1_epi32(1)));
  return _mm256_xor_si256(_mm256_srli_epi32(f, 1), sign);
}

// Fields 4 * half to 4 * half + 3 of a group of eight, unzigzagged when Zigzag, plus ref.
template <bool Zigzag>
KELVA_AVX2_FN inline __m256i unpack4(const kernel_state& k, const uint8_t* group, unsigned half) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + k.window[2 * half]));
  const __m128i hi =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + k.window[2 * half + 1]));
  __m256i d = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  d = _mm256_shuffle_epi8(d, k.shuffle[half]);
  d = _mm256_and_si256(_mm256_srlv_epi64(d, k.shift[half]), k.mask);
  if constexpr (Zigzag) d = unzigzag64(d);
  return _mm256_add_epi64(d, k.ref);
}

// The indices of four rows from their fields, for orders 0 and 1.
template <unsigned Order>
KELVA_AVX2_FN inline __m256i indices4(kernel_state& k, __m256i d) {
  static_assert(Order <= 1, "higher orders sum in scalar registers (sum_fields)");
  if constexpr (Order == 0) {
    return d;
  } else {
    return running(d, &k.value_sum);
  }
}

// The eight narrow fields of a group in 32-bit lanes as int32, without ref: unzigzagged
// when Zigzag (magnitudes below 2^24), else below 2^25 (so that lanes widen the same taken
// as signed or unsigned).
template <bool Zigzag>
KELVA_AVX2_FN inline __m256i narrow_fields(const kernel_state& k, const uint8_t* group) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + k.narrow_window));
  const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  const __m256i f = _mm256_and_si256(
      _mm256_srlv_epi32(_mm256_shuffle_epi8(x, k.narrow_shuffle), k.narrow_shift), k.narrow_mask);
  if constexpr (Zigzag) return unzigzag32(f);
  return f;
}

// The indices of the eight rows of a group of order 1 on narrow fields (a: rows 0-3, b: rows
// 4-7): the fields summed in 32-bit lanes (eight of at most 25 bits stay below 2^28), then
// widened and added to the sums so far, which carry ref's share of every row (zigzagged
// fields: eight of magnitude at most 2^24 stay within 2^27).
template <bool Zigzag>
KELVA_AVX2_FN inline void narrow8(kernel_state& k, const uint8_t* group, __m256i* a, __m256i* b) {
  __m256i x = narrow_fields<Zigzag>(k, group);
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));  // each half's prefix sums
  const __m256i totals = _mm256_shuffle_epi32(x, 0xFF);
  x = _mm256_add_epi32(x, _mm256_permute2x128_si256(totals, totals, 0x08));
  const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(x));
  const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(x, 1));
  *a = _mm256_add_epi64(k.sum_low, low);
  *b = _mm256_add_epi64(k.sum_high, high);
  const __m256i step = _mm256_add_epi64(_mm256_permute4x64_epi64(high, 0xFF), k.ref8);
  k.sum_low = _mm256_add_epi64(k.sum_low, step);
  k.sum_high = _mm256_add_epi64(k.sum_high, step);
}

// Lanes of v for rows [row, row + 4) that lie in [from, to), into out (row from's place).
// A masked store, without a branch a lane: the lanes left out are not touched, so the
// address may lie before out (taken as an integer: it points at no object then).
KELVA_AVX2_FN inline void put_some(__m256d v, size_t row, size_t from, size_t to, double* out) {
  const __m256i rows = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<int64_t>(row)),
                                        _mm256_setr_epi64x(0, 1, 2, 3));
  const __m256i below_from =
      _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<int64_t>(from)), rows);
  const __m256i below_to = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<int64_t>(to)), rows);
  const uintptr_t at = reinterpret_cast<uintptr_t>(out) + (row - from) * sizeof(double);
  _mm256_maskstore_pd(reinterpret_cast<double*>(at), _mm256_andnot_si256(below_from, below_to), v);
}

// Whether every index of rows below `rows` of a frame whose fields lie in [lo, hi], and
// whose sums go on from value, step and curve, is below 2^51 in magnitude: bounds in
// doubles, with room for their rounding.
bool indices_small(unsigned order, int64_t value, int64_t step, int64_t curve, int64_t lo,
                   int64_t hi, size_t rows) {
  const double n = static_cast<double>(rows);
  const double field =
      std::fmax(std::fabs(static_cast<double>(lo)), std::fabs(static_cast<double>(hi)));
  const double v = std::fabs(static_cast<double>(value));
  const double s = std::fabs(static_cast<double>(step));
  const double c = std::fabs(static_cast<double>(curve));
  double bound = field;
  if (order == 1) bound = v + n * field;
  if (order == 2) bound = v + n * s + n * (n + 1) / 2 * field;
  if (order == 3) bound = v + n * s + n * (n + 1) / 2 * c + n * (n + 1) * (n + 2) / 6 * field;
  return bound < 0x1p50;
}

// The indices of a frame's fields q[0, count) in place, summed up from the state of the
// rows before them (orders 2 and 3): in scalar registers, a chain of additions a row that
// keeps the vector units, which the lanes' running sums of two or three orders would crowd,
// free for the unpacking and the grid values around it.

// The sum and the largest of widths[begin, end): 32 at a time, then 8, then one by one.
KELVA_AVX2_FN inline void width_span(const uint8_t* widths, size_t begin, size_t end, size_t* sum,
                                     unsigned* widest) {
  __m256i sums = _mm256_setzero_si256();
  __m256i most = _mm256_setzero_si256();
  size_t g = begin;
  for (; g + 32 <= end; g += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(widths + g));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(x, _mm256_setzero_si256()));
    most = _mm256_max_epu8(most, x);
  }
  __m128i sums8 = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  __m128i most8 = _mm_max_epu8(_mm256_castsi256_si128(most), _mm256_extracti128_si256(most, 1));
  for (; g + 8 <= end; g += 8) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(widths + g));
    sums8 = _mm_add_epi64(sums8, _mm_sad_epu8(x, _mm_setzero_si128()));
    most8 = _mm_max_epu8(most8, x);
  }
  most8 = _mm_max_epu8(most8, _mm_srli_si128(most8, 8));
  most8 = _mm_max_epu8(most8, _mm_srli_si128(most8, 4));
  most8 = _mm_max_epu8(most8, _mm_srli_si128(most8, 2));
  most8 = _mm_max_epu8(most8, _mm_srli_si128(most8, 1));
  size_t total = static_cast<size_t>(_mm_cvtsi128_si64(sums8)) +
                 static_cast<size_t>(_mm_extract_epi64(sums8, 1));
  unsigned largest = static_cast<unsigned>(_mm_cvtsi128_si32(most8)) & 0xFFu;
  for (; g < end; ++g) {
    total += widths[g];
    largest = widths[g] > largest ? widths[g] : largest;
  }
  *sum = total;
  *widest = largest;
}

// Fields between seek marks: a banded frame's row readers start every 64 rows.
constexpr size_t kMarkFields = 64;

// Records the sums after field `done` - 1 into marks when a mark falls there.
inline void mark(uint64_t* marks, size_t done, uint64_t value, uint64_t step, uint64_t curve) {
  if (marks == nullptr || done % kMarkFields != 0) return;
  uint64_t* const at = marks + 3 * (done / kMarkFields - 1);
  at[0] = value;
  at[1] = step;
  at[2] = curve;
}

// The indices of fields [first, first + count) of a frame, q[0, count), in place, summed up
// from the sums of the fields before them (orders 2 and 3): in scalar registers, a chain of
// additions a row that keeps the vector units, which the lanes' running sums of two or
// three orders would crowd, free for the unpacking and the grid values around it.
template <unsigned Order>
inline void sum_fields(uint64_t* q, size_t first, size_t count, uint64_t* sums, uint64_t* marks) {
  uint64_t value = sums[0];
  uint64_t step = sums[1];
  uint64_t curve = sums[2];
  for (size_t i = 0; i < count;) {
    const size_t next_mark = (first + i) / kMarkFields * kMarkFields + kMarkFields - first;
    const size_t stop = marks != nullptr && next_mark < count ? next_mark : count;
    const auto advance = [&](size_t at) {
      if constexpr (Order == 3) {
        curve += q[at];
        step += curve;
      } else {
        step += q[at];
      }
      value += step;
      q[at] = value;
    };
    // Four rows a turn: a loop of one row a turn runs at half speed when its few
    // instructions straddle the processor's fetch lines, as the code's placement decides.
    for (; i + 4 <= stop; i += 4) {
      advance(i);
      advance(i + 1);
      advance(i + 2);
      advance(i + 3);
    }
    for (; i < stop; ++i) advance(i);
    mark(marks, first + i, value, step, Order == 3 ? curve : 0);
  }
  sums[0] = value;
  sums[1] = step;
  sums[2] = curve;
}

// The next group of a walk: its bytes, and for banded frames its plan in the registers.
template <bool Banded, bool Narrow>
KELVA_AVX2_FN inline const uint8_t* next_group(kernel_state& k, const group_walk& walk, size_t g,
                                               size_t* offset) {
  const uint8_t* const group = walk.src.at(*offset);
  if constexpr (Banded) {
    const unsigned width = walk.widths[g];
    load_plan<Narrow>(k, kPlans[width]);
    *offset += width;
  } else {
    *offset += walk.width;
  }
  return group;
}

// The value of one grid index, as grid_values gives it.
template <uint8_t Mode>
KELVA_AVX2_FN inline double one_value(uint64_t q, __m256d base, __m256d scale) {
  return _mm256_cvtsd_f64(
      grid_values<Mode, false>(_mm256_set1_epi64x(static_cast<int64_t>(q)), base, scale));
}

// Narrow: fields of at most kNarrowWidth bits (narrow_fields).
template <uint8_t Mode, unsigned Order, bool Small, bool Banded, bool Zigzag, bool Narrow = false>
KELVA_AVX2_FN void decode_groups(kernel_state& k, const group_walk& walk_in, __m256d base,
                                 __m256d scale, size_t from, size_t to, double* out) {
  const size_t fields = to - Order;
  const size_t groups = (fields + kGroup - 1) / kGroup;
  // A copy the stores to out cannot alias, so that it stays in registers.
  const group_walk walk = walk_in;
  size_t offset = walk.offset;
  if constexpr (Order >= 2) {
    // Unpacked, summed and mapped in three passes, a chunk of fields at a time; row r's
    // index is q[r - Order - start].
    constexpr size_t kChunk = GRID_FRAME_ROWS;
    alignas(32) uint64_t q[kChunk];
    size_t g = walk.first;
    for (size_t start = g * kGroup; start < fields; start += kChunk) {
      const size_t count = fields - start < kChunk ? fields - start : kChunk;
      for (size_t i = 0; i < count; i += kGroup, ++g) {
        const uint8_t* const group = next_group<Banded, Narrow>(k, walk, g, &offset);
        if constexpr (Narrow) {
          const __m256i x = narrow_fields<Zigzag>(k, group);
          const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(x));
          const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(x, 1));
          _mm256_store_si256(reinterpret_cast<__m256i*>(q + i), _mm256_add_epi64(low, k.ref));
          _mm256_store_si256(reinterpret_cast<__m256i*>(q + i + 4), _mm256_add_epi64(high, k.ref));
        } else {
          _mm256_store_si256(reinterpret_cast<__m256i*>(q + i), unpack4<Zigzag>(k, group, 0));
          _mm256_store_si256(reinterpret_cast<__m256i*>(q + i + 4), unpack4<Zigzag>(k, group, 1));
        }
      }
      sum_fields<Order>(q, start, count, k.sums, walk.marks);
      const size_t end = start + Order + count;
      size_t row = from > start + Order ? from : start + Order;
      for (; row + 4 <= end; row += 4) {
        const __m256i x =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + (row - Order - start)));
        _mm256_storeu_pd(out + (row - from), grid_values<Mode, Small>(x, base, scale));
      }
      for (; row < end; ++row)
        out[row - from] = one_value<Mode>(q[row - Order - start], base, scale);
    }
  } else {
    for (size_t g = walk.first; g < groups; ++g) {
      const uint8_t* const group = next_group<Banded, Narrow>(k, walk, g, &offset);
      __m256i a;
      __m256i b;
      const size_t row = g * kGroup + Order;
      if constexpr (Narrow && Order == 0 && Small && Mode != GRID_MODE_BITS) {
        // Fields and ref are exact as doubles, and so is their sum, the index below 2^51.
        const __m256i x = narrow_fields<Zigzag>(k, group);
        const __m256d low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(x));
        const __m256d high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1));
        const __m256d va = index_values<Mode>(_mm256_add_pd(low, k.ref_value), base, scale);
        const __m256d vb = index_values<Mode>(_mm256_add_pd(high, k.ref_value), base, scale);
        if (row >= from && row + kGroup <= to) {
          _mm256_storeu_pd(out + (row - from), va);
          _mm256_storeu_pd(out + (row - from + 4), vb);
        } else if (row + kGroup > from) {
          put_some(va, row, from, to, out);
          put_some(vb, row + 4, from, to, out);
        }
        continue;
      } else if constexpr (Narrow && Order == 0) {
        const __m256i x = narrow_fields<Zigzag>(k, group);
        a = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(x)), k.ref);
        b = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(x, 1)), k.ref);
      } else if constexpr (Narrow) {
        narrow8<Zigzag>(k, group, &a, &b);
      } else {
        a = indices4<Order>(k, unpack4<Zigzag>(k, group, 0));
        b = indices4<Order>(k, unpack4<Zigzag>(k, group, 1));
      }
      if (row >= from && row + kGroup <= to) {
        _mm256_storeu_pd(out + (row - from), grid_values<Mode, Small>(a, base, scale));
        _mm256_storeu_pd(out + (row - from + 4), grid_values<Mode, Small>(b, base, scale));
      } else if (row + kGroup > from) {
        put_some(grid_values<Mode, Small>(a, base, scale), row, from, to, out);
        put_some(grid_values<Mode, Small>(b, base, scale), row + 4, from, to, out);
      }
      if constexpr (Order == 1) {
        if (walk.marks != nullptr && (g + 1) * kGroup <= fields) {
          // The narrow sums carry ref's share of the next row in their first lane.
          const uint64_t value =
              Narrow ? static_cast<uint64_t>(_mm256_extract_epi64(k.sum_low, 0)) - k.ref_bits
                     : static_cast<uint64_t>(_mm256_extract_epi64(k.value_sum, 0));
          mark(walk.marks, (g + 1) * kGroup, value, 0, 0);
        }
      }
    }
  }
}

// The frame's rows [from, to) on the walk: its seeds' rows first when it starts at group 0,
// from the sums the walk starts with otherwise. max_width: the widest group walked.
template <uint8_t Mode, unsigned Order, bool Banded, bool Zigzag>
KELVA_AVX2_FN void decode_avx2(const grid_packed_frame& f, const group_walk& walk,
                               const uint64_t* start_sums, unsigned max_width, double base_value,
                               double scale_value, size_t from, size_t to, double* out) {
  const __m256d base = _mm256_set1_pd(base_value);
  const __m256d scale = _mm256_set1_pd(scale_value);
  // The seeds' rows, and the sums the fields' rows go on from.
  uint64_t value = f.seed[0];
  uint64_t step = f.seed[1];
  uint64_t curve = f.seed[2];
  if (walk.first == 0 || Order == 0) {
    for (size_t i = 0; i < Order && i < to; ++i) {
      if (i == 1) value += step;
      if (i == 2) value += step += curve;
      if (i >= from) out[i - from] = one_value<Mode>(value, base, scale);
    }
    if (to <= Order) return;
  } else {
    value = start_sums[0];
    step = Order >= 2 ? start_sums[1] : 0;
    curve = Order >= 3 ? start_sums[2] : 0;
  }
  const width_plan& plan = kPlans[max_width];
  kernel_state k;
  load_plan<false>(k, plan);
  k.ref = _mm256_set1_epi64x(static_cast<int64_t>(f.ref));
  k.ref_bits = f.ref;
  k.value_sum = _mm256_set1_epi64x(static_cast<int64_t>(value));
  k.sums[0] = value;
  k.sums[1] = step;
  k.sums[2] = curve;
  const size_t rows = Order == 0 ? to : to - walk.first * kGroup;
  // The fields' differences lie in [ref, ref + mask], zigzagged ones within mask / 2 + 1 of
  // ref.
  const uint64_t below = Zigzag ? (plan.mask >> 1) + (plan.mask != 0 ? 1 : 0) : 0;
  const uint64_t above = Zigzag ? plan.mask >> 1 : plan.mask;
  const bool small = Mode != GRID_MODE_BITS &&
                     indices_small(Order, static_cast<int64_t>(value), static_cast<int64_t>(step),
                                   static_cast<int64_t>(curve), static_cast<int64_t>(f.ref - below),
                                   static_cast<int64_t>(f.ref + above), rows);
  // Orders 2 and 3 unpack narrow fields eight at a time where each group loads its own plan;
  // with one plan for the frame, four at a time in 64-bit lanes is as fast.
  if (max_width <= kNarrowWidth && (Order <= 1 || Banded)) {
    load_plan<true>(k, plan);
    if constexpr (Order <= 1) {
      const uint64_t r = f.ref;
      k.ref_value = _mm256_set1_pd(static_cast<double>(static_cast<int64_t>(r)));
      k.sum_low = _mm256_set_epi64x(
          static_cast<int64_t>(value + 4 * r), static_cast<int64_t>(value + 3 * r),
          static_cast<int64_t>(value + 2 * r), static_cast<int64_t>(value + r));
      k.sum_high = _mm256_add_epi64(k.sum_low, _mm256_set1_epi64x(static_cast<int64_t>(4 * r)));
      k.ref8 = _mm256_set1_epi64x(static_cast<int64_t>(8 * r));
    }
    if (small) {
      decode_groups<Mode, Order, true, Banded, Zigzag, true>(k, walk, base, scale, from, to, out);
    } else {
      decode_groups<Mode, Order, false, Banded, Zigzag, true>(k, walk, base, scale, from, to, out);
    }
    return;
  }
  if (small) {
    decode_groups<Mode, Order, true, Banded, Zigzag>(k, walk, base, scale, from, to, out);
  } else {
    decode_groups<Mode, Order, false, Banded, Zigzag>(k, walk, base, scale, from, to, out);
  }
}

using kernel_fn = void (*)(const grid_packed_frame&, const group_walk&, const uint64_t*, unsigned,
                           double, double, size_t, size_t, double*);

template <uint8_t Mode, bool Banded, bool Zigzag>
constexpr std::array<kernel_fn, 4> kernels_of_mode() {
  return {&decode_avx2<Mode, 0, Banded, Zigzag>, &decode_avx2<Mode, 1, Banded, Zigzag>,
          &decode_avx2<Mode, 2, Banded, Zigzag>, &decode_avx2<Mode, 3, Banded, Zigzag>};
}

template <bool Banded, bool Zigzag>
constexpr std::array<std::array<kernel_fn, 4>, 3> kernels() {
  return {kernels_of_mode<GRID_MODE_STEP, Banded, Zigzag>(),
          kernels_of_mode<GRID_MODE_DECIMAL, Banded, Zigzag>(),
          kernels_of_mode<GRID_MODE_BITS, Banded, Zigzag>()};
}

constexpr std::array<std::array<kernel_fn, 4>, 3> kKernels = kernels<false, false>();
// Banded frames with plain fields, then with zigzagged ones.
constexpr std::array<std::array<std::array<kernel_fn, 4>, 3>, 2> kBandedKernels = {
    kernels<true, false>(), kernels<true, true>()};

// Room for the groups of a banded frame read from a copy: they start within
// GRID_MAX_WIDTH + kReach bytes of the payload's end, and their windows reach as far past it.
constexpr size_t kBandedTail = 2 * (GRID_MAX_WIDTH + kReach);

bool has_avx2() {
  __builtin_cpu_init();  // in case of a first call before the constructors that set it up
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

#else

bool has_avx2() { return false; }

#endif  // KELVA_GRID_AVX2

std::atomic<bool>& vector_on() {
  static std::atomic<bool> on{has_avx2()};
  return on;
}

// Whether the kernel takes a frame of this mode and head.
bool takes(uint8_t mode, const grid_packed_frame* f) {
  return vector_on().load(std::memory_order_relaxed) && mode <= GRID_MODE_BITS && f->order <= 3;
}

}  // namespace

extern "C" {

bool grid_packed_use_vector(bool on) {
  const bool available = has_avx2();
  vector_on().store(on && available, std::memory_order_relaxed);
  return available;
}

bool grid_packed_decode(uint8_t mode, double base, double scale, const grid_packed_frame* f,
                        size_t from, size_t to, double* out) {
#if KELVA_GRID_AVX2
  if (!takes(mode, f) || f->width > GRID_MAX_WIDTH) return false;
  if (from >= to) return true;
  // A group is read in place when the payload holds every byte its windows touch, below
  // g * width + group_reach(width) (bits past the frame's fields are unpacked into rows
  // nobody reads); the last few groups of a frame near the payload's end are read from a copy.
  const size_t fields = to > f->order ? to - f->order : 0;
  const size_t groups = (fields + kGroup - 1) / kGroup;
  const size_t width = f->width;
  // Order 0 needs no fields before `from`; the other orders sum them all.
  const size_t first = f->order == 0 ? from / kGroup : 0;
  group_walk walk = {{f->packed, nullptr, SIZE_MAX}, nullptr, width, first, first * width, nullptr};
  uint8_t tail[kMaxPackedBytes];
  if (groups > 0 && (groups - 1) * width + group_reach(width) > f->avail) {
    size_t in_place_groups = 0;
    if (f->avail >= width + kReach && width > 0) {
      const size_t fit = (f->avail - width - kReach) / width + 1;
      in_place_groups = fit < groups ? fit : groups;
    }
    const size_t start = in_place_groups * width;
    const size_t needed = (groups - in_place_groups) * width + kReach;
    const size_t copied = f->avail - start < needed ? f->avail - start : needed;
    std::memcpy(tail, f->packed + start, copied);
    std::memset(tail + copied, 0, needed - copied);
    walk.src.tail = tail;
    walk.src.tail_from = start;
  }
  kKernels[mode][f->order](*f, walk, nullptr, f->width, base, scale, from, to, out);
  return true;
#else
  (void)mode, (void)base, (void)scale, (void)f, (void)from, (void)to, (void)out;
  return false;
#endif
}

bool grid_packed_decode_banded(uint8_t mode, double base, double scale, const grid_packed_frame* f,
                               const uint8_t* widths, size_t from, size_t to, double* out) {
  return grid_packed_decode_banded_from(mode, base, scale, f, widths, 0, nullptr, from, to, out,
                                        nullptr);
}

bool grid_packed_decode_banded_from(uint8_t mode, double base, double scale,
                                    const grid_packed_frame* f, const uint8_t* widths, size_t group,
                                    const uint64_t* sums, size_t from, size_t to, double* out,
                                    uint64_t* marks) {
#if KELVA_GRID_AVX2
  if (!takes(mode, f) || (group > 0 && from < group * kGroup + f->order)) return false;
  if (from >= to) return true;
  const size_t fields = to > f->order ? to - f->order : 0;
  const size_t groups = (fields + kGroup - 1) / kGroup;
  // Order 0 needs no fields before `from`; the other orders sum them all from `group` on.
  const size_t first = f->order == 0 && from / kGroup > group ? from / kGroup : group;
  size_t offset = 0;
  unsigned max_width = 0;
  if (first > 0) width_span(widths, 0, first, &offset, &max_width);
  size_t span = 0;
  width_span(widths, first, groups, &span, &max_width);
  const size_t end = offset + span;
  if (max_width > GRID_MAX_WIDTH) return false;
  group_walk walk = {{f->packed, nullptr, SIZE_MAX}, widths, 0, first, offset, marks};
  // Groups whose windows (up to kReach bytes past their nominal end, that of a full group)
  // would reach past the payload are read from a copy, from the first such one on.
  alignas(32) uint8_t tail[kBandedTail];
  if (groups > first && end - widths[groups - 1] + group_reach(widths[groups - 1]) > f->avail) {
    size_t start = offset;
    for (size_t g = first; g < groups && start + widths[g] + kReach <= f->avail; ++g) {
      start += widths[g];
    }
    const size_t needed = end + kReach - start;
    if (needed > sizeof tail || start > f->avail) return false;  // widths beyond the payload
    const size_t copied = f->avail - start < needed ? f->avail - start : needed;
    if (copied > 0) std::memcpy(tail, f->packed + start, copied);
    std::memset(tail + copied, 0, needed - copied);
    walk.src.tail = tail;
    walk.src.tail_from = start;
  }
  kBandedKernels[f->zigzag ? 1 : 0][mode][f->order](*f, walk, sums, max_width, base, scale, from,
                                                    to, out);
  return true;
#else
  (void)mode, (void)base, (void)scale, (void)f, (void)widths, (void)group, (void)sums;
  (void)from, (void)to, (void)out, (void)marks;
  return false;
#endif
}

}  // extern "C"
