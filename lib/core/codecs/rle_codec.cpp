// Run-length payloads; the grammar is in rle_codec.h.
#include "core/codecs/rle_codec.h"

#include <cassert>
#include <limits>

#include "core/bytes.h"
#include "core/common.h"
#include "core/compare.h"

namespace {

constexpr size_t kMaxVarint32Bytes = 5;
constexpr size_t kRunRoom = 2 * kMaxVarint32Bytes;

// Reads a varint of at most 5 bytes holding a 32-bit value from [p, end); null when the input
// ends inside it, a fifth byte continues, or the value exceeds 32 bits.
const uint8_t* get_varint32(const uint8_t* p, const uint8_t* end, uint32_t* out) {
  const uint8_t* const limit =
      end - p > static_cast<ptrdiff_t>(kMaxVarint32Bytes) ? p + kMaxVarint32Bytes : end;
  uint64_t value = 0;
  const uint8_t* const next = kelva::varint_get_u64(p, limit, &value);
  if (next == nullptr || value > UINT32_MAX) return nullptr;
  *out = static_cast<uint32_t>(value);
  return next;
}

// A checked view of a payload: the dictionary, R, and a cursor over the runs.
struct RunReader {
  double dict[RLE_MAX_DICT];
  uint8_t dict_size;
  uint32_t run_count;
  const uint8_t* cursor;
  const uint8_t* end;

  // Reads the next run; KELVA_ERR_FORMAT for a malformed varint, an index of D or more, or a
  // payload that ends first.
  kelva_status_t next(uint32_t* index, uint32_t* length) {
    cursor = get_varint32(cursor, end, index);
    if (cursor == nullptr || *index >= dict_size) return KELVA_ERR_FORMAT;
    cursor = get_varint32(cursor, end, length);
    return cursor == nullptr ? KELVA_ERR_FORMAT : KELVA_OK;
  }

  // Reads the remaining runs, handing visit each one's index and length; stops at the first
  // malformed run with next's status.
  template <typename Visit>
  kelva_status_t for_each(Visit visit) {
    for (uint32_t r = 0; r < run_count; ++r) {
      uint32_t index;
      uint32_t length;
      KELVA_TRY(next(&index, &length));
      visit(index, length);
    }
    return KELVA_OK;
  }
};

kelva_status_t open_runs(const uint8_t* payload, size_t length, RunReader* reader) {
  if (payload == nullptr || length == 0) return KELVA_ERR_PARAM;
  const uint8_t d = payload[0];
  if (d == 0 || d > RLE_MAX_DICT) return KELVA_ERR_FORMAT;
  const size_t runs_at = 1 + 8 * static_cast<size_t>(d) + 4;
  if (length < runs_at) return KELVA_ERR_FORMAT;
  reader->dict_size = d;
  for (uint8_t i = 0; i < d; ++i) reader->dict[i] = kelva::load_f64_le(payload + 1 + 8 * size_t{i});
  reader->run_count = kelva::load_u32_le(payload + runs_at - 4);
  reader->cursor = payload + runs_at;
  reader->end = payload + length;
  return KELVA_OK;
}

// As open_runs, also bounding R by the room rle_parse's callers provide, so the two queries
// accept exactly the payloads rle_parse accepts.
kelva_status_t open_runs_bounded(const uint8_t* payload, size_t length, RunReader* reader) {
  KELVA_TRY(open_runs(payload, length, reader));
  return reader->run_count > RLE_MAX_RUNS ? KELVA_ERR_FORMAT : KELVA_OK;
}

}  // namespace

namespace {

// A varint of at most 5 bytes holding a 32-bit value from [p, end), as runs store them;
// null when it is malformed or the payload ends inside it.
const uint8_t* run_varint(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  const uint8_t* const limit = end - p > 5 ? p + 5 : end;
  const uint8_t* const next = kelva::varint_get_u64(p, limit, out);
  return next == nullptr || *out > UINT32_MAX ? nullptr : next;
}

}  // namespace

extern "C" {

kelva_status_t rle_encode(const double* values, uint32_t n, uint8_t* out, size_t capacity,
                          size_t* length) {
  if (values == nullptr || n == 0 || out == nullptr || length == nullptr) return KELVA_ERR_PARAM;

  double dict[RLE_MAX_DICT];
  uint32_t d = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double v = values[i];
    // A NaN equals no entry, so its run could only name another value.
    if (v != v) return KELVA_ERR_CODEC;
    // Entries are told apart by their bits, so that -0.0 keeps its sign.
    uint32_t j = 0;
    while (j < d && kelva::f64_bits(dict[j]) != kelva::f64_bits(v)) ++j;
    if (j < d) continue;
    if (d == RLE_MAX_DICT) return KELVA_ERR_CODEC;
    dict[d++] = v;
  }

  if (capacity < 8 * size_t{d} + 17) return KELVA_ERR_CODEC;
  out[0] = static_cast<uint8_t>(d);
  for (uint32_t j = 0; j < d; ++j) kelva::store_f64_le(out + 1 + 8 * size_t{j}, dict[j]);
  const size_t count_at = 1 + 8 * size_t{d};
  size_t pos = count_at + 4;

  uint32_t runs = 0;
  for (uint32_t row = 0; row < n;) {
    const double v = values[row];
    const uint64_t bits = kelva::f64_bits(v);
    uint32_t index = 0;
    while (kelva::f64_bits(dict[index]) != bits) ++index;
    uint32_t end = row + 1;
    while (end < n && kelva::f64_bits(values[end]) == bits) ++end;
    if (capacity - pos < kRunRoom) return KELVA_ERR_CODEC;
    pos += kelva::varint_put_u64(out + pos, index);
    pos += kelva::varint_put_u64(out + pos, end - row);
    ++runs;
    row = end;
  }
  kelva::store_u32_le(out + count_at, runs);
  *length = pos;
  return KELVA_OK;
}

kelva_status_t rle_decode(const uint8_t* payload, size_t length, double* out, uint32_t n) {
  if (out == nullptr) return KELVA_ERR_PARAM;
  RunReader reader;
  KELVA_TRY(open_runs(payload, length, &reader));
  uint32_t row = 0;
  return reader.for_each([&](uint32_t index, uint32_t run_length) {
    const uint32_t rows = run_length < n - row ? run_length : n - row;
    const double v = reader.dict[index];
    for (uint32_t k = 0; k < rows; ++k) out[row + k] = v;
    row += rows;
  });
}

kelva_status_t rle_parse(const uint8_t* payload, size_t length, double* dict, uint8_t* dict_size,
                         uint32_t* run_index, uint32_t* run_length, uint32_t* run_count) {
  if (dict == nullptr || dict_size == nullptr || run_index == nullptr || run_length == nullptr ||
      run_count == nullptr) {
    return KELVA_ERR_PARAM;
  }
  RunReader reader;
  KELVA_TRY(open_runs_bounded(payload, length, &reader));
  for (uint32_t r = 0; r < reader.run_count; ++r) {
    KELVA_TRY(reader.next(&run_index[r], &run_length[r]));
  }
  for (uint8_t j = 0; j < reader.dict_size; ++j) dict[j] = reader.dict[j];
  *dict_size = reader.dict_size;
  *run_count = reader.run_count;
  return KELVA_OK;
}

kelva_status_t rle_query_stats(const uint8_t* payload, size_t length, rle_run_stats* out) {
  if (out == nullptr) return KELVA_ERR_PARAM;
  RunReader reader;
  KELVA_TRY(open_runs_bounded(payload, length, &reader));

  // Rows per dictionary entry give the variance as a sum of squared deviations, which
  // cannot come out negative as the difference of two large sums can.
  uint64_t rows_of[RLE_MAX_DICT] = {};
  uint64_t count = 0;
  double sum = 0.0;
  double min = 0.0;
  double max = 0.0;
  bool has_min = false;
  bool has_max = false;
  KELVA_TRY(reader.for_each([&](uint32_t index, uint32_t run_length) {
    const double v = reader.dict[index];
    count += run_length;
    rows_of[index] += run_length;
    sum += static_cast<double>(run_length) * v;
    if (v < min || (!has_min && v == v)) {
      min = v;
      has_min = true;
    }
    if (v > max || (!has_max && v == v)) {
      max = v;
      has_max = true;
    }
  }));

  rle_run_stats stats;
  stats.count = count;
  stats.sum = sum;
  stats.mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
  stats.min = min;
  stats.max = max;
  stats.variance = 0.0;
  if (count >= 2) {
    // Deviations are taken from one of the column's own values first, so a constant column
    // has variance exactly 0 and large magnitudes do not overflow through the sum.
    uint8_t pivot_at = 0;
    while (rows_of[pivot_at] == 0) ++pivot_at;
    const double pivot = reader.dict[pivot_at];
    double shifted_sum = 0.0;
    for (uint8_t j = 0; j < reader.dict_size; ++j) {
      if (rows_of[j] != 0)
        shifted_sum += static_cast<double>(rows_of[j]) * (reader.dict[j] - pivot);
    }
    const double shifted_mean = shifted_sum / static_cast<double>(count);
    double squares = 0.0;
    for (uint8_t j = 0; j < reader.dict_size; ++j) {
      if (rows_of[j] == 0) continue;
      const double deviation = (reader.dict[j] - pivot) - shifted_mean;
      squares += static_cast<double>(rows_of[j]) * deviation * deviation;
    }
    stats.variance = squares / static_cast<double>(count);
  }
  *out = stats;
  return KELVA_OK;
}

kelva_status_t rle_query_count_where(const uint8_t* payload, size_t length, kelva_cmp_t op,
                                     uint64_t* count, double threshold) {
  if (count == nullptr) return KELVA_ERR_PARAM;
  RunReader reader;
  KELVA_TRY(open_runs_bounded(payload, length, &reader));
  uint64_t total = 0;
  KELVA_TRY(reader.for_each([&](uint32_t index, uint32_t run_length) {
    if (kelva::cmp_holds(reader.dict[index], op, threshold)) total += run_length;
  }));
  *count = total;
  return KELVA_OK;
}

kelva_status_t rle_row_reader_open(const uint8_t* payload, size_t length, uint32_t num_rows,
                                   rle_row_reader* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (length == 0) return KELVA_ERR_PARAM;
  const uint64_t dict_size = payload[0];
  if (dict_size == 0 || dict_size > RLE_MAX_DICT) return KELVA_ERR_FORMAT;
  const uint64_t runs_at = 1 + 8 * dict_size + 4;
  if (length < runs_at) return KELVA_ERR_FORMAT;
  const uint32_t run_count = kelva::load_u32_le(payload + runs_at - 4);
  if (run_count > RLE_MAX_RUNS) return KELVA_ERR_FORMAT;
  const uint8_t* p = payload + runs_at;
  const uint8_t* const end = payload + length;
  uint64_t rows = 0;
  for (uint32_t r = 0; r < run_count; ++r) {
    uint64_t index = 0;
    uint64_t run_length = 0;
    p = run_varint(p, end, &index);
    if (p == nullptr || index >= dict_size) return KELVA_ERR_FORMAT;
    p = run_varint(p, end, &run_length);
    if (p == nullptr) return KELVA_ERR_FORMAT;
    rows += run_length;
  }
  if (rows < num_rows) return KELVA_ERR_FORMAT;
  out->payload = payload;
  out->payload_len = length;
  out->runs = payload + runs_at;
  out->run_count = run_count;
  out->run_next = out->runs;
  out->runs_left = run_count;
  out->run_first = 0;
  out->run_end = 0;
  out->run_value_at = payload + 1;
  return KELVA_OK;
}

double rle_row_value(rle_row_reader* reader, uint32_t row) {
  if (row < reader->run_first) {
    reader->run_next = reader->runs;
    reader->runs_left = reader->run_count;
    reader->run_first = 0;
    reader->run_end = 0;
  }
  const uint8_t* const end = reader->payload + reader->payload_len;
  while (row >= reader->run_end) {
    uint64_t index = 0;
    uint64_t length = 0;
    const uint8_t* p = reader->runs_left > 0 ? run_varint(reader->run_next, end, &index) : nullptr;
    if (p != nullptr) p = run_varint(p, end, &length);
    // Unreachable once the runs were checked on open.
    assert(p != nullptr && index < reader->payload[0]);
    if (p == nullptr || index >= reader->payload[0])
      return std::numeric_limits<double>::quiet_NaN();
    reader->run_next = p;
    --reader->runs_left;
    reader->run_first = reader->run_end;
    reader->run_end += length;
    reader->run_value_at = reader->payload + 1 + 8 * index;
  }
  return kelva::load_f64_le(reader->run_value_at);
}

void rle_read_rows(rle_row_reader* reader, uint32_t first, uint32_t count, double* out) {
  uint64_t row = first;
  const uint64_t last = uint64_t{first} + count;  // exclusive
  while (row < last) {
    // Positions the reader on the run holding row; that run's value fills its rows.
    const double value = rle_row_value(reader, static_cast<uint32_t>(row));
    const uint64_t end = reader->run_end < last ? reader->run_end : last;
    if (end <= row) {  // runs that cannot be walked (checked on open: never)
      out[row - first] = value;
      ++row;
      continue;
    }
    for (uint64_t r = row; r < end; ++r) out[r - first] = value;
    row = end;
  }
}

}  // extern "C"
