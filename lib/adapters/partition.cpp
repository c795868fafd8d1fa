/*
 * Spreads rows over one data file per time period and answers mean, minimum, maximum and count
 * across the finished files and the one being written. A push turns its timestamp into a period
 * key; a new period makes finalize_active close the active store, read its file back, list it in
 * the manifest and save that, after which start_active opens the next file. Queries map the listed
 * files that overlap the window one at a time, then ask the active store, and fold the partial
 * answers together. The handle holds all state shared between calls, and the public wrappers add
 * context to failures.
 */
#include "adapters/partition.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adapters/file_io.h"
#include "adapters/last_error.h"
#include "adapters/mmap_provider.h"
#include "core/common.h"
#include "core/format/reader.h"
#include "core/query/engine.h"
#include "core/query/query_mean.h"
#include "core/query/query_minmax.h"

// Open hands the public column array to manifest_init through a reinterpret_cast, so both structs
// must keep the same size and offsets; changing one alone stops the build here.
static_assert(sizeof(kelva_column_desc_t) == sizeof(column_descriptor), "column layout");
static_assert(offsetof(kelva_column_desc_t, type) == offsetof(column_descriptor, type), "type");
static_assert(offsetof(kelva_column_desc_t, epsilon) == offsetof(column_descriptor, epsilon),
              "epsilon");
static_assert(offsetof(kelva_partition_config_t, granularity) == offsetof(manifest, granularity),
              "the configuration begins like the manifest");
static_assert(offsetof(kelva_partition_config_t, columns) == offsetof(manifest, columns),
              "columns");
static_assert(offsetof(kelva_partition_config_t, num_cols) == offsetof(manifest, num_cols),
              "num_cols");
static_assert(offsetof(kelva_partition_config_t, epsilon) == offsetof(manifest, epsilon),
              "epsilon");

namespace {

// With the shortest period, one hour, the smallest possible key is about -2.56 million, far away
// from this marker.
constexpr int64_t kNoKey = INT64_MIN;
constexpr const char* kManifestName = "kelva.manifest";
constexpr const char* kManifestTempName = "kelva.manifest.tmp";
// Limits how many taken names partition_new_path steps over (1,048,576) before it gives up, so
// that a crowded directory cannot keep it looping.
constexpr uint32_t kNameAttempts = 1u << 20;

// The result of fclose is dropped, which loses nothing because the holder is used for a file
// opened for reading only.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

struct FreeReader {
  void operator()(fmt_reader* r) const { kelva::mem_free(r); }
};
using ReaderHolder = std::unique_ptr<fmt_reader, FreeReader>;

// The memory comes from mem_calloc, so it must go back through FreeReader and not through delete.
// The holder is null when the allocation fails, and the caller has to test it.
ReaderHolder new_reader() {
  return ReaderHolder(static_cast<fmt_reader*>(kelva::mem_calloc(1, sizeof(fmt_reader))));
}

// The length test comes first, as otherwise s + n - k could point before the start of a short
// string.
bool ends_with(const char* s, size_t n, const char* suffix) {
  const size_t k = std::strlen(suffix);
  return n >= k && std::memcmp(s + n - k, suffix, k) == 0;
}

// The sequence number of a partition file name "part_<tag>_<number>_<seq>.kelva".
bool parse_part_seq(const char* name, uint32_t* seq) {
  // The name is read from its end, because the middle number may be negative and only the last
  // number matters. For "part_d_-3_17.kelva" n is 18 and stem is 12; digits moves back to 10,
  // where the character before it is the underscore, and the result is 17.
  const size_t n = std::strlen(name);
  if (std::strncmp(name, "part_", 5) != 0 || !ends_with(name, n, ".kelva")) return false;
  const size_t stem = n - 6;
  size_t digits = stem;
  while (digits > 5 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  // Refuses a missing number, one without an underscore before it and one of more than ten digits.
  // Ten digits always fit in 64 bits, so the comparison with UINT32_MAX below sees the true value.
  if (digits == stem || name[digits - 1] != '_' || stem - digits > 10) return false;
  uint64_t v = 0;
  for (size_t i = digits; i < stem; ++i) v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  if (v > UINT32_MAX) return false;
  *seq = static_cast<uint32_t>(v);
  return true;
}

// Files open removes once a manifest was read: partition files and the temporaries that
// the file writers make beside them ("<name>.kelva.tmp" and a suffix).
bool is_partition_file(const char* name) {
  if (std::strncmp(name, "part_", 5) != 0) return false;
  const size_t n = std::strlen(name);
  return ends_with(name, n, ".kelva") || std::strstr(name, ".kelva.tmp") != nullptr;
}

// next_seq past every sequence number in use; orphans removed when asked.
kelva_status_t scan_directory(kelva_partition* h, bool remove_orphans) {
  // Kept in 64 bits, so that a file numbered UINT32_MAX gives 4294967296 here instead of wrapping
  // to 0 in the middle of the scan.
  uint64_t next = 0;
  for (uint32_t i = 0; i < h->man.num_parts; ++i) {
    uint32_t seq = 0;
    // A listed name counts even if its file has gone from the directory, so a new file does not
    // take a name the manifest still holds.
    if (parse_part_seq(h->man.parts[i].name, &seq)) next = std::max<uint64_t>(next, seq + 1ull);
  }
  // Listed names, sorted, so each directory entry is looked up in log time.
  kelva::HeapArray<uint32_t> order = kelva::make_heap_array<uint32_t>(h->man.num_parts);
  if (!order) return KELVA_ERR_MEMORY;
  for (uint32_t i = 0; i < h->man.num_parts; ++i) order[i] = i;
  const partition_entry* parts = h->man.parts;
  auto by_name = [parts](uint32_t a, uint32_t b) {
    return std::strcmp(parts[a].name, parts[b].name) < 0;
  };
  std::sort(order.get(), order.get() + h->man.num_parts, by_name);

  DIR* d = opendir(h->config.dir);
  if (d == nullptr) return KELVA_ERR_IO;
  char path[kelva::kPathSize];
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each turn because remove or another call in the previous turn may have set it.
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    const char* name = e->d_name;
    uint32_t seq = 0;
    if (parse_part_seq(name, &seq)) next = std::max<uint64_t>(next, seq + 1ull);
    if (!remove_orphans) continue;
    bool orphan = std::strcmp(name, kManifestTempName) == 0;
    if (!orphan && is_partition_file(name)) {
      const uint32_t* begin = order.get();
      const uint32_t* end = begin + h->man.num_parts;
      // The search must compare with strcmp just as the sort did, or listed files could be missed
      // and removed as orphans.
      const uint32_t* at = std::lower_bound(begin, end, name, [parts](uint32_t a, const char* key) {
        return std::strcmp(parts[a].name, key) < 0;
      });
      orphan = at == end || std::strcmp(parts[*at].name, name) != 0;
    }
    // Removal is best effort: a file that cannot be deleted stays unlisted, so queries do not read
    // it, and the next open tries again. Its number was already taken into account above.
    if (orphan && partition_entry_path(h, name, path) == KELVA_OK) std::remove(path);
  }
  // Taken before closedir, which may change errno itself.
  const bool failed = errno != 0;
  closedir(d);
  if (failed) return KELVA_ERR_IO;
  // Once the highest number is in use, counting starts again at 0, and the existence check in
  // partition_new_path is what steps over names already taken.
  h->next_seq = next > UINT32_MAX ? 0 : static_cast<uint32_t>(next);
  return KELVA_OK;
}

// Runs before anything is created, so a refused configuration leaves the disk untouched. The codec
// and epsilon of a column are not checked, because open sets both to 0.
kelva_status_t check_config(const kelva_partition_config_t* c) {
  if (c->num_cols == 0 || c->num_cols > KELVA_MAX_COLUMNS) {
    return kelva_fail(KELVA_ERR_PARAM, "%u columns: 1 to 64 are possible", c->num_cols);
  }
  // strnlen stops at the end of the array, so a length equal to the array size means that no
  // terminator was found.
  const size_t dir_len = strnlen(c->dir, sizeof c->dir);
  if (dir_len == 0 || dir_len >= sizeof c->dir) {
    // The longest directory leaves room for every path formed in it (780 bytes).
    return kelva_fail(KELVA_ERR_PARAM, "the directory must be 1 to 511 bytes");
  }
  for (uint32_t i = 0; i < c->num_cols; ++i) {
    if (!manifest_column_name_ok(c->columns[i].name)) {
      return kelva_fail(KELVA_ERR_PARAM,
                        "column %u: a name is 1 to 63 bytes without spaces, colons or control "
                        "characters, not beginning with eps=",
                        i);
    }
    if (c->columns[i].type > KELVA_COL_INT32) {
      return kelva_fail(KELVA_ERR_PARAM, "column %u has no valid type", i);
    }
  }
  return KELVA_OK;
}

// Makes only the last component of the path; its parent must exist already.
kelva_status_t ensure_directory(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0) {
    if (errno != ENOENT) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot examine '%s'", dir);
    // EEXIST is accepted because another process may have made the directory since the first stat.
    // The second stat then fills st, which the directory test below needs in either case.
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot make the directory '%s'", dir);
    }
    if (stat(dir, &st) != 0)
      return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot examine '%s'", dir);
  }
  if (!S_ISDIR(st.st_mode)) return kelva_fail(KELVA_ERR_IO, "'%s' is not a directory", dir);
  return KELVA_OK;
}

// Truncated toward zero; never the smallest i64, which marks "no partition".
int64_t key_of(int64_t ts, int64_t duration) { return ts / duration; }

// The timestamps whose key is `key` (truncation puts 2 * duration - 1 of them at key 0),
// clamped to the i64 range, so that a push compares instead of dividing.
void key_range(int64_t key, int64_t duration, int64_t* lo, int64_t* hi) {
  // The products can leave the i64 range for the outermost keys, hence 128 bits; clamping loses
  // nothing, as a timestamp is an i64 itself. With a duration of 10, key 2 gives 20 to 29, key 0
  // gives -9 to 9, and key -2 gives -29 to -20.
  const __int128 d = duration;
  __int128 first = key > 0 ? key * d : (key - 1) * d + 1;
  __int128 last = key < 0 ? key * d : (key + 1) * d - 1;
  if (first < INT64_MIN) first = INT64_MIN;
  if (last > INT64_MAX) last = INT64_MAX;
  *lo = static_cast<int64_t>(first);
  *hi = static_cast<int64_t>(last);
}

// Expects that no store is active, since it overwrites the handle's pointer. The path is chosen
// first because the store is created with it as its cold file. On failure the handle still has no
// active store, so a later push can try again under another number.
kelva_status_t start_active(kelva_partition* h, int64_t key) {
  KELVA_TRY(partition_new_path(h, key, h->active_path));
  const kelva_partition_config_t& c = h->config;
  const char* names[KELVA_MAX_COLUMNS];
  kelva_coltype_t types[KELVA_MAX_COLUMNS];
  for (uint32_t i = 0; i < c.num_cols; ++i) {
    names[i] = c.columns[i].name;
    types[i] = static_cast<kelva_coltype_t>(c.columns[i].type);
  }
  kelva_store_opts_t opts;
  std::memset(&opts, 0, sizeof opts);
  opts.epsilon_b = c.epsilon;
  opts.warm_max_blocks = c.warm_max_blocks;
  const double mb = c.warm_max_memory_mb;
  // The range is tested before the cast, because converting a double that does not fit in 32 bits
  // is undefined. Zero, negative and NaN limits give 16; a fraction is cut off, so 10.7 becomes
  // 10.
  opts.warm_max_memory_mb =
      mb > 0.0 ? (mb >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(mb)) : 16;
  opts.cold_path = h->active_path;
  h->active = kelva_store_create(names, types, c.num_cols, &opts);
  if (h->active == nullptr) {
    // A null store carries no status, so it is taken from the last recorded error, with
    // KELVA_ERR_MEMORY when that records none.
    const kelva_error_t* e = kelva_last_error();
    const kelva_status_t s = e->status != KELVA_OK ? e->status : KELVA_ERR_MEMORY;
    kelva_fail_append(" (starting the partition file '%s')", h->active_path);
    h->active_path[0] = '\0';
    return s;
  }
  h->active_key = key;
  key_range(key, partition_duration(c.granularity), &h->active_lo, &h->active_hi);
  h->active_rows = 0;
  return KELVA_OK;
}

// Both arguments are evaluated before the call, so a step written as the second argument runs even
// when the first already holds a failure. finalize_active relies on this to go on after a failed
// step while still returning the earliest status.
kelva_status_t first_failure(kelva_status_t a, kelva_status_t b) { return a != KELVA_OK ? a : b; }

// Records a failure of a public operation: a message a lower layer recorded for this status
// gets the context appended, otherwise the status itself is the message.
}  // namespace

// The recorded message is extended only when its status equals s; otherwise it belongs to some
// other failure and is replaced. The handle may be null but must not have been freed, as its
// directory is read here, which is why close builds its own message.
kelva_status_t partition_report(kelva_status_t s, const kelva_partition* h, const char* what) {
  if (s == KELVA_OK) return s;
  const char* dir = h == nullptr ? "" : h->config.dir;
  const kelva_error_t* e = kelva_last_error();
  if (e->status == s && e->message[0] != '\0') {
    kelva_fail_append(" (%s in '%s')", what, dir);
  } else {
    kelva_fail(s, "%s in '%s' failed: %s", what, dir, kelva_status_str(s));
  }
  return s;
}

namespace {

// Clears the active fields before the later steps can fail, so whatever the returned status, the
// handle has no active store afterwards and the next push starts a new file. With no active store
// it does nothing and succeeds, so sync and close may call it at any time.
kelva_status_t finalize_active(kelva_partition* h) {
  if (h->active == nullptr) return KELVA_OK;
  kelva_status_t status = kelva_store_close(h->active);
  h->active = nullptr;
  char path[kelva::kPathSize];
  // The path and the row count are copied because the handle's fields are cleared next; everything
  // after that works on the copies.
  std::memcpy(path, h->active_path, sizeof path);
  const uint64_t rows = h->active_rows;
  h->active_path[0] = '\0';
  h->active_key = kNoKey;
  h->active_rows = 0;

  // Happens when the first push into a new store was refused: the store then stays active without
  // rows until another period, a sync or a close finishes it.
  if (rows == 0) {  // the store took no row: nothing to list
    std::remove(path);
    return status;
  }
  // The data is flushed before the manifest naming it is saved, since the other order could leave
  // a saved manifest listing rows that a power failure lost. A failed flush is reported, but the
  // file is still read back and listed.
  status = first_failure(status, partition_sync_file(path));
  partition_entry* entry =
      static_cast<partition_entry*>(kelva::mem_calloc(1, sizeof(partition_entry)));
  if (entry == nullptr) return first_failure(status, KELVA_ERR_MEMORY);
  std::unique_ptr<partition_entry, kelva::FreeDeleter> holder(entry);
  const kelva_status_t summary = partition_summarise(path, entry);
  // A file that cannot be summarised has no known row count or time range, so it is left unlisted.
  if (summary != KELVA_OK) return first_failure(status, summary);
  // A differing count is reported without stopping: with 1000 rows pushed and 990 read back, the
  // caller gets KELVA_ERR_IO and the entry lists 990.
  if (entry->rows != rows) {
    status = first_failure(
        status,
        kelva_fail(KELVA_ERR_IO, "'%s' holds %" PRIu64 " rows of the %" PRIu64 " pushed into it",
                   path, entry->rows, rows));
  }
  const kelva_status_t listed = manifest_upsert(&h->man, entry);
  if (listed != KELVA_OK) return first_failure(status, listed);
  // Set before the save, which clears it only on success, so a failed save leaves the mark in
  // place for the next attempt.
  h->manifest_dirty = true;
  return first_failure(status, partition_save_manifest(h));
}

// One partition file opened for a query: the mapping, its format reader and an engine.
struct part_query {
  fmt_reader reader;
  mmap_provider provider;
  engine eng;
  // True while provider holds a mapping; every close tests it, so that a mapping is closed exactly
  // once.
  bool open;
};

struct PartQueryCloser {
  // Also covers the early returns of each_overlapping_part, where a file may still be open when
  // the holder goes out of scope.
  void operator()(part_query* q) const {
    if (q->open) mmap_provider_close(&q->provider);
    kelva::mem_free(q);
  }
};
using PartQuery = std::unique_ptr<part_query, PartQueryCloser>;

PartQuery new_part_query() {
  part_query* q = static_cast<part_query*>(kelva::mem_calloc(1, sizeof(part_query)));
  // The zero that calloc leaves is a valid descriptor number, so -1 has to mark "no file".
  if (q != nullptr) q->provider.fd = -1;
  return PartQuery(q);
}

// A file that does not hold the rows its entry lists is damaged, whatever it parses as.
kelva_status_t open_part_query(part_query* q, const kelva_partition* h,
                               const partition_entry& entry) {
  if (q->open) {
    mmap_provider_close(&q->provider);
    q->open = false;
  }
  char path[kelva::kPathSize];
  KELVA_TRY(partition_entry_path(h, entry.name, path));
  KELVA_TRY(mmap_provider_open(&q->provider, &q->reader, path));
  // Set as soon as the mapping exists, so that if the row check or engine_init fails, the closer
  // still releases it.
  q->open = true;
  if (q->provider.desc.total_rows != entry.rows) {
    return kelva_fail(KELVA_ERR_FORMAT, "'%s' holds %" PRIu64 " rows, the manifest lists %" PRIu64,
                      path, q->provider.desc.total_rows, entry.rows);
  }
  return engine_init(&q->eng, &q->provider.desc);
}

void close_part_query(part_query* q) {
  if (q->open) mmap_provider_close(&q->provider);
  q->open = false;
}

// Rows stored in the directory: every listed partition and the active one.
double stored_rows(const kelva_partition* h) {
  // The sum stays in integers, so rounding can occur only in the final conversion, above 2^53
  // rows.
  uint64_t rows = h->active_rows;
  for (uint32_t i = 0; i < h->man.num_parts; ++i) rows += h->man.parts[i].rows;
  return static_cast<double>(rows);
}

// Opens, one at a time, every partition whose span overlaps [t_start, t_end] and hands its query
// engine and stored row count to `ask`; stops at the first failure.
template <typename Ask>
kelva_status_t each_overlapping_part(kelva_partition* h, int64_t t_start, int64_t t_end, Ask ask) {
  const manifest& m = h->man;
  PartQuery q;
  for (uint32_t i = 0; i < m.num_parts; ++i) {
    if (!manifest_entry_overlaps(&m.parts[i], t_start, t_end)) continue;
    // Allocated at the first overlapping partition and reused for the later ones, so a window that
    // touches no finished file costs no allocation.
    if (!q) {
      q = new_part_query();
      if (!q) return KELVA_ERR_MEMORY;
    }
    KELVA_TRY(open_part_query(q.get(), h, m.parts[i]));
    // The status is held back until the file is closed, and only then may it end the loop.
    const kelva_status_t s = ask(&q->eng, q->provider.desc.total_rows);
    close_part_query(q.get());
    KELVA_TRY(s);
  }
  return KELVA_OK;
}

// Runs one column query over every selected partition and the active store, handing each
// answer (with the rows its data set stores) to `take`. NOTFOUND answers are no answers.
template <typename EngineQuery, typename StoreQuery, typename Take>
kelva_status_t each_answer(kelva_partition* h, const char* column, int64_t t_start, int64_t t_end,
                           EngineQuery engine_query, StoreQuery store_query, Take take) {
  // Finished files are asked first and the active store last. If a later one fails, `take` has
  // already seen the earlier answers, so callers must drop what they gathered. If nothing answers,
  // this still returns KELVA_OK, and callers have to notice that `take` was never called.
  KELVA_TRY(
      each_overlapping_part(h, t_start, t_end, [&](engine* eng, uint64_t total) -> kelva_status_t {
        kelva_result_t r{};
        const kelva_status_t s = engine_query(eng, column, t_start, t_end, &r);
        if (s == KELVA_ERR_NOTFOUND) return KELVA_OK;
        if (s == KELVA_OK) take(r, total);
        return s;
      }));
  if (h->active != nullptr) {
    kelva_result_t r{};
    const kelva_status_t s = store_query(h->active, column, t_start, t_end, &r);
    if (s != KELVA_ERR_NOTFOUND) {
      KELVA_TRY(s);
      take(r, h->active_rows);
    }
  }
  return KELVA_OK;
}

// Shares of a combined answer: rows read from the data and rows answered without decoding.
struct shares {
  // Percentages of data sets of different size cannot be averaged, so each is turned back into
  // rows first. If 10% of 1000 stored rows and 50% of 3000 were read, that is 100 + 1500 of 4000
  // rows, or 40% and not 30%.
  double rows_read = 0.0;
  double rows_algebraic = 0.0;
  void add(const kelva_result_t& r, uint64_t stored) {
    rows_read += r.pct_data_read / 100.0 * static_cast<double>(stored);
    rows_algebraic += r.pct_algebraic / 100.0 * static_cast<double>(r.rows_scanned);
  }
  void fill(const kelva_partition* h, kelva_result_t* out) const {
    // The divisor includes partitions outside the window, so files that were not opened lower
    // pct_data_read. The caller must set out->rows_scanned before this call, as it is the divisor
    // for pct_algebraic. The min calls absorb rounding that would pass 100.
    const double stored = stored_rows(h);
    out->pct_data_read = stored > 0.0 ? std::min(100.0, 100.0 * rows_read / stored) : 0.0;
    const double covered = static_cast<double>(out->rows_scanned);
    out->pct_algebraic = covered > 0.0 ? std::min(100.0, 100.0 * rows_algebraic / covered) : 0.0;
  }
};

kelva_status_t query_extreme(kelva_partition* h, const char* column, int64_t t_start, int64_t t_end,
                             kelva_result_t* result, bool want_min) {
  if (h == nullptr || column == nullptr || result == nullptr) return KELVA_ERR_PARAM;
  std::memset(result, 0, sizeof *result);
  bool any = false;
  double best = 0.0;
  double reach = 0.0;  // min(value - bound) for the minimum, max(value + bound) for the maximum
  uint64_t rows = 0;
  shares sh;
  auto take = [&](const kelva_result_t& r, uint64_t stored) {
    const double edge = want_min ? r.value - r.error_bound : r.value + r.error_bound;
    // The first answer sets the start values; starting from the 0.0 above would let zero win over
    // a set of positive minima or negative maxima.
    if (!any) {
      best = r.value;
      reach = edge;
      any = true;
    } else {
      if (want_min ? r.value < best : r.value > best) best = r.value;
      if (want_min ? edge < reach : edge > reach) reach = edge;
    }
    rows += r.rows_scanned;
    sh.add(r, stored);
  };
  const kelva_status_t s =
      want_min
          ? each_answer(h, column, t_start, t_end, engine_query_min, kelva_store_query_min, take)
          : each_answer(h, column, t_start, t_end, engine_query_max, kelva_store_query_max, take);
  if (s != KELVA_OK) {
    std::memset(result, 0, sizeof *result);
    return s;
  }
  if (!any) return KELVA_ERR_NOTFOUND;
  result->value = best;
  // The partition with the best value need not be the one reaching furthest, so the two are
  // tracked apart. For a minimum with answers 10 ± 1 and 10.5 ± 3, best is 10 and reach is min(9,
  // 7.5) = 7.5, which gives a bound of 2.5; the true minimum cannot lie below 7.5.
  result->error_bound = want_min ? best - reach : reach - best;
  result->rows_scanned = rows;
  sh.fill(h, result);
  return KELVA_OK;
}

}  // namespace

extern "C" {

// Any value other than 0 and 2 counts as a day. partition_tag must sort the values the same way,
// or file names would carry the tag of another period length.
int64_t partition_duration(uint32_t granularity) {
  switch (granularity) {
    case 0:
      return 3600000000000ll;
    case 2:
      return 2592000000000000ll;
    default:
      return 86400000000000ll;
  }
}

const char* partition_tag(uint32_t granularity) {
  switch (granularity) {
    case 0:
      return "h";
    case 2:
      return "m";
    default:
      return "d";
  }
}

kelva_status_t partition_entry_path(const kelva_partition* h, const char* name, char* out) {
  const int n = std::snprintf(out, kelva::kPathSize, "%s/%s", h->config.dir, name);
  // snprintf returns the length the full text needs, so a result of kPathSize or more means the
  // path was cut. A cut path is refused because it could name a different file.
  return n > 0 && n < static_cast<int>(kelva::kPathSize) ? KELVA_OK : KELVA_ERR_PARAM;
}

kelva_status_t partition_new_path(kelva_partition* h, int64_t number, char* out) {
  for (uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    // The number is used up even when this attempt fails. Past UINT32_MAX it wraps to 0, which is
    // well defined for an unsigned type.
    const uint32_t seq = h->next_seq++;
    const int n = std::snprintf(out, kelva::kPathSize, "%s/part_%s_%" PRId64 "_%u.kelva",
                                h->config.dir, partition_tag(h->config.granularity), number, seq);
    if (n <= 0 || n >= static_cast<int>(kelva::kPathSize)) return KELVA_ERR_PARAM;
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as taken. Only ENOENT proves
    // a name free; after any other error, such as a denied search, the next number is tried.
    if (lstat(out, &st) != 0 && errno == ENOENT) return KELVA_OK;
  }
  out[0] = '\0';
  return KELVA_ERR_IO;
}

kelva_status_t partition_entry_name(const char* path, partition_entry* entry) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  const size_t n = std::strlen(name);
  // A path that ends in a slash gives an empty name and is refused. The strict limit leaves room
  // for the terminator, which the copy of n + 1 bytes includes.
  if (n == 0 || n >= sizeof entry->name) return KELVA_ERR_PARAM;
  std::memcpy(entry->name, name, n + 1);
  return KELVA_OK;
}

kelva_status_t partition_sync_file(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return KELVA_ERR_IO;
  const bool synced = fsync(fd) == 0;
  // close stands first in the condition, so the descriptor is released even when fsync failed.
  return close(fd) == 0 && synced ? KELVA_OK : KELVA_ERR_IO;
}

kelva_status_t partition_summarise(const char* path, partition_entry* entry) {
  std::memset(entry, 0, sizeof *entry);
  KELVA_TRY(partition_entry_name(path, entry));
  FileHolder f(std::fopen(path, "rb"));
  if (!f) return KELVA_ERR_IO;
  // The reader is given the address of this variable for its read and seek calls, so both it and f
  // must stay alive while the reader is in use.
  file_io_cell cell = f.get();
  ReaderHolder reader = new_reader();
  if (!reader) return KELVA_ERR_MEMORY;
  const uint64_t size = file_io_size(f.get());
  KELVA_TRY(fmt_reader_open(reader.get(), file_io_read, file_io_seek, &cell, size));
  const fmt_reader& r = *reader;
  entry->bytes = size;
  entry->rows = r.total_rows;
  // These two values stand only for a file without blocks; block 0 replaces them below.
  entry->ts_min = r.ts_first;
  entry->ts_max = r.ts_last;
  uint64_t rows = 0;
  for (uint32_t b = 0; b < r.num_blocks; ++b) {
    rows += r.index[b].num_rows;
    // Every block is examined, because blocks need not follow each other in time, for instance
    // after a merge of overlapping partitions.
    if (b == 0 || r.index[b].ts_first < entry->ts_min) entry->ts_min = r.index[b].ts_first;
    if (b == 0 || r.index[b].ts_last > entry->ts_max) entry->ts_max = r.index[b].ts_last;
    for (uint32_t c = 0; c < r.num_cols; ++c) {
      const col_block_stats& s = *fmt_reader_col_stats(&r, b, c);
      col_block_stats& t = entry->stats[c];
      if (b == 0) {
        // Copying the first block gives min and max a real starting point; the zeros from the
        // memset would beat any positive minimum.
        t = s;
        continue;
      }
      if (s.min < t.min) t.min = s.min;
      if (s.max > t.max) t.max = s.max;
      t.sum += s.sum;
      t.count += s.count;
      t.num_segments += s.num_segments;
    }
  }
  // The footer's total must agree with its blocks, or the row count would be a guess.
  return rows == r.total_rows ? KELVA_OK : KELVA_ERR_FORMAT;
}

kelva_status_t partition_save_manifest(kelva_partition* h) {
  if (!h->manifest_dirty) return KELVA_OK;
  KELVA_TRY(manifest_save(&h->man));
  h->manifest_dirty = false;
  return KELVA_OK;
}

static kelva_status_t kelva_partition_open_impl(kelva_partition_t** out,
                                                const kelva_partition_config_t* config) {
  if (out == nullptr || config == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(check_config(config));
  KELVA_TRY(ensure_directory(config->dir));
  kelva_partition* h = static_cast<kelva_partition*>(kelva::mem_calloc(1, sizeof(kelva_partition)));
  if (h == nullptr) return KELVA_ERR_MEMORY;
  // Freeing the memory is enough on every early return, because no store is open yet. *out is
  // written only after the last step succeeded, so a failed open leaves the caller's pointer as it
  // was.
  std::unique_ptr<kelva_partition, kelva::FreeDeleter> holder(h);
  h->config = *config;
  h->active_key = kNoKey;
  // The columns go into a new manifest through the cast below, so the caller's codec and epsilon
  // are cleared first. Data files are written with the store-wide epsilon that start_active passes
  // on.
  for (uint32_t c = 0; c < h->config.num_cols; ++c) {
    h->config.columns[c].codec = 0;
    h->config.columns[c].epsilon = 0.0;
  }

  char path[kelva::kPathSize];
  KELVA_TRY(partition_entry_path(h, kManifestName, path));
  struct stat st;
  bool loaded = false;
  if (stat(path, &st) == 0) {
    KELVA_TRY(manifest_load(&h->man, h->config.dir));
    loaded = true;
  } else if (errno == ENOENT) {
    KELVA_TRY(manifest_init(&h->man, h->config.dir, h->config.granularity,
                            reinterpret_cast<const column_descriptor*>(h->config.columns),
                            h->config.num_cols, h->config.epsilon));
  } else {
    // Only a missing manifest means a new store. Going on after, say, a permission error would
    // begin with an empty list, and the next save could replace the real one.
    return KELVA_ERR_IO;
  }
  // Orphans may be removed only with a loaded manifest; against an empty list every partition file
  // in the directory would look like one.
  KELVA_TRY(scan_directory(h, loaded));
  *out = holder.release();
  return KELVA_OK;
}

static kelva_status_t kelva_partition_push_impl(kelva_partition_t* h, int64_t ts,
                                                const double* values, uint32_t num_values) {
  if (h == nullptr || values == nullptr || num_values != h->config.num_cols) return KELVA_ERR_PARAM;
  const bool same_period = h->active != nullptr && ts >= h->active_lo && ts <= h->active_hi;
  const int64_t key =
      same_period ? h->active_key : key_of(ts, partition_duration(h->config.granularity));
  // The limit is tested before the row is added, so with max_part_rows at 1000 the 1001st row
  // opens a new file; 0 means no limit. If finishing fails, the push returns without storing its
  // row, and pushing the row again starts a new file.
  if (h->active != nullptr && (!same_period || (h->config.max_part_rows != 0 &&
                                                h->active_rows >= h->config.max_part_rows))) {
    KELVA_TRY(finalize_active(h));
  }
  if (h->active == nullptr) KELVA_TRY(start_active(h, key));
  kelva_status_t s = kelva_store_push(h->active, ts, values, num_values);
  // The retry needs rows in the store: an empty one that refuses a row would be followed by
  // another empty one refusing it too. If the row itself is at fault, the second push fails as
  // well and its status is returned.
  if (s != KELVA_OK && h->active_rows > 0 &&
      (s == KELVA_ERR_PARAM || s == KELVA_ERR_MEMORY || s == KELVA_ERR_FULL)) {
    // The store refuses a row older than rows it already made into blocks, and a row its
    // file has no room for: the row starts a new file for its period.
    KELVA_TRY(finalize_active(h));
    KELVA_TRY(start_active(h, key));
    s = kelva_store_push(h->active, ts, values, num_values);
  }
  KELVA_TRY(s);
  // Counts accepted rows only, because finalize_active compares this number with the rows it reads
  // back from the file.
  ++h->active_rows;
  return KELVA_OK;
}

static kelva_status_t kelva_partition_sync_impl(kelva_partition_t* h) {
  if (h == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(finalize_active(h));
  h->manifest_dirty = true;  // a sync always leaves the manifest on disk
  return partition_save_manifest(h);
}

static kelva_status_t kelva_partition_close_impl(kelva_partition_t* h) {
  if (h == nullptr) return KELVA_ERR_PARAM;
  // The manifest is saved even if finishing failed, and the handle is freed whatever both steps
  // return, so a caller must not use it again after a failed close.
  const kelva_status_t finished = finalize_active(h);
  const kelva_status_t saved = partition_save_manifest(h);
  kelva::mem_free(h);
  return first_failure(finished, saved);
}

// Counts finished partitions only; the active one is missing until it is listed.
uint32_t kelva_partition_num_parts(const kelva_partition_t* h) {
  return h == nullptr ? 0 : h->man.num_parts;
}

static kelva_status_t kelva_partition_query_mean_impl(kelva_partition_t* h, const char* column,
                                                      int64_t t_start, int64_t t_end,
                                                      kelva_result_t* result) {
  if (h == nullptr || column == nullptr || result == nullptr) return KELVA_ERR_PARAM;
  std::memset(result, 0, sizeof *result);
  double weighted = 0.0;
  double bound = 0.0;
  uint64_t rows = 0;
  shares sh;
  auto take = [&](const kelva_result_t& r, uint64_t stored) {
    if (r.rows_scanned == 0) return;
    const double n = static_cast<double>(r.rows_scanned);
    // Each answer weighs as many rows as it covers. A mean of 10 over 100 rows and one of 20 over
    // 300 give 7000 / 400 = 17.5; their bounds 0.1 and 0.5 give 160 / 400 = 0.4, as the combined
    // error cannot exceed the weighted errors.
    weighted += r.value * n;
    bound += r.error_bound * n;
    rows += r.rows_scanned;
    sh.add(r, stored);
  };
  KELVA_TRY(
      each_answer(h, column, t_start, t_end, engine_query_mean, kelva_store_query_mean, take));
  if (rows == 0) return KELVA_ERR_NOTFOUND;
  const double n = static_cast<double>(rows);
  result->value = weighted / n;
  result->error_bound = bound / n;
  result->rows_scanned = rows;
  sh.fill(h, result);
  return KELVA_OK;
}

static kelva_status_t kelva_partition_query_min_impl(kelva_partition_t* h, const char* column,
                                                     int64_t t_start, int64_t t_end,
                                                     kelva_result_t* result) {
  return query_extreme(h, column, t_start, t_end, result, true);
}

static kelva_status_t kelva_partition_query_max_impl(kelva_partition_t* h, const char* column,
                                                     int64_t t_start, int64_t t_end,
                                                     kelva_result_t* result) {
  return query_extreme(h, column, t_start, t_end, result, false);
}

static kelva_status_t kelva_partition_query_count_impl(kelva_partition_t* h, int64_t t_start,
                                                       int64_t t_end, kelva_result_t* result) {
  if (h == nullptr || result == nullptr) return KELVA_ERR_PARAM;
  std::memset(result, 0, sizeof *result);
  uint64_t total = 0;
  KELVA_TRY(each_overlapping_part(h, t_start, t_end, [&](engine* eng, uint64_t) -> kelva_status_t {
    uint64_t count = 0;
    const kelva_status_t s = engine_query_count(eng, t_start, t_end, &count);
    if (s == KELVA_OK) total += count;
    return s;
  }));
  if (h->active != nullptr) {
    uint64_t count = 0;
    const kelva_status_t s = kelva_store_query_count(h->active, t_start, t_end, &count);
    KELVA_TRY(s);
    total += count;
  }
  // The double is exact only up to 2^53 rows, while rows_scanned keeps the full integer.
  result->value = static_cast<double>(total);
  result->rows_scanned = total;
  return KELVA_OK;
}

kelva_status_t kelva_partition_open(kelva_partition_t** out,
                                    const kelva_partition_config_t* config) {
  // A failed open has no handle for partition_report to read a directory from, so the same choice
  // between extending and replacing the message is made here.
  const kelva_status_t s = kelva_partition_open_impl(out, config);
  if (s == KELVA_OK) return s;
  const kelva_error_t* e = kelva_last_error();
  if (e->status == s && e->message[0] != '\0') {
    kelva_fail_append(" (opening a partitioned store)");
    return s;
  }
  return kelva_fail(s, "opening a partitioned store failed: %s", kelva_status_str(s));
}

kelva_status_t kelva_partition_push(kelva_partition_t* part, int64_t ts, const double* values,
                                    uint32_t num_values) {
  const kelva_status_t s = kelva_partition_push_impl(part, ts, values, num_values);
  return s == KELVA_OK ? s : partition_report(s, part, "push");
}

kelva_status_t kelva_partition_sync(kelva_partition_t* part) {
  return partition_report(kelva_partition_sync_impl(part), part, "sync");
}

kelva_status_t kelva_partition_close(kelva_partition_t* part) {
  // The directory is copied before closing because the call below frees the handle; afterwards
  // part is only compared with null and not read.
  char dir[kelva::kManifestDirSize] = "";
  if (part != nullptr) std::memcpy(dir, part->config.dir, sizeof dir);
  const kelva_status_t s = kelva_partition_close_impl(part);
  if (s != KELVA_OK && part != nullptr) {
    kelva_fail_append(" (closing '%s')", dir);
  } else if (s != KELVA_OK) {
    kelva_fail(s, "close of a null partitioned store");
  }
  return s;
}

kelva_status_t kelva_partition_query_mean(kelva_partition_t* part, const char* column,
                                          int64_t t_start, int64_t t_end, kelva_result_t* result) {
  return partition_report(kelva_partition_query_mean_impl(part, column, t_start, t_end, result),
                          part, "mean query");
}

kelva_status_t kelva_partition_query_min(kelva_partition_t* part, const char* column,
                                         int64_t t_start, int64_t t_end, kelva_result_t* result) {
  return partition_report(kelva_partition_query_min_impl(part, column, t_start, t_end, result),
                          part, "minimum query");
}

kelva_status_t kelva_partition_query_max(kelva_partition_t* part, const char* column,
                                         int64_t t_start, int64_t t_end, kelva_result_t* result) {
  return partition_report(kelva_partition_query_max_impl(part, column, t_start, t_end, result),
                          part, "maximum query");
}

kelva_status_t kelva_partition_query_count(kelva_partition_t* part, int64_t t_start, int64_t t_end,
                                           kelva_result_t* result) {
  return partition_report(kelva_partition_query_count_impl(part, t_start, t_end, result), part,
                          "count query");
}

}  // extern "C"
