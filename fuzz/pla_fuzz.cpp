// Two properties of the segment codec on arbitrary bytes.
//
// Decode: the input is a record kind, a segment count, a row count, records and a residual
// stream, none of them trusted. pla_decode must stay inside its output and report every
// disagreement between the records, the stream and the row count as a status.
//
// Round trip: the input becomes values (raw doubles, or smooth, stepped and noisy shapes
// built from small steps), a cubic limit and an error bound. pla_encode refuses exactly the
// columns holding a value that is not finite; otherwise every stored model lies within eps
// of its value and decoding comes back within the codec's decode bound.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/pla.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

using kelva_fuzz::Input;

constexpr double kSentinel = 12345.678;

void decode_any(Input in) {
  const uint8_t kind = static_cast<uint8_t>(in.take(1) & 1);
  const size_t record = kind ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
  size_t count = static_cast<size_t>(in.take(1));
  const uint8_t row_mode = static_cast<uint8_t>(in.take(1));
  if (count > in.left / record) count = in.left / record;
  const uint8_t* records = in.p;
  const uint8_t* stream = in.p + count * record;
  const size_t length = in.left - count * record;

  uint64_t covered = 0;
  for (size_t s = 0; s < count; ++s)
    covered += kelva::load_u16_le(records + s * record + record - 2);
  // Mostly the row count the records claim, so decoding gets past the length check.
  size_t n = static_cast<size_t>(covered);
  if (row_mode & 1) n = row_mode >> 1;
  if (n > 70000) return;

  std::vector<double> out(n + 1, kSentinel);
  const kelva_status_t st = pla_decode(records, count, kind, stream, length, n, out.data());
  FUZZ_ASSERT(st == KELVA_OK || st == KELVA_ERR_FORMAT);
  FUZZ_ASSERT(out[n] == kSentinel);
  if (covered != n) FUZZ_ASSERT(st == KELVA_ERR_FORMAT);
}

double effective_eps(const std::vector<double>& v, double eps) {
  if (eps > 0) return eps;
  double lo = v[0], hi = v[0];
  for (double x : v) {
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
  }
  return hi - lo < 1e-12 ? 1e-6 : 0.001 * (hi - lo);
}

void round_trip(Input in) {
  const uint8_t shape = static_cast<uint8_t>(in.take(1));
  const uint8_t limit_code = static_cast<uint8_t>(in.take(1));
  const uint8_t eps_code = static_cast<uint8_t>(in.take(1));
  const uint32_t limit = limit_code < 64    ? 0
                         : limit_code < 128 ? 32
                         : limit_code < 192 ? limit_code
                                            : 65535;
  const double eps = eps_code < 32 ? 0.0 : std::ldexp(1.0, eps_code / 4 - 40);

  std::vector<double> v;
  double level = 0, slope = 0;
  while (in.left > 0 && v.size() < 4096) {
    if (shape % 3 == 0) {
      v.push_back(kelva::f64_from_bits(in.take(8)));
    } else {
      // A curve driven by small changes of slope, with occasional jumps.
      const int8_t step = static_cast<int8_t>(in.take(1));
      if (shape % 3 == 1) {
        slope += step * 1e-3;
      } else if (step == -128) {
        level += 1000;
      }
      level += slope + (shape & 4 ? step * 1e-4 : 0.0);
      v.push_back(level * std::ldexp(1.0, (shape >> 3) - 16));
    }
  }
  if (v.empty()) return;
  const size_t n = v.size();
  bool finite = true;
  for (double x : v) finite = finite && std::isfinite(x);

  std::vector<uint8_t> segments(34 * n + 42), residuals(12 * n + 8);
  size_t count = 0, residual_len = 0;
  uint8_t cubic = 0;
  const kelva_status_t st =
      pla_encode(v.data(), n, limit, segments.data(), segments.size(), &count, eps, &cubic,
                 residuals.data(), residuals.size(), &residual_len);
  FUZZ_ASSERT(st == (finite ? KELVA_OK : KELVA_ERR_CODEC));
  if (st != KELVA_OK) return;
  FUZZ_ASSERT(limit != 0 || cubic == 0);

  std::vector<double> out(n + 1, kSentinel);
  FUZZ_ASSERT(pla_decode(segments.data(), count, cubic, residuals.data(), residual_len, n,
                         out.data()) == KELVA_OK);
  FUZZ_ASSERT(out[n] == kSentinel);
  const double e = effective_eps(v, eps);
  size_t row = 0;
  for (size_t s = 0; s < count; ++s) {
    if (cubic) {
      pla_cubic_segment seg;
      pla_load_cubic(segments.data() + s * PLA_CUBIC_RECORD_SIZE, &seg);
      for (uint64_t k = 0; k < seg.length; ++k, ++row) {
        FUZZ_ASSERT(row < n);
        const double model = pla_cubic_model(&seg, k);
        FUZZ_ASSERT(std::fabs(model - v[row]) <= e);
      }
    } else {
      pla_linear_segment seg;
      pla_load_linear(segments.data() + s * PLA_LINEAR_RECORD_SIZE, &seg);
      for (uint64_t k = 0; k < seg.length; ++k, ++row) {
        FUZZ_ASSERT(row < n);
        const double model = pla_linear_model(&seg, k);
        FUZZ_ASSERT(std::fabs(model - v[row]) <= e);
      }
    }
  }
  FUZZ_ASSERT(row == n);
  for (size_t i = 0; i < n; ++i) {
    FUZZ_ASSERT(std::fabs(out[i] - v[i]) <= pla_max_decode_error(v[i], e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelva_fuzz::run_one_of_two(data, size, round_trip, decode_any);
}
