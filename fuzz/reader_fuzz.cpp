// Opens arbitrary bytes as a data file through the public header, once mapped and once with
// positional reads, and runs every public query over windows chosen from the input. Nothing
// may crash or read out of bounds, every status must be one the header defines, counts must
// stay within what the file holds, and the two paths must give identical answers: they serve
// the same bytes and check the same checksums.
//
// Input: 16 bytes of query choices (missing bytes read as zero), then the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/c_api_reader.h"
#include "core/bytes.h"
#include "fuzz_common.h"
#include "fuzz_input.h"
#include "kelva.h"

namespace {

constexpr size_t kChoiceBytes = 16;

// One scratch file per process, rewritten for every input.
const kelva_fuzz::ScratchFile scratch("reader_fuzz");

bool known_status(kelva_status_t s) { return s <= KELVA_OK && s >= KELVA_ERR_FULL; }

// Everything one path answered, compared bit for bit between the paths.
struct Transcript {
  std::vector<uint64_t> words;
  void status(kelva_status_t s) {
    FUZZ_ASSERT(known_status(s));
    words.push_back(static_cast<uint64_t>(static_cast<int64_t>(s)));
  }
  void number(double v) { words.push_back(kelva::f64_bits(v)); }
  void integer(uint64_t v) { words.push_back(v); }
  void result(kelva_status_t s, const kelva_result_t& r, uint64_t total_rows) {
    status(s);
    if (s != KELVA_OK) return;
    FUZZ_ASSERT(r.rows_scanned <= total_rows);
    number(r.value);
    number(r.error_bound);
    integer(r.rows_scanned);
    number(r.pct_data_read);
    number(r.pct_algebraic);
  }
};

// The queries' parameters, taken from the choice bytes and the file's time range.
struct Choices {
  int64_t t_start;
  int64_t t_end;
  int64_t point;
  uint32_t col;
  double threshold;
  kelva_cmp_t op;
  uint32_t num_points;
  uint32_t max_rows;
  bool names_given;
};

// A position in [lo, hi] picked by one byte (0 and 255 reach the ends), or the unbounded
// mark 0 for a few values.
int64_t pick_time(uint8_t byte, int64_t lo, int64_t hi) {
  if (byte < 16) return 0;
  const double span = static_cast<double>(hi) - static_cast<double>(lo);
  const double at = static_cast<double>(lo) + span * (byte - 16) / 239.0;
  if (!(at > -9.2e18 && at < 9.2e18)) return lo;
  return static_cast<int64_t>(at);
}

Choices choose(const uint8_t* choice, const kelva_reader_info_t& info) {
  Choices c;
  c.t_start = pick_time(choice[0], info.ts_min, info.ts_max);
  c.t_end = pick_time(choice[1], info.ts_min, info.ts_max);
  c.point = choice[2] & 1 ? pick_time(choice[3], info.ts_min, info.ts_max) : c.t_start;
  c.col = info.num_cols == 0 ? 0 : choice[4] % info.num_cols;
  c.threshold = static_cast<double>(static_cast<int16_t>(kelva::load_u16_le(choice + 5))) / 64.0;
  c.op = static_cast<kelva_cmp_t>(choice[7] % 5);
  c.num_points = 1 + choice[8] % 64;
  c.max_rows = 1 + kelva::load_u16_le(choice + 9) % 512;
  c.names_given = choice[11] & 1;
  return c;
}

// Runs every query on one reader; the reader_info that sized the buffers comes first.
Transcript run_queries(kelva_reader_t* reader, const uint8_t* choice) {
  Transcript t;
  kelva_reader_info_t info;
  const kelva_status_t info_status = kelva_reader_info(reader, &info);
  t.status(info_status);
  if (info_status != KELVA_OK) return t;
  FUZZ_ASSERT(info.num_cols >= 1 && info.num_cols <= KELVA_MAX_COLUMNS);
  FUZZ_ASSERT(info.num_blocks <= KELVA_MAX_BLOCKS);
  FUZZ_ASSERT(info.total_rows <= uint64_t{KELVA_MAX_BLOCKS} * KELVA_BLOCK_ROWS);
  t.integer(info.num_cols);
  t.integer(info.num_blocks);
  t.integer(info.total_rows);
  for (uint32_t c = 0; c < info.num_cols; ++c) t.integer(info.col_codec[c]);

  const Choices q = choose(choice, info);
  const char* column = info.col_names[q.col];
  const uint64_t total = info.total_rows;
  kelva_result_t r;
  std::memset(&r, 0, sizeof r);
  t.result(kelva_query_mean(reader, column, q.t_start, q.t_end, &r), r, total);
  t.result(kelva_query_sum(reader, column, q.t_start, q.t_end, &r), r, total);
  t.result(kelva_query_min(reader, column, q.t_start, q.t_end, &r), r, total);
  t.result(kelva_query_max(reader, column, q.t_start, q.t_end, &r), r, total);
  t.result(kelva_query_variance(reader, column, q.t_start, q.t_end, &r), r, total);
  t.result(kelva_query_mean_where(reader, column, q.t_start, q.t_end, q.threshold, q.op, &r), r,
           total);
  uint64_t count = 0;
  const kelva_status_t counted = kelva_query_count(reader, q.t_start, q.t_end, &count);
  t.status(counted);
  if (counted == KELVA_OK) {
    FUZZ_ASSERT(count <= total);
    t.integer(count);
  }

  std::vector<double> points(q.num_points);
  std::vector<int64_t> point_ts(q.num_points);
  const kelva_status_t sampled = kelva_query_downsample(
      reader, column, q.t_start, q.t_end, q.num_points, points.data(), point_ts.data());
  t.status(sampled);
  if (sampled == KELVA_OK) {
    for (uint32_t i = 0; i < q.num_points; ++i) {
      t.number(points[i]);
      t.integer(static_cast<uint64_t>(point_ts[i]));
    }
  }

  // Buckets over the same window, as many as points, and the extreme-keeping downsampler.
  std::vector<kelva_bucket_t> buckets(q.num_points);
  const kelva_status_t bucketed =
      kelva_query_buckets(reader, column, q.t_start, q.t_end, q.num_points, buckets.data());
  t.status(bucketed);
  if (bucketed == KELVA_OK) {
    uint64_t rows = 0;
    for (const kelva_bucket_t& b : buckets) {
      rows += b.count;
      t.integer(static_cast<uint64_t>(b.t_start));
      t.integer(static_cast<uint64_t>(b.t_end));
      t.integer(b.count);
      t.number(b.mean);
      t.number(b.mean_bound);
      t.number(b.min);
      t.number(b.max);
    }
    FUZZ_ASSERT(rows <= total);
  }
  std::vector<double> m4_values(4 * static_cast<size_t>(q.num_points));
  std::vector<int64_t> m4_ts(4 * static_cast<size_t>(q.num_points));
  uint32_t m4_points = 0;
  const kelva_status_t kept = kelva_query_downsample_m4(
      reader, column, q.t_start, q.t_end, q.num_points, m4_values.data(), m4_ts.data(), &m4_points);
  t.status(kept);
  if (kept == KELVA_OK) {
    FUZZ_ASSERT(m4_points <= 4 * q.num_points);
    for (uint32_t i = 0; i < m4_points; ++i) {
      t.number(m4_values[i]);
      t.integer(static_cast<uint64_t>(m4_ts[i]));
    }
  }

  // Either the one chosen column twice by name, or every column; buffers sized from info.
  const char* names[2] = {column, column};
  const char* const* list = q.names_given ? names : nullptr;
  const uint32_t width = q.names_given ? 2 : info.num_cols;
  const uint32_t num_names = q.names_given ? 2 : 0;
  std::vector<double> values(width);
  std::vector<double> bounds(width);
  uint32_t covered = 0;
  const kelva_status_t found = kelva_query_value_at(reader, list, num_names, q.point, values.data(),
                                                    bounds.data(), &covered);
  t.status(found);
  if (found == KELVA_OK) {
    FUZZ_ASSERT(covered == width);
    for (uint32_t j = 0; j < width; ++j) {
      t.number(values[j]);
      t.number(bounds[j]);
    }
  }

  // Cells a column missing from a block leaves alone keep this fill on both paths.
  std::vector<double> cells(static_cast<size_t>(q.max_rows) * width, -1.5);
  std::vector<int64_t> cell_ts(q.max_rows, -1);
  uint32_t rows = 0;
  const kelva_status_t scanned =
      kelva_query_scan(reader, list, num_names, q.t_start, q.t_end, cells.data(), cell_ts.data(),
                       q.max_rows, &rows, &covered);
  t.status(scanned);
  FUZZ_ASSERT(rows <= q.max_rows);
  t.integer(rows);
  if (scanned == KELVA_OK) {
    for (size_t i = 0; i < static_cast<size_t>(rows) * width; ++i) t.number(cells[i]);
    for (uint32_t i = 0; i < rows; ++i) t.integer(static_cast<uint64_t>(cell_ts[i]));
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t choice[kChoiceBytes] = {};
  const size_t taken = size < kChoiceBytes ? size : kChoiceBytes;
  if (taken > 0) std::memcpy(choice, data, taken);
  const uint8_t* file = data == nullptr ? choice : data + taken;
  scratch.write(file, size - taken);

  kelva_reader_t* mapped = kelva_reader_open(scratch.path());
  kelva_reader_t* buffered = kelva_reader_open_buffered(scratch.path());
  // The mapping of an empty file fails, and then kelva_reader_open reads it as the
  // buffered path does: both refuse or accept the same files.
  FUZZ_ASSERT((mapped == nullptr) == (buffered == nullptr));
  if (mapped == nullptr) return 0;
  // The second run on the mapped reader sees every checksum already known.
  const Transcript first = run_queries(mapped, choice);
  const Transcript again = run_queries(mapped, choice);
  const Transcript other = run_queries(buffered, choice);
  FUZZ_ASSERT(first.words == again.words);
  FUZZ_ASSERT(first.words == other.words);
  FUZZ_ASSERT(kelva_reader_close(mapped) == KELVA_OK);
  FUZZ_ASSERT(kelva_reader_close(buffered) == KELVA_OK);
  return 0;
}
