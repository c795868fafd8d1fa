// Two properties of the residual stream on arbitrary bytes.
//
// Decode: the input is a residual count and a stream, neither trusted. residuals_decode and
// the piecewise reader must stay inside both buffers, agree with each other, and anything
// they accept must survive another encode and decode.
//
// Round trip: the input becomes residuals (raw 64-bit values, or small magnitudes with
// zero runs); encoding must give them back exactly, the exact stream length must fit and
// one byte less must be refused, and the varint body must match the automatic varint form.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/codecs/residuals.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

using kelva_fuzz::Input;

constexpr int64_t kSentinel = 0x5EED5EED;

std::vector<uint8_t> encode_checked(const std::vector<int64_t>& r) {
  std::vector<uint8_t> out(10 * r.size() + 16);
  size_t len = 0;
  FUZZ_ASSERT(residuals_encode_auto(r.data(), r.size(), out.data(), out.size(), &len) == KELVA_OK);
  FUZZ_ASSERT(len <= 10 * r.size() + 1);
  out.resize(len);
  return out;
}

void decode_any(Input in) {
  const size_t n = static_cast<size_t>(in.take(2) % 5000);
  const uint8_t* stream = in.p;
  const size_t length = in.left;

  std::vector<int64_t> whole(n + 1, kSentinel);
  const kelva_status_t st = residuals_decode(stream, length, whole.data(), n);
  FUZZ_ASSERT(st == KELVA_OK || st == KELVA_ERR_FORMAT);
  FUZZ_ASSERT(whole[n] == kSentinel);

  // The reader in uneven pieces reaches the same verdict and the same residuals.
  std::vector<int64_t> pieces(n + 1, kSentinel);
  kelva::ResidualReader reader;
  kelva_status_t piece_st = n == 0 ? KELVA_OK : reader.init(stream, length);
  size_t done = 0;
  size_t step = 1;
  while (piece_st == KELVA_OK && done < n) {
    const size_t take = n - done < step ? n - done : step;
    piece_st = reader.read(pieces.data() + done, take);
    done += take;
    step = step * 3 % 17 + 1;
  }
  FUZZ_ASSERT(piece_st == st);
  FUZZ_ASSERT(pieces[n] == kSentinel);
  if (st != KELVA_OK) return;
  whole.resize(n);
  pieces.resize(n);
  FUZZ_ASSERT(pieces == whole);

  const std::vector<uint8_t> again = encode_checked(whole);
  std::vector<int64_t> back(n);
  FUZZ_ASSERT(residuals_decode(again.data(), again.size(), back.data(), n) == KELVA_OK);
  FUZZ_ASSERT(back == whole);
}

void round_trip(Input in) {
  const uint8_t shape = static_cast<uint8_t>(in.take(1));
  std::vector<int64_t> r;
  while (in.left > 0 && r.size() < 5000) {
    if (shape & 1) {
      r.push_back(static_cast<int64_t>(in.take(8)));
    } else {
      // Small magnitudes and zero runs, the common case of fitted columns.
      const uint8_t b = static_cast<uint8_t>(in.take(1));
      if (b < 96) {
        for (int k = 0; k <= b % 40; ++k) r.push_back(0);
      } else {
        const int shift = (shape >> 1) % 48;
        r.push_back((static_cast<int64_t>(b) - 176) * (int64_t{1} << shift));
      }
    }
  }
  const std::vector<uint8_t> stream = encode_checked(r);
  FUZZ_ASSERT(r.empty() == stream.empty());
  std::vector<int64_t> back(r.size() + 1, kSentinel);
  FUZZ_ASSERT(residuals_decode(stream.data(), stream.size(), back.data(), r.size()) == KELVA_OK);
  FUZZ_ASSERT(back[r.size()] == kSentinel);
  back.resize(r.size());
  FUZZ_ASSERT(back == r);
  if (r.empty()) return;

  // Every shorter stream is refused.
  FUZZ_ASSERT(residuals_decode(stream.data(), stream.size() - 1, back.data(), r.size()) ==
              KELVA_ERR_FORMAT);
  // The capacity is exact.
  std::vector<uint8_t> out(stream.size() + 1, 0xAA);
  size_t len = 0;
  FUZZ_ASSERT(residuals_encode_auto(r.data(), r.size(), out.data(), stream.size() - 1, &len) ==
              KELVA_ERR_MEMORY);
  FUZZ_ASSERT(out[stream.size() - 1] == 0xAA);
  FUZZ_ASSERT(residuals_encode_auto(r.data(), r.size(), out.data(), stream.size(), &len) ==
              KELVA_OK);
  FUZZ_ASSERT(len == stream.size() && out[stream.size()] == 0xAA);

  std::vector<uint8_t> body(10 * r.size() + 1);
  FUZZ_ASSERT(residuals_encode_rle(r.data(), r.size(), body.data(), body.size(), &len) == KELVA_OK);
  if (stream[0] == RESIDUALS_FORM_VARINT) {
    FUZZ_ASSERT(len == stream.size() - 1);
    FUZZ_ASSERT(std::memcmp(body.data(), stream.data() + 1, len) == 0);
  }
  std::vector<uint8_t> prefixed(len + 1);
  prefixed[0] = RESIDUALS_FORM_VARINT;
  std::memcpy(prefixed.data() + 1, body.data(), len);
  FUZZ_ASSERT(residuals_decode(prefixed.data(), prefixed.size(), back.data(), r.size()) ==
              KELVA_OK);
  FUZZ_ASSERT(back == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelva_fuzz::run_one_of_two(data, size, round_trip, decode_any);
}
