// Raw-with-statistics payloads; the grammar is in raw_stats.h.
#include "core/codecs/raw_stats.h"

#include <bit>
#include <cstring>

#include "core/bytes.h"

extern "C" {

// Writes six 8-byte fields in little-endian order. The offsets are the stored format and must stay
// in step with raw_stats_load_hdr. The caller guarantees 48 writable bytes, as nothing is checked
// here.
void raw_stats_store_hdr(uint8_t* p, const raw_stats_hdr* hdr) {
  kelva::store_f64_le(p, hdr->sum);
  kelva::store_f64_le(p + 8, hdr->min);
  kelva::store_f64_le(p + 16, hdr->max);
  kelva::store_f64_le(p + 24, hdr->sum_sq);
  kelva::store_u64_le(p + 32, hdr->count);
  kelva::store_u64_le(p + 40, hdr->nonzero_count);
}

// Does no length or null check and does not judge the values; raw_stats_parse_hdr is the checked
// way in.
void raw_stats_load_hdr(const uint8_t* p, raw_stats_hdr* out) {
  out->sum = kelva::load_f64_le(p);
  out->min = kelva::load_f64_le(p + 8);
  out->max = kelva::load_f64_le(p + 16);
  out->sum_sq = kelva::load_f64_le(p + 24);
  out->count = kelva::load_u64_le(p + 32);
  out->nonzero_count = kelva::load_u64_le(p + 40);
}

// There is no capacity argument, so the caller must have made sure of 48 bytes at out, as
// raw_stats_encode does before calling.
void raw_stats_write_hdr(const double* values, uint64_t n, uint8_t* out) {
  raw_stats_hdr hdr;
  kelva_stats_reduce(values, n, &hdr.sum, &hdr.min, &hdr.max, &hdr.sum_sq, &hdr.nonzero_count);
  hdr.count = n;
  raw_stats_store_hdr(out, &hdr);
}

uint64_t raw_stats_payload_size(uint64_t n) {
  // Saturates instead of wrapping. The largest n that passes is 2^61 - 7, giving 2^64 - 8; one
  // more would make 48 + 8n wrap to 0 and let a tiny buffer pass a size check.
  if (n > (UINT64_MAX - RAW_STATS_HDR_SIZE) / sizeof(double)) return UINT64_MAX;
  return RAW_STATS_HDR_SIZE + sizeof(double) * n;
}

size_t raw_stats_encode(const double* values, uint32_t n, uint8_t* out, size_t capacity) {
  if (n == 0 || values == nullptr || out == nullptr) return 0;
  const uint64_t size = raw_stats_payload_size(n);
  // Must stay ahead of the header write, so that a refusal leaves out untouched.
  if (capacity < size) return 0;
  raw_stats_write_hdr(values, n, out);
  // Bits are copied, never converted, so NaN payloads and signed zeros survive.
  uint8_t* dst = out + RAW_STATS_HDR_SIZE;
  // On a little-endian host the doubles in memory already have the stored byte order, so one block
  // copy does; other hosts store value by value.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, values, sizeof(double) * n);
  } else {
    for (uint32_t i = 0; i < n; ++i) kelva::store_f64_le(dst + sizeof(double) * i, values[i]);
  }
  return static_cast<size_t>(size);
}

kelva_status_t raw_stats_decode(const uint8_t* payload, size_t length, double* out, uint32_t n) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  // A longer payload is accepted and its extra bytes are ignored. The header is needed even when n
  // is 0, so 47 bytes fail and 48 pass.
  if (length < raw_stats_payload_size(n)) return KELVA_ERR_FORMAT;
  const uint8_t* src = payload + RAW_STATS_HDR_SIZE;
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out, src, sizeof(double) * n);
  } else {
    for (uint32_t i = 0; i < n; ++i) out[i] = kelva::load_f64_le(src + sizeof(double) * i);
  }
  return KELVA_OK;
}

kelva_status_t raw_stats_parse_hdr(const uint8_t* payload, size_t length, raw_stats_hdr* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  // The 48 header bytes are enough, so statistics can be read without the values being present.
  if (length < RAW_STATS_HDR_SIZE) return KELVA_ERR_FORMAT;
  raw_stats_load_hdr(payload, out);
  return KELVA_OK;
}

kelva_status_t raw_stats_row_reader_open(const uint8_t* payload, size_t length, uint32_t num_rows,
                                         raw_stats_row_reader* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (length < raw_stats_payload_size(num_rows)) return KELVA_ERR_FORMAT;
  // The reader borrows the payload, which must outlive it. The row count is not kept, so later
  // calls cannot check their rows.
  out->values = payload + RAW_STATS_HDR_SIZE;
  return KELVA_OK;
}

double raw_stats_row_value(const raw_stats_row_reader* reader, uint32_t row) {
  return kelva::load_f64_le(reader->values + sizeof(double) * uint64_t{row});
}

void raw_stats_read_rows(const raw_stats_row_reader* reader, uint32_t first, uint32_t count,
                         double* out) {
  // The caller keeps first + count within the num_rows given at open.
  const uint8_t* const src = reader->values + sizeof(double) * uint64_t{first};
  for (uint32_t i = 0; i < count; ++i) out[i] = kelva::load_f64_le(src + sizeof(double) * i);
}

void raw_stats_summarise_rows(const raw_stats_row_reader* reader, uint32_t first, uint32_t count,
                              row_summary* out) {
  const uint8_t* const src = reader->values + sizeof(double) * uint64_t{first};
  // Loads values from the payload as they are asked for, with no temporary array. The stored
  // header cannot serve here because it describes the whole column, not a range of rows.
  kelva::summarise(
      count, [&](uint32_t i) { return kelva::load_f64_le(src + sizeof(double) * uint64_t{i}); },
      out);
}

}  // extern "C"
