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
struct width_plan {
  uint8_t shuffle[2][32];  // fields 0-3 and 4-7: source byte of each lane byte, 0x80 for none
  uint64_t shift[2][4];
  uint32_t window[4];  // byte offsets of the windows of fields 0-1, 2-3, 4-5 and 6-7
  uint8_t narrow_shuffle[32];
  uint32_t narrow_shift[8];
  uint32_t narrow_window;
};

constexpr unsigned kNarrowWidth = 25;

constexpr width_plan make_plan(unsigned width) {
  width_plan plan{};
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

// Where a frame's groups of fields are read: in place below `in_place_groups`, the rest
// (whose windows would reach past the payload) from a copy of their bytes padded with zeros.
struct group_source {
  const uint8_t* in_place;
  const uint8_t* tail;
  size_t in_place_groups;
  size_t width;

  const uint8_t* group(size_t g) const {
    return g < in_place_groups ? in_place + g * width : tail + (g - in_place_groups) * width;
  }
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
  size_t narrow_window;
  uint64_t value;  // orders 2 and 3: the sums so far (sum_fields)
  uint64_t step;
  uint64_t curve;
  size_t window[4];
};

// Fields 4 * half to 4 * half + 3 of a group of eight.
KELVA_AVX2_FN inline __m256i unpack4(const kernel_state& k, const uint8_t* group, unsigned half) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + k.window[2 * half]));
  const __m128i hi =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + k.window[2 * half + 1]));
  __m256i d = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  d = _mm256_shuffle_epi8(d, k.shuffle[half]);
  d = _mm256_srlv_epi64(d, k.shift[half]);
  return _mm256_add_epi64(_mm256_and_si256(d, k.mask), k.ref);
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

// The eight narrow fields of a group in 32-bit lanes, without ref.
KELVA_AVX2_FN inline __m256i narrow_fields(const kernel_state& k, const uint8_t* group) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + k.narrow_window));
  const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  return _mm256_and_si256(
      _mm256_srlv_epi32(_mm256_shuffle_epi8(x, k.narrow_shuffle), k.narrow_shift), k.narrow_mask);
}

// The indices of the eight rows of a group of order 1 on narrow fields (a: rows 0-3, b: rows
// 4-7): the fields summed in 32-bit lanes (eight of at most 25 bits stay below 2^28), then
// widened and added to the sums so far, which carry ref's share of every row.
KELVA_AVX2_FN inline void narrow8(kernel_state& k, const uint8_t* group, __m256i* a, __m256i* b) {
  __m256i x = narrow_fields(k, group);
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));  // each half's prefix sums
  const __m256i totals = _mm256_shuffle_epi32(x, 0xFF);
  x = _mm256_add_epi32(x, _mm256_permute2x128_si256(totals, totals, 0x08));
  const __m256i low = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(x));
  const __m256i high = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(x, 1));
  *a = _mm256_add_epi64(k.sum_low, low);
  *b = _mm256_add_epi64(k.sum_high, high);
  const __m256i step = _mm256_add_epi64(_mm256_permute4x64_epi64(high, 0xFF), k.ref8);
  k.sum_low = _mm256_add_epi64(k.sum_low, step);
  k.sum_high = _mm256_add_epi64(k.sum_high, step);
}

// Lanes of v for rows [row, row + 4) that lie in [from, to), into out (row from's place).
KELVA_AVX2_FN inline void put_some(__m256d v, size_t row, size_t from, size_t to, double* out) {
  double lanes[4];
  _mm256_storeu_pd(lanes, v);
  for (size_t j = 0; j < 4; ++j) {
    if (row + j >= from && row + j < to) out[row + j - from] = lanes[j];
  }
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
template <unsigned Order>
inline void sum_fields(uint64_t* q, size_t count, uint64_t value, uint64_t step, uint64_t curve) {
  for (size_t i = 0; i < count; ++i) {
    if constexpr (Order == 3) {
      curve += q[i];
      step += curve;
    } else {
      step += q[i];
    }
    value += step;
    q[i] = value;
  }
}

// Narrow: orders 0 and 1 on fields of at most kNarrowWidth bits (narrow_fields).
template <uint8_t Mode, unsigned Order, bool Small, bool Narrow = false>
KELVA_AVX2_FN void decode_groups(kernel_state& k, const group_source source, __m256d base,
                                 __m256d scale, size_t from, size_t to, double* out) {
  const size_t fields = to - Order;
  // Order 0 needs no fields before `from`; the other orders sum them all.
  const size_t first_group = Order == 0 ? from / kGroup : 0;
  const size_t groups = (fields + kGroup - 1) / kGroup;
  // A copy the stores to out cannot alias, so that it stays in registers.
  const group_source src = source;
  if constexpr (Order >= 2) {
    // Unpacked, summed and mapped in three passes; row r's index is q[r - Order].
    alignas(32) uint64_t q[GRID_FRAME_ROWS + kGroup];
    for (size_t g = 0; g < groups; ++g) {
      const uint8_t* const group = src.group(g);
      _mm256_store_si256(reinterpret_cast<__m256i*>(q + g * kGroup), unpack4(k, group, 0));
      _mm256_store_si256(reinterpret_cast<__m256i*>(q + g * kGroup + 4), unpack4(k, group, 1));
    }
    sum_fields<Order>(q, fields, k.value, k.step, k.curve);
    size_t row = from > Order ? from : Order;
    for (; row + 4 <= to; row += 4) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + (row - Order)));
      _mm256_storeu_pd(out + (row - from), grid_values<Mode, Small>(x, base, scale));
    }
    if (row < to) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + (row - Order)));
      put_some(grid_values<Mode, Small>(x, base, scale), row, from, to, out);
    }
  } else {
    for (size_t g = first_group; g < groups; ++g) {
      const uint8_t* const group = src.group(g);
      __m256i a;
      __m256i b;
      const size_t row = g * kGroup + Order;
      if constexpr (Narrow && Order == 0 && Small && Mode != GRID_MODE_BITS) {
        // Fields and ref are exact as doubles, and so is their sum, the index below 2^51.
        const __m256i x = narrow_fields(k, group);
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
        const __m256i x = narrow_fields(k, group);
        a = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(x)), k.ref);
        b = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(x, 1)), k.ref);
      } else if constexpr (Narrow) {
        narrow8(k, group, &a, &b);
      } else {
        a = indices4<Order>(k, unpack4(k, group, 0));
        b = indices4<Order>(k, unpack4(k, group, 1));
      }
      if (row >= from && row + kGroup <= to) {
        _mm256_storeu_pd(out + (row - from), grid_values<Mode, Small>(a, base, scale));
        _mm256_storeu_pd(out + (row - from + 4), grid_values<Mode, Small>(b, base, scale));
      } else if (row + kGroup > from) {
        put_some(grid_values<Mode, Small>(a, base, scale), row, from, to, out);
        put_some(grid_values<Mode, Small>(b, base, scale), row + 4, from, to, out);
      }
    }
  }
}

template <uint8_t Mode, unsigned Order>
KELVA_AVX2_FN void decode_avx2(const grid_packed_frame& f, const group_source& src,
                               double base_value, double scale_value, size_t from, size_t to,
                               double* out) {
  const __m256d base = _mm256_set1_pd(base_value);
  const __m256d scale = _mm256_set1_pd(scale_value);
  // The seeds' rows, and the sums the fields' rows go on from.
  uint64_t value = f.seed[0];
  uint64_t step = f.seed[1];
  const uint64_t curve = f.seed[2];
  for (size_t i = 0; i < Order && i < to; ++i) {
    if (i == 1) value += step;
    if (i == 2) value += step += curve;
    if (i >= from) {
      const __m256i q = _mm256_set1_epi64x(static_cast<int64_t>(value));
      out[i - from] = _mm256_cvtsd_f64(grid_values<Mode, false>(q, base, scale));
    }
  }
  if (to <= Order) return;
  const width_plan& plan = kPlans[f.width];
  const unsigned width = f.width;
  const uint64_t mask = width == 0 ? 0 : ~uint64_t{0} >> (64 - width);
  kernel_state k;
  for (unsigned half = 0; half < 2; ++half) {
    k.shuffle[half] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.shuffle[half]));
    k.shift[half] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.shift[half]));
  }
  for (unsigned w = 0; w < 4; ++w) k.window[w] = plan.window[w];
  k.mask = _mm256_set1_epi64x(static_cast<int64_t>(mask));
  k.ref = _mm256_set1_epi64x(static_cast<int64_t>(f.ref));
  k.value_sum = _mm256_set1_epi64x(static_cast<int64_t>(value));
  k.value = value;
  k.step = step;
  k.curve = curve;
  const bool small = Mode != GRID_MODE_BITS &&
                     indices_small(Order, static_cast<int64_t>(value), static_cast<int64_t>(step),
                                   static_cast<int64_t>(curve), static_cast<int64_t>(f.ref),
                                   static_cast<int64_t>(f.ref + mask), to);
  if constexpr (Order <= 1) {
    if (width <= kNarrowWidth) {
      k.narrow_shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.narrow_shuffle));
      k.narrow_shift = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.narrow_shift));
      k.narrow_mask = _mm256_set1_epi32(static_cast<int32_t>(mask));
      k.narrow_window = plan.narrow_window;
      const uint64_t r = f.ref;
      k.ref_value = _mm256_set1_pd(static_cast<double>(static_cast<int64_t>(r)));
      k.sum_low = _mm256_set_epi64x(
          static_cast<int64_t>(value + 4 * r), static_cast<int64_t>(value + 3 * r),
          static_cast<int64_t>(value + 2 * r), static_cast<int64_t>(value + r));
      k.sum_high = _mm256_add_epi64(k.sum_low, _mm256_set1_epi64x(static_cast<int64_t>(4 * r)));
      k.ref8 = _mm256_set1_epi64x(static_cast<int64_t>(8 * r));
      if (small) {
        decode_groups<Mode, Order, true, true>(k, src, base, scale, from, to, out);
      } else {
        decode_groups<Mode, Order, false, true>(k, src, base, scale, from, to, out);
      }
      return;
    }
  }
  if (small) {
    decode_groups<Mode, Order, true>(k, src, base, scale, from, to, out);
  } else {
    decode_groups<Mode, Order, false>(k, src, base, scale, from, to, out);
  }
}

using kernel_fn = void (*)(const grid_packed_frame&, const group_source&, double, double, size_t,
                           size_t, double*);

template <uint8_t Mode>
constexpr std::array<kernel_fn, 4> kernels_of_mode() {
  return {&decode_avx2<Mode, 0>, &decode_avx2<Mode, 1>, &decode_avx2<Mode, 2>,
          &decode_avx2<Mode, 3>};
}

constexpr std::array<std::array<kernel_fn, 4>, 3> kKernels = {kernels_of_mode<GRID_MODE_STEP>(),
                                                              kernels_of_mode<GRID_MODE_DECIMAL>(),
                                                              kernels_of_mode<GRID_MODE_BITS>()};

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
  if (!vector_on().load(std::memory_order_relaxed) || mode > GRID_MODE_BITS || f->order > 3 ||
      f->width > GRID_MAX_WIDTH) {
    return false;
  }
  if (from >= to) return true;
  // A group is read in place when the payload holds every byte its windows touch, below
  // g * width + width + kReach (bits past the frame's fields are unpacked into rows nobody
  // reads); the last few groups of a frame near the payload's end are read from a copy.
  const size_t fields = to > f->order ? to - f->order : 0;
  const size_t groups = (fields + kGroup - 1) / kGroup;
  const size_t width = f->width;
  group_source src = {f->packed, nullptr, groups, width};
  uint8_t tail[kMaxPackedBytes];
  if (groups * width + kReach > f->avail) {
    if (f->avail < width + kReach) {
      src.in_place_groups = 0;
    } else if (width > 0) {
      const size_t fit = (f->avail - width - kReach) / width + 1;
      src.in_place_groups = fit < groups ? fit : groups;
    }
    const size_t start = src.in_place_groups * width;
    const size_t needed = (groups - src.in_place_groups) * width + kReach;
    const size_t copied = f->avail - start < needed ? f->avail - start : needed;
    std::memcpy(tail, f->packed + start, copied);
    std::memset(tail + copied, 0, needed - copied);
    src.tail = tail;
  }
  kKernels[mode][f->order](*f, src, base, scale, from, to, out);
  return true;
#else
  (void)mode, (void)base, (void)scale, (void)f, (void)from, (void)to, (void)out;
  return false;
#endif
}

}  // extern "C"
