// The codec dispatch; every codec's payload layout is in its own header.
#include "core/codecs/codec.h"

#include <cassert>
#include <limits>

#include "core/codecs/dod.h"
#include "core/common.h"
#include "core/format/layout.h"

namespace {

// codec_value_bound answers this when the codec gives no bound of its own; it compares greater
// than every finite tolerance.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The payload headers and records are the fields their grammars list, packed.
static_assert(RAW_STATS_HDR_SIZE == sizeof(double) * 4 + sizeof(uint64_t) * 2,
              "statistics header: sum, min, max, sum_sq, count, nonzero count");
static_assert(QUANT_HDR_SIZE == RAW_STATS_HDR_SIZE + sizeof(double) * 2, "base, top");
// The sum is 48 + 2 + 8 = 58 bytes: p at offset 48, w at 49 and s0 at 50, so s0 is unaligned and
// has to be loaded bytewise, as decimal.cpp does with load_i64_le.
static_assert(DECIMAL_HDR_SIZE == RAW_STATS_HDR_SIZE + 2 + sizeof(int64_t), "p, w, s0");
// 18 bytes for a linear record and 34 for a cubic one; codec_decode divides the payload length by
// these to get the record count, so a wrong size would shift every record after the first.
static_assert(PLA_LINEAR_RECORD_SIZE == sizeof(double) * 2 + sizeof(uint16_t), "linear record");
static_assert(PLA_CUBIC_RECORD_SIZE == sizeof(double) * 4 + sizeof(uint16_t), "cubic record");
// The seek limits exist both as macros and as kelva constants; changing one alone stops the build
// here.
static_assert(DOD_SEEK_ENTRY_SIZE == kelva::kSeekEntrySize &&
              DOD_MAX_SEEK_ENTRIES == kelva::kMaxSeekEntries);

// Expects an identifier already masked to its low byte and known to be one of the two quantised
// codecs: anything but KELVA_CODEC_QUANT8 gives 16.
uint8_t quant_bits(uint32_t codec) { return codec == KELVA_CODEC_QUANT8 ? 8 : 16; }

}  // namespace

extern "C" {

bool codec_is_segment(uint32_t codec) {
  codec &= 0xFFu;
  return codec == KELVA_CODEC_PLA_LINEAR || codec == KELVA_CODEC_PLA_CHEB3;
}

// False for the run-length and segment codecs and also for unknown identifiers, so a false answer
// does not show that the codec is valid.
bool codec_has_stats_header(uint32_t codec) {
  codec &= 0xFFu;
  return codec == KELVA_CODEC_RAW_STATS || codec == KELVA_CODEC_DECIMAL ||
         codec == KELVA_CODEC_QUANT8 || codec == KELVA_CODEC_QUANT16 || codec == KELVA_CODEC_GRID;
}

kelva_status_t codec_decode(uint32_t codec, const uint8_t* payload, uint64_t payload_len,
                            const uint8_t* aux, uint64_t aux_len, uint32_t num_rows, double* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  // Zero rows are refused here because the codecs may accept them: decimal_decode returns KELVA_OK
  // for n == 0 and leaves out unwritten.
  if (num_rows == 0 || num_rows > kelva::kBlockRows) return KELVA_ERR_FORMAT;
  const size_t length = static_cast<size_t>(payload_len);
  switch (codec & 0xFFu) {
    case KELVA_CODEC_PLA_LINEAR:
      // pla_decode takes a number of records, not bytes: a linear payload of 54 bytes is 54 / 18 =
      // 3 records. The argument after it selects linear (0) or cubic (1) records.
      return pla_decode(payload, length / PLA_LINEAR_RECORD_SIZE, 0, aux,
                        static_cast<size_t>(aux_len), num_rows, out);
    case KELVA_CODEC_PLA_CHEB3:
      return pla_decode(payload, length / PLA_CUBIC_RECORD_SIZE, 1, aux,
                        static_cast<size_t>(aux_len), num_rows, out);
    case KELVA_CODEC_RAW_STATS:
      return raw_stats_decode(payload, length, out, num_rows);
    case KELVA_CODEC_RLE: {
      // rle_decode leaves rows its runs do not reach unwritten: the runs must cover the block.
      rle_row_reader runs;
      // The reader is opened for its checks alone and then dropped; a failure returns before out
      // is written.
      KELVA_TRY(rle_row_reader_open(payload, length, num_rows, &runs));
      return rle_decode(payload, length, out, num_rows);
    }
    case KELVA_CODEC_DECIMAL:
      return decimal_decode(payload, length, out, num_rows);
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      return quant_decode(payload, length, quant_bits(codec & 0xFFu), out, num_rows);
    case KELVA_CODEC_GRID:
      return grid_decode(payload, length, out, num_rows);
    default:
      return KELVA_ERR_FORMAT;
  }
}

kelva_status_t codec_row_reader_open(uint32_t codec, const uint8_t* payload, uint64_t payload_len,
                                     uint32_t num_rows, codec_row_reader* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (num_rows == 0 || num_rows > kelva::kBlockRows) return KELVA_ERR_FORMAT;
  // Built in a local and copied to *out as the last step, so a failed open leaves *out as it was.
  codec_row_reader r{};
  // Stored masked, so the functions that take a reader compare it directly, without masking again.
  r.codec = codec & 0xFFu;
  r.num_rows = num_rows;
  const size_t length = static_cast<size_t>(payload_len);
  switch (r.codec) {
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3:
      // No residual stream goes in, so the reader gives fitted values until pla_row_reader_restore
      // adds the residuals, as codec_test.cpp does.
      KELVA_TRY(pla_row_reader_open(payload, payload_len, r.codec == KELVA_CODEC_PLA_CHEB3,
                                    num_rows, &r.segments));
      break;
    case KELVA_CODEC_RAW_STATS:
      KELVA_TRY(raw_stats_row_reader_open(payload, length, num_rows, &r.raw));
      break;
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      KELVA_TRY(quant_row_reader_open(payload, length, quant_bits(r.codec), num_rows, &r.quant));
      break;
    case KELVA_CODEC_DECIMAL:
      KELVA_TRY(decimal_row_reader_open(payload, length, num_rows, &r.decimal));
      break;
    case KELVA_CODEC_RLE:
      KELVA_TRY(rle_row_reader_open(payload, length, num_rows, &r.rle));
      break;
    case KELVA_CODEC_GRID:
      KELVA_TRY(grid_row_reader_open(payload, length, num_rows, &r.grid));
      break;
    default:
      return KELVA_ERR_FORMAT;
  }
  *out = r;
  return KELVA_OK;
}

// The reader is not const because reads move it: a decimal reader remembers the last row reached
// and adds differences from there. Ascending rows are cheap, while row 99 after row 100 starts
// again from row 0 and adds 99 differences. Threads must therefore not share a reader without
// locking. NaN for a row out of range looks the same as a stored NaN.
double codec_row_value(codec_row_reader* reader, uint32_t row) {
  if (reader == nullptr || row >= reader->num_rows) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  switch (reader->codec) {
    case KELVA_CODEC_RAW_STATS:
      return raw_stats_row_value(&reader->raw, row);
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      return quant_row_value(&reader->quant, row);
    case KELVA_CODEC_DECIMAL:
      return decimal_row_value(&reader->decimal, row);
    case KELVA_CODEC_RLE:
      return rle_row_value(&reader->rle, row);
    case KELVA_CODEC_GRID: {
      // Frames decode on their own: a row costs the decoding of its own frame up to it.
      double v = std::numeric_limits<double>::quiet_NaN();
      grid_read_rows(&reader->grid, row, 1, &v);
      return v;
    }
    default:
      // codec_row_reader_open refuses unknown codecs, so an opened reader that gets here holds
      // segments. With NDEBUG the check is gone, and an unopened reader would be read through the
      // wrong union member.
      assert(codec_is_segment(reader->codec));
      return pla_row_value(&reader->segments, row);
  }
}

kelva_status_t codec_read_rows(codec_row_reader* reader, uint32_t first, uint32_t last,
                               double* out) {
  if (reader == nullptr || out == nullptr || first > last || last >= reader->num_rows) {
    return KELVA_ERR_PARAM;
  }
  // Cannot wrap, since first > last was refused above, and is at most num_rows: rows 36 to 38 give
  // 3.
  const uint32_t count = last - first + 1;
  switch (reader->codec) {
    case KELVA_CODEC_RAW_STATS:
      raw_stats_read_rows(&reader->raw, first, count, out);
      return KELVA_OK;
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      quant_read_rows(&reader->quant, first, count, out);
      return KELVA_OK;
    case KELVA_CODEC_DECIMAL:
      // The decimal reader takes the last row where the other codecs take a count; for rows 1000
      // to 2999 that is 2999, not 2000.
      decimal_read_rows(&reader->decimal, first, last, out);
      return KELVA_OK;
    case KELVA_CODEC_GRID:
      grid_read_rows(&reader->grid, first, count, out);
      return KELVA_OK;
    case KELVA_CODEC_RLE:
      rle_read_rows(&reader->rle, first, count, out);
      return KELVA_OK;
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3:
      pla_read_rows(&reader->segments, first, count, out);
      return KELVA_OK;
    default:
      for (uint32_t i = 0; i < count; ++i) out[i] = codec_row_value(reader, first + i);
      return KELVA_OK;
  }
}

// The payload is read for the quantised and grid codecs alone; for the rest the identifier decides
// the answer.
double codec_value_bound(uint32_t codec, const uint8_t* payload, uint64_t payload_len) {
  const size_t length = static_cast<size_t>(payload_len);
  switch (codec & 0xFFu) {
    case KELVA_CODEC_RAW_STATS:
    case KELVA_CODEC_RLE:
    case KELVA_CODEC_DECIMAL:  // decimal blocks are kept only when they decode bit for bit
      return 0.0;
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      return quant_value_bound(payload, length, quant_bits(codec & 0xFFu));
    case KELVA_CODEC_GRID:
      return grid_error_bound(payload, length);
    default:
      return kInf;
  }
}

// The range is checked by assert alone, unlike in codec_read_rows, so in NDEBUG builds the caller
// must guarantee it.
bool codec_summarise_rows(codec_row_reader* reader, uint32_t first, uint32_t last,
                          row_summary* out) {
  assert(first <= last && last < reader->num_rows);
  switch (reader->codec) {
    case KELVA_CODEC_RAW_STATS:
      raw_stats_summarise_rows(&reader->raw, first, last - first + 1, out);
      return true;
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      quant_summarise_rows(&reader->quant, first, last - first + 1, out);
      return true;
    case KELVA_CODEC_DECIMAL:
      // Adds the scaled integers exactly and divides once, so the sum can differ in its last bits
      // from adding decoded rows: 0.1 and 0.2, kept as 1 and 2 with divisor 10, give 3 / 10 = 0.3,
      // where adding the doubles gives 0.30000000000000004.
      decimal_summarise_rows(&reader->decimal, first, last, out);
      return true;
    case KELVA_CODEC_GRID:
      grid_summarise_rows(&reader->grid, first, last - first + 1, out);
      return true;
    default:
      // *out is left untouched here, so the caller must test the result before using it.
      return false;
  }
}

}  // extern "C"
