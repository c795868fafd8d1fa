/*
 * Keeps a table of partitions in memory and stores it as a text file, one header line followed by
 * one line for each partition. Loading opens the file and passes it to manifest_read, which splits
 * each line into space-separated tokens and fills the header fields first, because the column
 * count decides how many statistics a partition line may give. Saving writes a temporary file and
 * renames it over the old one. The lookup and edit functions work on the array in memory alone, so
 * changes reach the disk only through a save or write.
 */
#include "adapters/manifest.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adapters/last_error.h"
#include "core/common.h"

namespace {

constexpr const char* kManifestName = "kelva.manifest";
// Sits in the same directory as the real manifest, so the rename stays within one file system and
// replaces the file in a single step.
constexpr const char* kManifestTempName = "kelva.manifest.tmp";
constexpr size_t kManifestPathSize = 640;
// Longest numeric token accepted; the conversion buffers hold one byte more for the terminator.
constexpr size_t kNumberTokenMax = 127;

struct FileCloser {
  // unique_ptr does not call its deleter for a null pointer, so a failed fopen needs no test here.
  void operator()(FILE* f) const { std::fclose(f); }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

// dir, a slash and a file name; false when the result would not fit.
bool join_path(char* out, size_t size, const char* dir, const char* name) {
  // snprintf returns the length the full path would have needed, so a result of size or more means
  // it was cut.
  const int n = std::snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Clears everything but the entries past num_parts, which are never read (23 MB that a
// whole clear would touch on every open).
void clear(manifest* m) {
  std::memset(m, 0, offsetof(manifest, parts));
  m->num_parts = 0;
}

// The callers test the length before they clear the manifest, so a directory that is too long
// leaves the old contents alone. dir must not point into the manifest being cleared.
bool copy_dir(char* out, const char* dir) {
  const size_t n = strnlen(dir, kelva::kManifestDirSize);
  if (n >= kelva::kManifestDirSize) return false;
  std::memcpy(out, dir, n);
  out[n] = '\0';
  return true;
}

// A view of one space-separated token.
struct token {
  // Points into the line buffer and has no terminator; it is valid only until the next line is
  // read.
  const char* p;
  size_t n;
};

// The next token of [*pos, end): runs of spaces separate tokens. False at the end.
bool next_token(const char** pos, const char* end, token* out) {
  const char* p = *pos;
  while (p < end && *p == ' ') ++p;
  if (p == end) {
    *pos = p;
    return false;
  }
  const char* start = p;
  while (p < end && *p != ' ') ++p;
  out->p = start;
  out->n = static_cast<size_t>(p - start);
  *pos = p;
  return true;
}

bool token_is(const token& t, const char* text) {
  return t.n == std::strlen(text) && std::memcmp(t.p, text, t.n) == 0;
}

// Copies a token into a zero-terminated buffer for the C conversions; false when too long.
bool token_text(const char* p, size_t n, char* buffer) {
  // An empty token is refused here, which also rejects an empty field such as the first one in
  // ":2:3:4".
  if (n == 0 || n > kNumberTokenMax) return false;
  std::memcpy(buffer, p, n);
  buffer[n] = '\0';
  return true;
}

// Whole-token conversions: the token must be nothing but the number.
bool parse_i64(const char* p, size_t n, int64_t* out) {
  char buffer[kNumberTokenMax + 1];
  if (!token_text(p, n, buffer)) return false;
  // strtoll reports overflow only through errno and never resets it, so a stale value would reject
  // a good number.
  errno = 0;
  char* stop = nullptr;
  const long long v = std::strtoll(buffer, &stop, 10);
  // "12x" stops at the x and is refused; 9223372036854775808 is one too large and sets errno.
  if (errno != 0 || stop != buffer + n) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool parse_u64(const char* p, size_t n, uint64_t* out) {
  char buffer[kNumberTokenMax + 1];
  // strtoull would accept "-1" and wrap it to the largest value, so the first character must be a
  // digit.
  if (!token_text(p, n, buffer) || buffer[0] < '0' || buffer[0] > '9') return false;
  errno = 0;
  char* stop = nullptr;
  const unsigned long long v = std::strtoull(buffer, &stop, 10);
  if (errno != 0 || stop != buffer + n) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

bool parse_f64(const char* p, size_t n, double* out) {
  char buffer[kNumberTokenMax + 1];
  if (!token_text(p, n, buffer)) return false;
  char* stop = nullptr;
  // errno is not consulted, so a number too large becomes infinity instead of an error. The texts
  // "inf" and "nan", which printf writes for such values, are accepted too.
  const double v = std::strtod(buffer, &stop);
  if (stop != buffer + n) return false;
  *out = v;
  return true;
}

// "min:max:sum:count"; false unless all four read.
bool parse_stats(const token& t, col_block_stats* out) {
  const char* fields[4];
  size_t lengths[4];
  const char* p = t.p;
  const char* const end = t.p + t.n;
  for (int i = 0; i < 4; ++i) {
    const char* stop = p;
    while (stop < end && *stop != ':') ++stop;
    // The first three fields must end at a colon and the fourth at the end of the token, so
    // "1:2:3" and "1:2:3:4:5" both fail.
    if (i < 3 && stop == end) return false;
    if (i == 3 && stop != end) return false;
    fields[i] = p;
    lengths[i] = static_cast<size_t>(stop - p);
    p = stop + 1;
  }
  // Filled in a local first, so a field that fails to parse leaves the caller's record unchanged.
  col_block_stats s{};
  if (!parse_f64(fields[0], lengths[0], &s.min) || !parse_f64(fields[1], lengths[1], &s.max) ||
      !parse_f64(fields[2], lengths[2], &s.sum) || !parse_u64(fields[3], lengths[3], &s.count)) {
    return false;
  }
  *out = s;
  return true;
}

// Reads version, granularity and column count, then the column names, then an optional "eps="
// token. For example, "v1 day 2 a:f64 b:f64 eps=0.5" gives granularity 1, columns a and b, and
// bound 0.5.
kelva_status_t parse_header(manifest* m, const char* line, size_t length) {
  const char* pos = line;
  const char* const end = line + length;
  token version, granularity, count;
  if (!next_token(&pos, end, &version) || !next_token(&pos, end, &granularity) ||
      !next_token(&pos, end, &count)) {
    return KELVA_ERR_FORMAT;
  }
  uint64_t num_cols = 0;
  if (!parse_u64(count.p, count.n, &num_cols) || num_cols == 0) return KELVA_ERR_FORMAT;
  // Clamped while still 64 bits wide, since narrowing first could turn a huge count into a small
  // one.
  m->num_cols = num_cols > KELVA_MAX_COLUMNS ? KELVA_MAX_COLUMNS : static_cast<uint32_t>(num_cols);
  m->granularity = token_is(granularity, "hour") ? 0 : token_is(granularity, "day") ? 1 : 2;

  uint32_t names = 0;
  token t;
  bool have_eps = false;
  while (next_token(&pos, end, &t)) {
    // Tested before the token is taken as a name, which is why manifest_column_name_ok refuses
    // names that begin with "eps=".
    if (t.n >= 4 && std::memcmp(t.p, "eps=", 4) == 0) {
      if (!parse_f64(t.p + 4, t.n - 4, &m->epsilon)) return KELVA_ERR_FORMAT;
      have_eps = true;
      break;
    }
    // Skips rather than stops, because the "eps=" token still lies ahead.
    if (names == m->num_cols) continue;  // tokens of columns past 64
    size_t n = 0;
    while (n < t.n && t.p[n] != ':') ++n;
    if (n == 0) return KELVA_ERR_FORMAT;
    // A longer name is cut, not refused; the text after the colon is not examined.
    const size_t kept = n > kelva::kMaxNameLen ? kelva::kMaxNameLen : n;
    column_descriptor* const c = &m->columns[names++];
    std::memcpy(c->name, t.p, kept);
    c->name[kept] = '\0';
    if (!manifest_column_name_ok(c->name)) return KELVA_ERR_FORMAT;  // it would not read back
    c->type = KELVA_COL_FLOAT64;
    c->codec = 0;
    c->epsilon = 0.0;
  }
  // Fewer names than the count promised would leave blank columns, so the header is refused.
  if (names < m->num_cols) return KELVA_ERR_FORMAT;
  if (!have_eps) m->epsilon = 0.0;
  return KELVA_OK;
}

// Builds the entry in the slot just past the counted ones. Until num_parts is raised at the end, a
// line that fails halfway leaves nothing visible.
kelva_status_t parse_partition(manifest* m, const char* line, size_t length) {
  if (m->num_parts == kelva::kMaxPartitions) return KELVA_ERR_FORMAT;
  const char* pos = line;
  const char* const end = line + length;
  token f[5];
  for (token& t : f) {
    if (!next_token(&pos, end, &t)) return KELVA_ERR_FORMAT;
  }
  partition_entry* const e = &m->parts[m->num_parts];
  // clear does not touch the entries, so the slot may hold old data. Zeroing it also gives columns
  // with no token on this line empty statistics.
  std::memset(e, 0, sizeof *e);
  if (f[0].n >= kelva::kPartitionNameSize) return KELVA_ERR_FORMAT;
  std::memcpy(e->name, f[0].p, f[0].n);
  e->name[f[0].n] = '\0';
  if (!manifest_partition_name_ok(e->name) || !parse_i64(f[1].p, f[1].n, &e->ts_min) ||
      !parse_i64(f[2].p, f[2].n, &e->ts_max) || !parse_u64(f[3].p, f[3].n, &e->rows) ||
      !parse_u64(f[4].p, f[4].n, &e->bytes)) {
    return KELVA_ERR_FORMAT;
  }
  token t;
  for (uint32_t c = 0; c < m->num_cols && next_token(&pos, end, &t); ++c) {
    // Unreadable statistics cost only that column its numbers; the partition itself is kept.
    if (!parse_stats(t, &e->stats[c])) e->stats[c] = col_block_stats{};
  }
  ++m->num_parts;
  return KELVA_OK;
}

// getline allocates and enlarges the buffer, so a holder frees it on every way out of
// read_manifest.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { kelva::mem_free(data); }
};

kelva_status_t read_manifest(manifest* m, FILE* f, const char* path) {
  LineBuffer line;
  bool header = true;
  uint64_t line_number = 0;
  for (;;) {
    ++line_number;
    // getline returns -1 at the end of the file as well as on failure, so errno is cleared to keep
    // an old ENOMEM from being mistaken for a new one.
    errno = 0;
    const ssize_t got = getline(&line.data, &line.capacity, f);
    if (got < 0) {
      if (errno == ENOMEM)
        return kelva_fail(KELVA_ERR_MEMORY, "no memory for a line of '%s'", path);
      if (std::ferror(f) || !std::feof(f)) {
        return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot read '%s'", path);
      }
      break;
    }
    size_t length = static_cast<size_t>(got);
    // The last line may lack its newline and is read all the same.
    if (length > 0 && line.data[length - 1] == '\n') --length;
    // Blank lines are skipped, even before the header, yet still counted, so the number in a
    // message matches the file.
    if (length == 0) continue;
    const kelva_status_t s =
        header ? parse_header(m, line.data, length) : parse_partition(m, line.data, length);
    if (s != KELVA_OK) {
      return kelva_fail(
          s, "line %" PRIu64 " of '%s' cannot be read%s", line_number, path,
          m->num_parts == kelva::kMaxPartitions ? " (more than 8192 partitions)" : "");
    }
    // Only the first line that is not blank is the header; an empty file never gets here and is
    // reported below.
    header = false;
  }
  return header ? kelva_fail(KELVA_ERR_FORMAT, "'%s' has no header line", path) : KELVA_OK;
}

// Writes the layout that parse_header and parse_partition read, and stops at the first failed
// call. Success means only that the stream took the text, so manifest_save still has to flush it.
bool write_manifest(const manifest* m, FILE* f) {
  if (std::fprintf(f, "v1 %s %u", manifest_granularity_name(m->granularity), m->num_cols) < 0) {
    return false;
  }
  for (uint32_t c = 0; c < m->num_cols; ++c) {
    if (std::fprintf(f, " %s:f64", m->columns[c].name) < 0) return false;
  }
  if (std::fprintf(f, " eps=%.10g\n", m->epsilon) < 0) return false;
  for (uint32_t i = 0; i < m->num_parts; ++i) {
    const partition_entry& e = m->parts[i];
    if (std::fprintf(f, "%s %" PRId64 " %" PRId64 " %" PRIu64 " %" PRIu64, e.name, e.ts_min,
                     e.ts_max, e.rows, e.bytes) < 0) {
      return false;
    }
    for (uint32_t c = 0; c < m->num_cols; ++c) {
      const col_block_stats& s = e.stats[c];
      // Seventeen significant digits are enough to bring a double back exactly.
      if (std::fprintf(f, " %.17g:%.17g:%.17g:%" PRIu64, s.min, s.max, s.sum, s.count) < 0) {
        return false;
      }
    }
    if (std::fputc('\n', f) == EOF) return false;
  }
  return true;
}

// Makes a rename inside dir durable.
bool sync_dir(const char* dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when fsync failed.
  return close(fd) == 0 && synced;
}

}  // namespace

extern "C" {

const char* manifest_granularity_name(uint32_t granularity) {
  switch (granularity) {
    case 0:
      return "hour";
    case 2:
      return "month";
    default:
      return "day";
  }
}

// Accepts just the names that survive a trip through the header line: a space or control character
// would split the token, and a colon would end the name early.
bool manifest_column_name_ok(const char* name) {
  if (name == nullptr) return false;
  // Looks one byte past the limit, which tells a name of full length from one that is too long.
  const size_t n = strnlen(name, kelva::kMaxNameLen + 1);
  if (n == 0 || n > kelva::kMaxNameLen) return false;
  if (std::strncmp(name, "eps=", 4) == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    if (ch <= ' ' || ch == ':' || ch == 0x7f) return false;
  }
  return true;
}

// Spaces and control characters would break the partition line. A slash, "." and ".." are refused
// because in a path they would lead to another directory.
bool manifest_partition_name_ok(const char* name) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, kelva::kPartitionNameSize);
  if (n == 0 || n >= kelva::kPartitionNameSize) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    if (ch <= ' ' || ch == '/' || ch == 0x7f) return false;
  }
  return true;
}

kelva_status_t manifest_init(manifest* m, const char* dir, uint32_t granularity,
                             const column_descriptor* columns, uint32_t num_cols, double epsilon) {
  if (m == nullptr || dir == nullptr || columns == nullptr || num_cols == 0 ||
      num_cols > KELVA_MAX_COLUMNS ||
      strnlen(dir, kelva::kManifestDirSize) >= kelva::kManifestDirSize) {
    return KELVA_ERR_PARAM;
  }
  clear(m);
  copy_dir(m->dir, dir);
  m->granularity = granularity;
  m->num_cols = num_cols;
  m->epsilon = epsilon;
  // columns must not point into m, whose own array was cleared just above.
  std::memcpy(m->columns, columns, num_cols * sizeof(column_descriptor));
  // The caller's names may fill the whole field, so a terminator is forced on each one.
  for (uint32_t c = 0; c < num_cols; ++c) m->columns[c].name[kelva::kMaxNameLen] = '\0';
  return KELVA_OK;
}

kelva_status_t manifest_load(manifest* m, const char* dir) {
  if (m == nullptr || dir == nullptr) return KELVA_ERR_PARAM;
  if (strnlen(dir, kelva::kManifestDirSize) >= kelva::kManifestDirSize) return KELVA_ERR_PARAM;
  clear(m);
  copy_dir(m->dir, dir);
  char path[kManifestPathSize];
  if (!join_path(path, sizeof path, m->dir, kManifestName)) return KELVA_ERR_PARAM;
  FileHolder f(std::fopen(path, "rb"));
  // After this failure the manifest is already empty, with its directory set.
  if (!f) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot open '%s'", path);
  // Passes dir rather than m->dir, because manifest_read clears m before copying the name in
  // again.
  return manifest_read(m, dir, f.get());
}

kelva_status_t manifest_read(manifest* m, const char* dir, FILE* stream) {
  if (m == nullptr || dir == nullptr || stream == nullptr) return KELVA_ERR_PARAM;
  if (strnlen(dir, kelva::kManifestDirSize) >= kelva::kManifestDirSize) return KELVA_ERR_PARAM;
  clear(m);
  copy_dir(m->dir, dir);
  char path[kManifestPathSize];
  if (!join_path(path, sizeof path, m->dir, kManifestName)) return KELVA_ERR_PARAM;
  const kelva_status_t status = read_manifest(m, stream, path);
  if (status != KELVA_OK) {
    // A line may fail after many were accepted; clearing again ensures the caller never sees half
    // a table.
    clear(m);
    copy_dir(m->dir, dir);
  }
  return status;
}

kelva_status_t manifest_write(const manifest* m, FILE* stream) {
  if (m == nullptr || stream == nullptr) return KELVA_ERR_PARAM;
  return write_manifest(m, stream) ? KELVA_OK : KELVA_ERR_IO;
}

// Writes and syncs the temporary file before renaming it, so a crash leaves either the old
// manifest or the complete new one under the real name. Syncing the directory afterwards makes the
// rename itself last.
kelva_status_t manifest_save(const manifest* m) {
  if (m == nullptr) return KELVA_ERR_PARAM;
  char path[kManifestPathSize];
  char temp[kManifestPathSize];
  if (!join_path(path, sizeof path, m->dir, kManifestName) ||
      !join_path(temp, sizeof temp, m->dir, kManifestTempName)) {
    return KELVA_ERR_PARAM;
  }
  FILE* f = std::fopen(temp, "wb");
  if (f == nullptr) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot create '%s'", temp);
  errno = 0;
  bool ok = write_manifest(m, f) && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  // Taken before fclose, which could replace the reason of an earlier failure.
  int err = errno;
  // fclose stands first so the stream is closed whatever happened; its own failure counts, as it
  // may report a late write error.
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(temp, path) != 0) ok = false;
  if (!ok) {
    // A zero here means writing went well, so the reason comes from fclose or rename. It is read
    // before remove can change errno.
    if (err == 0) err = errno;
    std::remove(temp);
    return kelva_fail_errno(KELVA_ERR_IO, err, "cannot write the manifest '%s'", path);
  }
  // The new manifest is already in place at this point, so this error leaves it there without a
  // promise that it survives a crash.
  if (!sync_dir(m->dir)) {
    return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot sync the directory '%s'", m->dir);
  }
  return KELVA_OK;
}

// A linear search that returns the first match; the array need not be sorted.
int32_t manifest_find(const manifest* m, const char* name) {
  if (m == nullptr || name == nullptr) return -1;
  for (uint32_t i = 0; i < m->num_parts; ++i) {
    if (std::strncmp(m->parts[i].name, name, kelva::kPartitionNameSize) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

kelva_status_t manifest_upsert(manifest* m, const partition_entry* entry) {
  if (m == nullptr || entry == nullptr) return KELVA_ERR_PARAM;
  const int32_t found = manifest_find(m, entry->name);
  if (found >= 0) {
    // Replaces in place, so the partition keeps its index. A new name goes to the end, whatever
    // its times.
    m->parts[found] = *entry;
    return KELVA_OK;
  }
  return manifest_insert(m, m->num_parts, entry);
}

kelva_status_t manifest_remove(manifest* m, uint32_t index) {
  if (m == nullptr || index >= m->num_parts) return KELVA_ERR_PARAM;
  // Closes the gap: removing index 1 of 5 moves three entries down, and removing the last moves
  // none. Indexes above the removed one shift by one.
  std::memmove(&m->parts[index], &m->parts[index + 1],
               (m->num_parts - index - 1) * sizeof(partition_entry));
  --m->num_parts;
  return KELVA_OK;
}

// Inserts before index, or appends when index equals num_parts; keeping any order is left to the
// caller. A full table is KELVA_ERR_MEMORY.
kelva_status_t manifest_insert(manifest* m, uint32_t index, const partition_entry* entry) {
  if (m == nullptr || entry == nullptr || index > m->num_parts) return KELVA_ERR_PARAM;
  if (m->num_parts == kelva::kMaxPartitions) return KELVA_ERR_MEMORY;
  // With 5 entries and index 2, three move up. entry must not point at one of them, as its
  // contents would change before the copy.
  std::memmove(&m->parts[index + 1], &m->parts[index],
               (m->num_parts - index) * sizeof(partition_entry));
  m->parts[index] = *entry;
  m->parts[index].name[kelva::kPartitionNameSize - 1] = '\0';
  ++m->num_parts;
  return KELVA_OK;
}

// Both ranges include their ends, and a bound of 0 leaves that side open. An entry covering 100 to
// 200 overlaps 200 to 300 but not 201 to 300.
bool manifest_entry_overlaps(const partition_entry* entry, int64_t t_start, int64_t t_end) {
  return (t_end == 0 || entry->ts_min <= t_end) && (t_start == 0 || entry->ts_max >= t_start);
}

// Adds up stored statistics without opening any partition. One that overlaps the range only partly
// counts in full: 150 to 160 takes the whole sum of an entry covering 100 to 200.
kelva_status_t manifest_query_sum(const manifest* m, const char* column, int64_t t_start,
                                  int64_t t_end, double* sum, uint64_t* count) {
  if (m == nullptr || column == nullptr || sum == nullptr || count == nullptr) {
    return KELVA_ERR_PARAM;
  }
  uint32_t col = 0;
  while (col < m->num_cols && std::strncmp(m->columns[col].name, column, kelva::kMaxNameLen) != 0) {
    ++col;
  }
  if (col == m->num_cols) return KELVA_ERR_NOTFOUND;
  double total = 0.0;
  uint64_t rows = 0;
  bool taken = false;
  for (uint32_t i = 0; i < m->num_parts; ++i) {
    const partition_entry& e = m->parts[i];
    if (!manifest_entry_overlaps(&e, t_start, t_end)) continue;
    total += e.stats[col].sum;
    rows += e.stats[col].count;
    taken = true;
  }
  // A flag rather than rows == 0, because a partition in range may have a count of zero and is
  // still an answer. The outputs stay untouched when nothing overlaps.
  if (!taken) return KELVA_ERR_NOTFOUND;
  *sum = total;
  *count = rows;
  return KELVA_OK;
}

}  // extern "C"
