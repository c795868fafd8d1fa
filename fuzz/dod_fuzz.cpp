// Two properties of the timestamp codec on arbitrary bytes.
//
// Decode: the input is a row count, a range of rows, a seek index and a stream, none of
// them trusted. dod_decode, dod_decode_range and dod_find_range must stay inside their
// buffers, and whenever both decoders succeed the range must equal the whole decode.
//
// Round trip: the input becomes timestamps (raw 64-bit values, or an ascending clock built
// from small steps); encoding with the worst-case capacity and decoding whole or by range
// must give them back exactly, one byte less than the stream must be refused, and the seek
// index must narrow every window of an ascending series to rows that contain it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/dod.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

using kelva_fuzz::Input;

void decode_any(Input in) {
  // Blocks hold at most 4096 rows; up to 8192 keeps full indexes and lying counts in reach.
  const uint32_t rows = static_cast<uint32_t>(in.take(2) % 8193);
  uint32_t first = static_cast<uint32_t>(in.take(2));
  uint32_t last = static_cast<uint32_t>(in.take(2));
  const uint16_t entries = static_cast<uint16_t>(in.take(1) % 40);
  dod_seek_entry index[40];
  for (uint16_t e = 0; e < entries; ++e) {
    uint8_t raw[DOD_SEEK_ENTRY_SIZE] = {};
    for (auto& b : raw) b = static_cast<uint8_t>(in.take(1));
    dod_seek_entry_load(raw, &index[e]);
    // Keep some entries honest-looking so that range decoding gets past the checks.
    if (e > 0 && (raw[0] & 1)) index[e].row = static_cast<uint32_t>(256 * e);
  }
  const uint8_t* stream = in.p;
  const size_t length = in.left;

  std::vector<int64_t> whole(rows + 1, 0);
  const int64_t sentinel = 0x5EED5EED;
  whole[rows] = sentinel;
  const kelva_status_t whole_status = dod_decode(stream, length, rows, whole.data());
  FUZZ_ASSERT(whole_status == KELVA_OK || whole_status == KELVA_ERR_FORMAT);
  FUZZ_ASSERT(whole[rows] == sentinel);

  if (rows > 0) {
    first %= rows;
    last %= rows;
    if (first > last) std::swap(first, last);
    std::vector<int64_t> part(last - first + 2, 0);
    part[last - first + 1] = sentinel;
    const kelva_status_t part_status =
        dod_decode_range(stream, length, rows, index, entries, first, last, part.data());
    FUZZ_ASSERT(part_status == KELVA_OK || part_status == KELVA_ERR_FORMAT);
    FUZZ_ASSERT(part[last - first + 1] == sentinel);
    if (whole_status == KELVA_OK) {
      if (part_status == KELVA_OK) {
        FUZZ_ASSERT(std::memcmp(part.data(), whole.data() + first,
                                sizeof(int64_t) * (last - first + 1)) == 0);
      }
      // Without an index the range decoder needs no more than the whole decoder.
      FUZZ_ASSERT(dod_decode_range(stream, length, rows, nullptr, 0, first, last, part.data()) ==
                  KELVA_OK);
      FUZZ_ASSERT(std::memcmp(part.data(), whole.data() + first,
                              sizeof(int64_t) * (last - first + 1)) == 0);
    }
  }

  // A count no stream of this length can hold is refused before anything is written.
  int64_t one = sentinel;
  if (length < (uint64_t{1} << 32)) {
    FUZZ_ASSERT(dod_decode(stream, length, uint64_t{1} << 32, &one) == KELVA_ERR_FORMAT);
    FUZZ_ASSERT(dod_decode_range(stream, length, UINT32_MAX, nullptr, 0, UINT32_MAX - 1,
                                 UINT32_MAX - 1, &one) == KELVA_ERR_FORMAT);
    FUZZ_ASSERT(one == sentinel);
  }

  uint32_t lo = 0, hi = 0;
  const int64_t t_start = entries > 0 ? index[0].ts : 0;
  const int64_t t_end = entries > 1 ? index[entries - 1].ts : 0;
  FUZZ_ASSERT(dod_find_range(index, entries, rows, t_start, t_end, &lo, &hi) == KELVA_OK);
  FUZZ_ASSERT(hi <= (rows == 0 ? 0 : rows - 1));

  uint64_t value;
  const size_t used = kelva_varint_read_u64(stream, length, &value);
  FUZZ_ASSERT(used <= 10 && used <= length);
}

void round_trip(Input in) {
  const uint8_t shape = static_cast<uint8_t>(in.take(1));
  std::vector<int64_t> ts;
  if (shape & 1) {
    // Ascending clock: small steps, some of them zero, from an arbitrary start.
    int64_t t = static_cast<int64_t>(in.take(8));
    while (in.left > 0 && ts.size() < 10000) {
      const uint64_t step = in.take(1);
      const size_t repeat = 1 + (step >> 6) * 40;
      for (size_t r = 0; r < repeat; ++r) {
        ts.push_back(t);
        t = kelva::wrap_add(t, static_cast<int64_t>(step & 0x3F));
      }
    }
  } else {
    while (in.left > 0) ts.push_back(static_cast<int64_t>(in.take(8)));
  }
  const size_t n = ts.size();
  std::vector<uint8_t> stream(dod_max_stream_size(n) + 1);
  size_t len = 0;
  dod_seek_entry index[DOD_MAX_SEEK_ENTRIES];
  uint16_t entries = 0;
  FUZZ_ASSERT(dod_encode_indexed(ts.data(), n, stream.data(), stream.size() - 1, &len, index,
                                 &entries) == KELVA_OK);
  FUZZ_ASSERT(len <= dod_max_stream_size(n));
  FUZZ_ASSERT(entries == (n == 0 ? 0 : (n - 1) / 256 + 1 > 32 ? 32 : (n - 1) / 256 + 1));
  if (n == 0) return;

  size_t plain_len = 0;
  std::vector<uint8_t> plain(len + 1, 0xA5);
  FUZZ_ASSERT(dod_encode(ts.data(), n, plain.data(), len, &plain_len) == KELVA_OK);
  FUZZ_ASSERT(plain_len == len && std::memcmp(plain.data(), stream.data(), len) == 0);
  FUZZ_ASSERT(plain[len] == 0xA5);
  FUZZ_ASSERT(dod_encode(ts.data(), n, plain.data(), len - 1, &plain_len) == KELVA_ERR_MEMORY);
  FUZZ_ASSERT(plain[len] == 0xA5);

  std::vector<int64_t> back(n);
  FUZZ_ASSERT(dod_decode(stream.data(), len, n, back.data()) == KELVA_OK);
  FUZZ_ASSERT(back == ts);

  const uint32_t rows = static_cast<uint32_t>(n);
  const uint32_t a = static_cast<uint32_t>(ts[0] & 0xFFFF) % rows;
  const uint32_t b = a + static_cast<uint32_t>(ts[n - 1] & 0x3FFF) % (rows - a);
  std::vector<int64_t> part(b - a + 1);
  FUZZ_ASSERT(dod_decode_range(stream.data(), len, rows, index, entries, a, b, part.data()) ==
              KELVA_OK);
  FUZZ_ASSERT(std::memcmp(part.data(), ts.data() + a, sizeof(int64_t) * part.size()) == 0);

  if ((shape & 1) && ts[n - 1] >= ts[0]) {
    const int64_t t_start = ts[a], t_end = ts[b];
    if (t_start != 0 && t_end != 0) {
      uint32_t lo = 0, hi = 0;
      FUZZ_ASSERT(dod_find_range(index, entries, rows, t_start, t_end, &lo, &hi) == KELVA_OK);
      for (size_t i = 0; i < n; ++i) {
        if (ts[i] >= t_start && ts[i] <= t_end) FUZZ_ASSERT(i >= lo && i <= hi);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelva_fuzz::run_one_of_two(data, size, round_trip, decode_any);
}
