// Run-length payloads on arbitrary bytes: the parser, the decoder and both queries agree on
// what is well formed and stay inside the payload and the output. Columns built from the
// bytes are refused (NaN, more than 64 values) or decode bit for bit, a zero as the first
// zero of the column, with statistics and counts matching the rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/rle_codec.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

// Each input is used twice. Its payload first goes unchanged to the run-length readers, where the
// parser's status and runs are the reference for the decoder and both queries. The same bytes then
// choose the values of a column that is encoded, decoded and queried, with plain loops over the
// rows giving the expected answers. A guard element after the decoder's output for raw payloads
// and another after the encoder's buffer reveal writes past the stated size.
constexpr size_t kMaxColumn = 3 * 4096;

void check_readers(const uint8_t* payload, size_t length, uint32_t n) {
  static std::vector<uint32_t> index(RLE_MAX_RUNS), run_length(RLE_MAX_RUNS);
  double dict[RLE_MAX_DICT];
  uint8_t d = 0;
  uint32_t r = 0;
  const kelva_status_t parsed =
      rle_parse(payload, length, dict, &d, index.data(), run_length.data(), &r);
  FUZZ_ASSERT(parsed == KELVA_OK || parsed == KELVA_ERR_FORMAT ||
              (parsed == KELVA_ERR_PARAM && length == 0));

  rle_run_stats stats;
  FUZZ_ASSERT(rle_query_stats(payload, length, &stats) == parsed);
  uint64_t count = 0;
  // Gives 0 to 5; 5 lies outside the defined operators, so the case where no row passes is
  // exercised too.
  const kelva_cmp_t op = static_cast<kelva_cmp_t>(length % 6);
  // The length test keeps the eight bytes read from offset 1 inside the payload.
  const double threshold = length > 9 ? kelva::load_f64_le(payload + 1) : 0.0;
  FUZZ_ASSERT(rle_query_count_where(payload, length, op, &count, threshold) == parsed);

  std::vector<double> out(n + 1, 0.0);
  out[n] = 42.0;
  const kelva_status_t decoded = rle_decode(payload, length, out.data(), n);
  FUZZ_ASSERT(out[n] == 42.0);
  // After a format error the decoder's status is left open; only the guard above is checked then.
  if (parsed != KELVA_ERR_FORMAT) FUZZ_ASSERT(decoded == parsed);
  if (parsed != KELVA_OK) return;

  // 64 bits wide, since the sum of many 32-bit run lengths can pass 2^32.
  uint64_t total = 0;
  for (uint32_t i = 0; i < r; ++i) {
    FUZZ_ASSERT(index[i] < d);
    total += run_length[i];
  }
  FUZZ_ASSERT(stats.count == total && count <= total);
  // Rows the runs reach hold their dictionary values.
  uint64_t row = 0;
  // The runs may cover more or fewer rows than n. With runs of 3 and 5 and n = 4, rows 0 to 2 are
  // checked against the first run and row 3 against the second.
  for (uint32_t i = 0; i < r && row < n; ++i) {
    for (uint64_t k = 0; k < run_length[i] && row < n; ++k, ++row) {
      FUZZ_ASSERT(kelva::f64_bits(out[row]) == kelva::f64_bits(dict[index[i]]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelva_fuzz::CodecCase input;
  if (!kelva_fuzz::read_codec_case(data, size, &input)) return 0;
  const auto [mode, n, payload, length] = input;
  check_readers(payload, length, n);

  // A column of at most a few blocks: each byte names a value from a pool drawn from the input,
  // repeated.
  static const double kSpecial[] = {0.0, -0.0, std::numeric_limits<double>::infinity(), -1.5,
                                    std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> values;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = payload[i];
    double v;
    if (mode & 1) {
      v = (b & 0x80) ? kSpecial[b % 5] : static_cast<double>(b % 70);
    } else {
      v = static_cast<double>(b & 0x7F) * 0.25;
    }
    values.insert(values.end(), 1 + (b >> 5) * (mode >> 1), v);
    if (values.size() >= kMaxColumn) break;
  }
  if (values.empty()) return 0;
  const uint32_t count = static_cast<uint32_t>(values.size());
  const size_t capacity = RLE_CAPACITY(count);
  std::vector<uint8_t> encoded(capacity + 1, 0xA5);
  size_t len = 0;
  const kelva_status_t status = rle_encode(values.data(), count, encoded.data(), capacity, &len);
  FUZZ_ASSERT(encoded[capacity] == 0xA5);
  bool has_nan = false;
  std::vector<uint64_t> distinct;  // by bits: -0.0 and 0.0 are two entries
  for (const double v : values) {
    has_nan = has_nan || std::isnan(v);
    const uint64_t bits = kelva::f64_bits(v);
    if (!std::isnan(v) && std::find(distinct.begin(), distinct.end(), bits) == distinct.end()) {
      distinct.push_back(bits);
    }
  }
  if (has_nan || distinct.size() > RLE_MAX_DICT) {
    FUZZ_ASSERT(status == KELVA_ERR_CODEC);
    return 0;
  }
  FUZZ_ASSERT(status == KELVA_OK && len <= capacity);
  std::vector<double> back(count);
  FUZZ_ASSERT(rle_decode(encoded.data(), len, back.data(), count) == KELVA_OK);
  for (uint32_t i = 0; i < count; ++i) {
    FUZZ_ASSERT(kelva::f64_bits(back[i]) == kelva::f64_bits(values[i]));
  }
  rle_run_stats stats;
  FUZZ_ASSERT(rle_query_stats(encoded.data(), len, &stats) == KELVA_OK);
  FUZZ_ASSERT(stats.count == count);
  FUZZ_ASSERT(stats.min == *std::min_element(values.begin(), values.end()));
  FUZZ_ASSERT(stats.max == *std::max_element(values.begin(), values.end()));
  for (int op = KELVA_CMP_GT; op <= KELVA_CMP_EQ; ++op) {
    const double t = values[count / 2];
    uint64_t expected = 0;
    for (const double v : values) {
      expected += op == KELVA_CMP_GT    ? v > t
                  : op == KELVA_CMP_GTE ? v >= t
                  : op == KELVA_CMP_LT  ? v < t
                  : op == KELVA_CMP_LTE ? v <= t
                                        : v == t;
    }
    uint64_t got = 0;
    FUZZ_ASSERT(rle_query_count_where(encoded.data(), len, static_cast<kelva_cmp_t>(op), &got, t) ==
                KELVA_OK);
    FUZZ_ASSERT(got == expected);
  }
  return 0;
}
