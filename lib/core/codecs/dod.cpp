// Delta-of-delta timestamp stream and its seek index; the grammar is in dod.h.
//
// Decoders trust nothing they read: every varint is bounded by the end of the stream, the
// number of timestamps owed is checked against the bytes that could hold them before any
// output is written, all arithmetic on timestamps wraps, and a seek entry is only used after
// the stream confirms it.
#include "core/codecs/dod.h"

#include <cstring>

#include "core/bytes.h"

namespace {

using kelva::load_i64_le;
using kelva::wrap_add;
using kelva::wrap_sub;
using kelva::zigzag_decode;
using kelva::zigzag_encode;

constexpr size_t kFirstFieldSize = 8;

// One varint at p with at least kMaxVarintBytes readable: no end test per byte.
inline const uint8_t* varint_unchecked(const uint8_t* p, uint64_t* value) {
  uint64_t result = 0;
  for (unsigned k = 0; k + 1 < kelva::kMaxVarintBytes; ++k) {
    const uint64_t byte = p[k];
    result |= (byte & 0x7F) << (7 * k);
    if (byte < 0x80) {
      *value = result;
      return p + k + 1;
    }
  }
  // Only bit 63 is left for the tenth byte.
  if (p[9] & 0x80) return nullptr;
  *value = result | (static_cast<uint64_t>(p[9] & 1) << 63);
  return p + kelva::kMaxVarintBytes;
}

// One varint from [p, end), or null when none can be read there.
inline const uint8_t* next_varint(const uint8_t* p, const uint8_t* end, uint64_t* value) {
  if (p < end && *p < 0x80) {
    *value = *p;
    return p + 1;
  }
  if (end - p >= static_cast<ptrdiff_t>(kelva::kMaxVarintBytes)) return varint_unchecked(p, value);
  const size_t used = kelva_varint_read_u64(p, static_cast<size_t>(end - p), value);
  return used == 0 ? nullptr : p + used;
}

// Appends a varint when it fits the remaining capacity; false (nothing written) otherwise.
inline bool put_varint(uint8_t* out, size_t capacity, size_t* pos, uint64_t value) {
  const size_t room = capacity - *pos;
  if (room < kelva::kMaxVarintBytes && kelva::varint_size_u64(value) > room) return false;
  *pos += kelva::varint_put_u64(out + *pos, value);
  return true;
}

// Shared by both encoders; index is null for the plain form.
kelva_status_t encode_stream(const int64_t* timestamps, uint64_t count, uint8_t* out,
                             size_t capacity, size_t* stream_len, dod_seek_entry* index,
                             uint16_t* entry_count) {
  if (count == 0) {
    *stream_len = 0;
    if (entry_count != nullptr) *entry_count = 0;
    return KELVA_OK;
  }
  if (timestamps == nullptr) return KELVA_ERR_PARAM;
  if (capacity < kFirstFieldSize) return KELVA_ERR_MEMORY;

  // Entries are gathered here so that a failed encode leaves the caller's index alone.
  dod_seek_entry entries[DOD_MAX_SEEK_ENTRIES];
  uint16_t entries_used = 1;
  entries[0] = {timestamps[0], 0, 0};
  kelva::store_i64_le(out, timestamps[0]);
  size_t pos = kFirstFieldSize;

  if (count >= 2) {
    int64_t prev_diff = wrap_sub(timestamps[1], timestamps[0]);
    if (!put_varint(out, capacity, &pos, zigzag_encode(prev_diff))) return KELVA_ERR_MEMORY;
    for (uint64_t i = 2; i < count; ++i) {
      if ((i & (DOD_SEEK_INTERVAL - 1)) == 0 && entries_used < DOD_MAX_SEEK_ENTRIES) {
        // Rows with an entry lie below 32 * 256, so row and offset fit 32 bits.
        entries[entries_used++] = {timestamps[i], static_cast<uint32_t>(i),
                                   static_cast<uint32_t>(pos)};
      }
      const int64_t diff = wrap_sub(timestamps[i], timestamps[i - 1]);
      if (!put_varint(out, capacity, &pos, zigzag_encode(wrap_sub(diff, prev_diff)))) {
        return KELVA_ERR_MEMORY;
      }
      prev_diff = diff;
    }
  }

  *stream_len = pos;
  if (index != nullptr) {
    std::memcpy(index, entries, sizeof(dod_seek_entry) * entries_used);
    *entry_count = entries_used;
  }
  return KELVA_OK;
}

// Moves the running difference and the current value from row `row` to row `stop` by the
// varints of rows row + 1 .. stop, writing nothing. On return *p is after row stop's varint.
inline bool skip_rows(const uint8_t** p, const uint8_t* end, uint32_t row, uint32_t stop,
                      int64_t* diff, int64_t* value) {
  const uint8_t* q = *p;
  int64_t d = *diff;
  int64_t v = *value;
  while (row < stop) {
    // The same eight-at-once shortcut as decode_body for runs of one-byte varints; row 0's
    // varint sets the difference rather than adding to it, so it takes the plain path.
    if (row > 0 && stop - row >= 8 && end - q >= 8) {
      const uint64_t word = kelva::load_u64_le(q);
      if ((word & 0x8080808080808080ull) == 0) {
        for (unsigned k = 0; k < 8; ++k) {
          d = wrap_add(d, zigzag_decode((word >> (8 * k)) & 0xFF));
          v = wrap_add(v, d);
        }
        q += 8;
        row += 8;
        continue;
      }
    }
    uint64_t z;
    q = next_varint(q, end, &z);
    if (q == nullptr) return false;
    d = row == 0 ? zigzag_decode(z) : wrap_add(d, zigzag_decode(z));
    v = wrap_add(v, d);
    ++row;
  }
  *p = q;
  *diff = d;
  *value = v;
  return true;
}

// Decodes rows 1 .. count-1 into out[1 .. count-1] after out[0] holds t0; the caller has
// checked that the stream can hold count - 1 varints' worth of bytes.
kelva_status_t decode_body(const uint8_t* p, const uint8_t* end, uint64_t count, int64_t* out) {
  uint64_t z;
  p = next_varint(p, end, &z);
  if (p == nullptr) return KELVA_ERR_FORMAT;
  int64_t diff = zigzag_decode(z);
  int64_t value = wrap_add(out[0], diff);
  out[1] = value;
  uint64_t i = 2;
  while (i < count) {
    // Near-regular sampling gives one-byte varints: take eight at once when no byte of
    // the word continues into the next.
    if (count - i >= 8 && end - p >= 8) {
      const uint64_t word = kelva::load_u64_le(p);
      if ((word & 0x8080808080808080ull) == 0) {
        for (unsigned k = 0; k < 8; ++k) {
          diff = wrap_add(diff, zigzag_decode((word >> (8 * k)) & 0xFF));
          value = wrap_add(value, diff);
          out[i + k] = value;
        }
        p += 8;
        i += 8;
        continue;
      }
    }
    p = next_varint(p, end, &z);
    if (p == nullptr) return KELVA_ERR_FORMAT;
    diff = wrap_add(diff, zigzag_decode(z));
    value = wrap_add(value, diff);
    out[i++] = value;
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

void dod_seek_entry_load(const uint8_t* p, dod_seek_entry* out) {
  out->ts = load_i64_le(p);
  out->row = kelva::load_u32_le(p + 8);
  out->offset = kelva::load_u32_le(p + 12);
}

void dod_seek_entry_store(uint8_t* p, const dod_seek_entry* entry) {
  kelva::store_i64_le(p, entry->ts);
  kelva::store_u32_le(p + 8, entry->row);
  kelva::store_u32_le(p + 12, entry->offset);
}

uint64_t dod_max_stream_size(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t limit = (UINT64_MAX - kFirstFieldSize) / kelva::kMaxVarintBytes;
  if (n - 1 > limit) return UINT64_MAX;
  return kFirstFieldSize + kelva::kMaxVarintBytes * (n - 1);
}

kelva_status_t dod_encode(const int64_t* timestamps, uint64_t count, uint8_t* out, size_t capacity,
                          size_t* stream_len) {
  if (out == nullptr || stream_len == nullptr) return KELVA_ERR_PARAM;
  return encode_stream(timestamps, count, out, capacity, stream_len, nullptr, nullptr);
}

kelva_status_t dod_encode_indexed(const int64_t* timestamps, uint64_t count, uint8_t* out,
                                  size_t capacity, size_t* stream_len, dod_seek_entry* index,
                                  uint16_t* entry_count) {
  if (out == nullptr || stream_len == nullptr || index == nullptr || entry_count == nullptr) {
    return KELVA_ERR_PARAM;
  }
  return encode_stream(timestamps, count, out, capacity, stream_len, index, entry_count);
}

kelva_status_t dod_decode(const uint8_t* stream, size_t length, uint64_t count, int64_t* out) {
  if (stream == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (count == 0) return KELVA_OK;
  // Each timestamp after the first takes at least one byte.
  if (length < kFirstFieldSize || count - 1 > length - kFirstFieldSize) return KELVA_ERR_FORMAT;
  out[0] = load_i64_le(stream);
  if (count == 1) return KELVA_OK;
  return decode_body(stream + kFirstFieldSize, stream + length, count, out);
}

kelva_status_t dod_find_range(const dod_seek_entry* index, uint16_t entry_count, uint32_t row_count,
                              int64_t t_start, int64_t t_end, uint32_t* first_row,
                              uint32_t* last_row) {
  if (first_row == nullptr || last_row == nullptr) return KELVA_ERR_PARAM;
  if (index == nullptr) entry_count = 0;
  uint32_t first = 0;
  uint32_t last = row_count == 0 ? 0 : row_count - 1;
  if (t_start != 0 && entry_count > 0 && index[0].ts <= t_start) {
    uint16_t e = 0;
    while (e + 1 < entry_count && index[e + 1].ts <= t_start) ++e;
    // Rows just before an entry may carry the entry's own timestamp: an entry at exactly
    // t_start proves nothing about them, so start from the last entry strictly below it.
    while (e > 0 && index[e].ts >= t_start) --e;
    first = index[e].row;
  }
  if (t_end != 0) {
    for (uint16_t e = entry_count; e > 0; --e) {
      if (index[e - 1].ts <= t_end) {
        // The next entry bounds the rows after this one; past a full index nothing does.
        const bool bounded = e < entry_count || entry_count < DOD_MAX_SEEK_ENTRIES;
        const uint64_t reach = static_cast<uint64_t>(index[e - 1].row) + (DOD_SEEK_INTERVAL - 1);
        if (bounded && reach < last) last = static_cast<uint32_t>(reach);
        break;
      }
    }
  }
  *first_row = first;
  *last_row = last;
  return KELVA_OK;
}

kelva_status_t dod_decode_range(const uint8_t* stream, size_t length, uint32_t row_count,
                                const dod_seek_entry* index, uint16_t entry_count,
                                uint32_t first_row, uint32_t last_row, int64_t* out) {
  if (row_count == 0 || stream == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (first_row > last_row || last_row >= row_count) return KELVA_ERR_PARAM;
  if (entry_count > 0 && index == nullptr) return KELVA_ERR_PARAM;
  // Rows 1 .. last_row each own at least one byte after the first field.
  if (length < kFirstFieldSize || last_row > length - kFirstFieldSize) return KELVA_ERR_FORMAT;

  const uint8_t* const end = stream + length;
  const uint8_t* p = stream + kFirstFieldSize;
  int64_t value = load_i64_le(stream);
  int64_t diff = 0;
  uint32_t row = 0;

  if (entry_count > 0 && index[0].row <= first_row) {
    uint16_t e = 0;
    while (e + 1 < entry_count && index[e + 1].row <= first_row) ++e;
    const dod_seek_entry& start = index[e];
    if (start.row > 0) {
      // The running difference needs every varint up to the entry's row; accumulating the
      // value beside it lets the stream confirm the entry before anything is written.
      if (!skip_rows(&p, end, 0, start.row - 1, &diff, &value)) return KELVA_ERR_FORMAT;
      if (static_cast<uint64_t>(p - stream) != start.offset) return KELVA_ERR_FORMAT;
      if (!skip_rows(&p, end, start.row - 1, start.row, &diff, &value)) return KELVA_ERR_FORMAT;
      if (value != start.ts) return KELVA_ERR_FORMAT;
      row = start.row;
    }
  }

  if (row < first_row) {
    if (!skip_rows(&p, end, row, first_row, &diff, &value)) return KELVA_ERR_FORMAT;
    row = first_row;
  }
  out[0] = value;
  int64_t* dst = out + 1;
  while (row < last_row) {
    // Eight one-byte varints at once, as decode_body takes them (row 0's varint sets the
    // difference, so it takes the plain path).
    if (row > 0 && last_row - row >= 8 && end - p >= 8) {
      const uint64_t word = kelva::load_u64_le(p);
      if ((word & 0x8080808080808080ull) == 0) {
        for (unsigned k = 0; k < 8; ++k) {
          diff = wrap_add(diff, zigzag_decode((word >> (8 * k)) & 0xFF));
          value = wrap_add(value, diff);
          dst[k] = value;
        }
        dst += 8;
        p += 8;
        row += 8;
        continue;
      }
    }
    uint64_t z;
    p = next_varint(p, end, &z);
    if (p == nullptr) return KELVA_ERR_FORMAT;
    diff = row == 0 ? zigzag_decode(z) : wrap_add(diff, zigzag_decode(z));
    value = wrap_add(value, diff);
    *dst++ = value;
    ++row;
  }
  return KELVA_OK;
}

bool dod_chunk_step(const uint8_t* stream, size_t length, uint32_t row_count, int64_t ts_last,
                    const dod_seek_entry* index, uint16_t entry_count, uint16_t k,
                    int64_t* first_ts, int64_t* step) {
  if (stream == nullptr || index == nullptr || first_ts == nullptr || step == nullptr ||
      k >= entry_count) {
    return false;
  }
  if (length < kFirstFieldSize) return false;
  const dod_seek_entry& entry = index[k];
  if (entry.row >= row_count) return false;
  const bool last_entry = k + 1 >= entry_count;
  const uint32_t next_row = last_entry ? row_count - 1 : index[k + 1].row;
  const int64_t next_ts = last_entry ? ts_last : index[k + 1].ts;
  if (next_row < entry.row) return false;
  const uint64_t rows = next_row - entry.row;
  const int64_t chunk_ts = entry.row == 0 ? load_i64_le(stream) : entry.ts;
  if (rows == 0) {
    *first_ts = chunk_ts;
    *step = 0;
    return true;
  }
  // The varints of rows entry.row + 1 ... next_row start right after the entry row's own
  // varint; as many zero bytes as rows there are that many varints of 0: every row repeats
  // the step before it.
  // Row 1's varint is the step itself; after it, zero bytes repeat it.
  uint64_t start = kFirstFieldSize;
  uint64_t zeros = rows;
  if (entry.row > 0) {
    if (entry.offset < kFirstFieldSize || entry.offset >= length || stream[entry.offset] >= 0x80) {
      return false;
    }
    start = uint64_t{entry.offset} + 1;
  } else {
    uint64_t z = 0;
    const uint8_t* after = next_varint(stream + kFirstFieldSize, stream + length, &z);
    if (after == nullptr) return false;
    start = static_cast<uint64_t>(after - stream);
    zeros = rows - 1;
  }
  if (start + zeros > length) return false;
  if (!last_entry && index[k + 1].offset + uint64_t{1} != start + zeros) return false;
  const uint8_t* p = stream + start;
  uint64_t i = 0;
  for (; i + 8 <= zeros; i += 8) {
    if (kelva::load_u64_le(p + i) != 0) return false;
  }
  for (; i < zeros; ++i) {
    if (p[i] != 0) return false;
  }
  // The span between the chunk's ends, as a magnitude and a sign: it may exceed int64 (rows
  // from near the smallest to near the largest time), where a wrapped difference divided by
  // a row count that is a power of two would give a step off by a multiple of 2^52.
  const bool rising = next_ts >= chunk_ts;
  const uint64_t magnitude = rising
                                 ? static_cast<uint64_t>(next_ts) - static_cast<uint64_t>(chunk_ts)
                                 : static_cast<uint64_t>(chunk_ts) - static_cast<uint64_t>(next_ts);
  if (magnitude % rows != 0) return false;
  const uint64_t per_row = magnitude / rows;
  if (per_row > static_cast<uint64_t>(INT64_MAX)) return false;
  *first_ts = chunk_ts;
  *step = rising ? static_cast<int64_t>(per_row) : -static_cast<int64_t>(per_row);
  return true;
}

size_t kelva_varint_read_u64(const uint8_t* p, size_t available, uint64_t* value) {
  if (p == nullptr || value == nullptr) return 0;
  uint64_t result = 0;
  const size_t limit = available < kelva::kMaxVarintBytes ? available : kelva::kMaxVarintBytes;
  for (size_t k = 0; k < limit; ++k) {
    const uint8_t byte = p[k];
    if (k == kelva::kMaxVarintBytes - 1) {
      // Only bit 63 is left for the tenth byte; a continuation here cannot be valid.
      if (byte & 0x80) return 0;
      *value = result | (static_cast<uint64_t>(byte & 1) << 63);
      return k + 1;
    }
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
    if ((byte & 0x80) == 0) {
      *value = result;
      return k + 1;
    }
  }
  return 0;
}

}  // extern "C"
