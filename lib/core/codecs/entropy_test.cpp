#include "core/codecs/entropy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bytes.h"
#include "test_series.h"

namespace {

using kelva_test::Noise;

constexpr size_t kFrameRows = 256;

// A section's bytes: frequencies of the symbols 0 to S - 1 at a scale of 2^scale_bits.
std::vector<uint8_t> section_bytes(unsigned order, unsigned scale_bits, int64_t origin,
                                   uint64_t mult, const std::vector<uint16_t>& freq) {
  std::vector<uint8_t> out(16 + 3 * freq.size());
  uint8_t* p = out.data();
  *p++ = static_cast<uint8_t>((GRID_CODED_SCALE_BITS - scale_bits) << 3 | order);
  p += kelva::varint_put_u64(p, kelva::zigzag_encode(origin));
  p += kelva::varint_put_u64(p, mult);
  p += kelva::varint_put_u64(p, freq.size());
  for (uint16_t f : freq) p += kelva::varint_put_u64(p, f);
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

// The indices of rows [0, k) of a frame, read one step at a time from the layout in
// entropy.h: the coded bytes forward after the states, the extra bits backwards from the
// body's end, zeros past the bytes after the states on either side.
std::vector<int64_t> plain_indices(const grid_coded_section& sec, const grid_coded_frame& f,
                                   size_t k) {
  uint32_t x[2] = {1u << 23, 1u << 23};
  const uint8_t* bytes = f.body;
  size_t len = f.length;
  if (len >= 8) {
    x[0] = kelva::load_u32_le(f.body);
    x[1] = kelva::load_u32_le(f.body + 4);
    bytes += 8;
    len -= 8;
  }
  size_t pos = 0;    // coded bytes read
  size_t taken = 0;  // extra bits read
  const auto byte_at = [&](size_t i) -> uint32_t { return i < len ? bytes[i] : 0; };
  const auto extra_bit = [&](size_t t) -> uint64_t {
    return (t >> 3) < len ? (bytes[len - 1 - (t >> 3)] >> (t & 7)) & 1u : 0;
  };
  const uint32_t mask = (1u << sec.scale_bits) - 1;
  uint64_t d[GRID_CODED_MAX_ORDER + 1] = {};
  std::vector<int64_t> q(k);
  for (size_t i = 0; i < k; ++i) {
    uint32_t& s = x[i & 1];
    const uint32_t slot = s & mask;
    unsigned sym = 0;
    while (!(sec.cum[sym] <= slot && slot < sec.cum[sym] + sec.freq[sym])) ++sym;
    s = sec.freq[sym] * (s >> sec.scale_bits) + slot - sec.cum[sym];
    while (s < (1u << 23)) s = s << 8 | byte_at(pos++);
    uint64_t z = sym;
    if (sym >= 16) {
      const unsigned b = (sym - 16) / 2 + 5;
      z = uint64_t{2u + ((sym - 16) & 1u)} << (b - 2);
      for (unsigned j = 0; j < b - 2; ++j) z |= extra_bit(taken++) << j;
    }
    const uint64_t field = static_cast<uint64_t>(kelva::zigzag_decode(z));
    const size_t level = i < sec.order ? i : sec.order;
    d[level] = field;
    for (size_t j = level; j-- > 0;) d[j] += d[j + 1];
    q[i] = static_cast<int64_t>(sec.origin + sec.mult * d[0]);
  }
  return q;
}

}  // namespace

// Frames of any bytes under tables of every scale and order decode to the indices a plain
// reading of the layout gives: whole, from each seek point and row, and while recording the
// seek points, through wide and narrow tables; bodies short and long, of few and of many
// coded bytes a row, of random bytes and of runs of zeros and ones (rows on the near-end
// paths, past the coded bytes and extra bits there are).
TEST(Entropy, FramesDecodeAsTheLayoutReads) {
  Noise r(41);
  const size_t lengths[] = {0, 8, 9, 11, 12, 20, 27, 40, 64, 100, 129, 200, 300, 700, 2200};
  for (unsigned scale_bits = GRID_CODED_MIN_SCALE_BITS; scale_bits <= GRID_CODED_SCALE_BITS;
       ++scale_bits) {
    for (unsigned order = 0; order <= GRID_CODED_MAX_ORDER; ++order) {
      for (int alphabet = 0; alphabet < 3; ++alphabet) {
        // Few symbols of high probability, many of every class, one of all the scale.
        const unsigned symbols = alphabet == 0 ? 5 : alphabet == 1 ? GRID_CODED_SYMBOLS : 1;
        std::vector<uint16_t> freq(symbols, 0);
        const uint32_t scale = 1u << scale_bits;
        uint32_t left = scale;
        for (unsigned s = 0; s + 1 < symbols && left > 1; ++s) {
          const uint32_t f = alphabet == 0 ? left / 2 : 1 + static_cast<uint32_t>(r.next() * 3);
          freq[s] = static_cast<uint16_t>(f < left ? f : left - 1);
          left -= freq[s];
        }
        freq[symbols - 1] = static_cast<uint16_t>(freq[symbols - 1] + left);
        const std::vector<uint8_t> head =
            section_bytes(order, scale_bits, -12345 + order, 1 + 2 * alphabet, freq);
        grid_coded_section sec;
        ASSERT_TRUE(grid_coded_read_section(head.data(), head.data() + head.size(), &sec));
        grid_coded_table_space wide_space;
        grid_coded_table_space narrow_space;
        grid_coded_table wide;
        grid_coded_table narrow;
        grid_coded_table_build(&sec, wide_space.entry, nullptr, &wide);
        grid_coded_table_build(&sec, narrow_space.entry, narrow_space.symbol, &narrow);
        for (size_t length : lengths) {
          for (int fill = 0; fill < 3; ++fill) {
            SCOPED_TRACE("scale " + std::to_string(scale_bits) + " order " + std::to_string(order) +
                         " alphabet " + std::to_string(alphabet) + " length " +
                         std::to_string(length) + " fill " + std::to_string(fill));
            // The body with its frame length in front, in a buffer of its own size.
            std::vector<uint8_t> bytes(3 + length);
            const size_t at = kelva::varint_put_u64(bytes.data(), length);
            bytes.resize(at + length);
            for (size_t i = 0; i < length; ++i) {
              const uint8_t random = static_cast<uint8_t>(r.next() * 256);
              bytes[at + i] = fill == 0 ? random : fill == 1 ? 0 : (i % 7 == 0 ? random : 0xFF);
            }
            if (length >= 8) {
              for (int s = 0; s < 2; ++s) {
                const uint32_t state = (1u << 23) + static_cast<uint32_t>(r.next() * 0x7F800000);
                kelva::store_u32_le(bytes.data() + at + 4 * s, state);
              }
            }
            grid_coded_frame f;
            ASSERT_TRUE(grid_coded_read_frame(bytes.data(), bytes.data() + bytes.size(), &f));
            for (size_t k : {kFrameRows, size_t{7}}) {
              const std::vector<int64_t> want = plain_indices(sec, f, k);
              for (const grid_coded_table* t : {&wide, &narrow}) {
                int64_t got[kFrameRows];
                grid_coded_indices(t, &f, k, got);
                for (size_t i = 0; i < k; ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
                std::vector<uint64_t> seeks(grid_coded_seek_size(order) / sizeof(uint64_t));
                int64_t recorded[kFrameRows];
                grid_coded_indices_record(t, &f, k, recorded, seeks.data());
                for (size_t i = 0; i < k; ++i) ASSERT_EQ(recorded[i], want[i]) << "row " << i;
                for (size_t from : {size_t{0}, size_t{1}, size_t{64}, size_t{129}, size_t{250}}) {
                  if (from >= k) continue;
                  for (size_t to : {from + 1, from + 64, k}) {
                    if (to > k) continue;
                    for (const uint64_t* s : {static_cast<const uint64_t*>(nullptr),
                                              static_cast<const uint64_t*>(seeks.data())}) {
                      grid_coded_indices_from(t, &f, s, from, to, got);
                      for (size_t i = from; i < to; ++i) {
                        ASSERT_EQ(got[i - from], want[i]) << "rows " << from << "-" << to;
                      }
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}
