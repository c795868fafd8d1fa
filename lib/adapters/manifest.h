// The manifest: the table of contents of a partition directory, in memory one fixed-size
// record, on disk the text file "kelva.manifest", one record per line, fields separated by
// one space, every line ended by a line feed:
//
//   header    := "v1" granularity num_cols (name ":f64"){num_cols} "eps=" epsilon(%.10g)
//   partition := name ts_min ts_max rows bytes (min ":" max ":" sum ":" count){num_cols}
//
// granularity is "hour", "day" or "month"; min, max and sum are written with 17 significant
// digits so they read back bit for bit; num_segments is not kept on disk.
//
// Choices made here:
// - The file is replaced, never edited: a save writes "kelva.manifest.tmp" beside it, checks
//   every write, flushes and fsyncs it, renames it over the manifest and fsyncs the directory.
//   A crash at any moment leaves the old or the new manifest, whole.
// - Lines of any length read back whole.
// - Loading is strict where leniency would lose partitions: a header without its three
//   fields or its column tokens, a partition line without its five fields, a name that is
//   not a plain file name in the directory (empty, ".", "..", holding a slash, longer than
//   255 bytes) and more than 8192 partition lines are KELVA_ERR_FORMAT, because the next save
//   would silently drop what was not read. A statistics token that does not read as four
//   numbers leaves that column's statistics at zero (they only feed manifest_query_sum).
// - Column names that could not read back as themselves are refused by
//   manifest_column_name_ok; the partitioned store checks its columns with it at open.
#ifndef KELVA_ADAPTERS_MANIFEST_H
#define KELVA_ADAPTERS_MANIFEST_H

#include <cstdint>
#include <cstdio>

#include "core/format/layout.h"
#include "kelva.h"

namespace kelva {

constexpr uint32_t kMaxPartitions = 8192;
constexpr uint32_t kManifestDirSize = 512;
constexpr uint32_t kPartitionNameSize = 256;
constexpr uint32_t kPathSize = 780;  // every path the partitioned store forms

}  // namespace kelva

extern "C" {

struct partition_entry {
  char name[kelva::kPartitionNameSize];  // file name relative to the directory
  int64_t ts_min;
  int64_t ts_max;
  uint64_t rows;
  uint64_t bytes;
  col_block_stats stats[KELVA_MAX_COLUMNS];  // over the whole partition
};

// The first five fields have the layout of the head of kelva_partition_config_t.
struct manifest {
  char dir[kelva::kManifestDirSize];
  uint32_t granularity;  // 0 hour, 1 day, 2 month
  column_descriptor columns[KELVA_MAX_COLUMNS];
  uint32_t num_cols;
  double epsilon;
  partition_entry parts[kelva::kMaxPartitions];  // the first num_parts, in manifest order
  uint32_t num_parts;
};

// Clears the record and copies the directory, granularity, bound and columns. KELVA_ERR_PARAM
// for a missing pointer, a column count outside 1 to 64 or a directory of 512 bytes or more.
kelva_status_t manifest_init(manifest* m, const char* dir, uint32_t granularity,
                             const column_descriptor* columns, uint32_t num_cols, double epsilon);

// Reads dir/kelva.manifest. KELVA_ERR_PARAM for a missing pointer or a directory of 512 bytes
// or more, KELVA_ERR_IO when the file cannot be opened or read (the record is then cleared
// apart from dir), KELVA_ERR_MEMORY when a line cannot be buffered, KELVA_ERR_FORMAT for
// contents that cannot be read in full (see the top of this file).
kelva_status_t manifest_load(manifest* m, const char* dir);

// As manifest_load, reading the text from an open stream; dir names the directory.
kelva_status_t manifest_read(manifest* m, const char* dir, FILE* stream);

// Writes the manifest's text to an open stream (what a save puts in the file). KELVA_ERR_IO
// when a write fails.
kelva_status_t manifest_write(const manifest* m, FILE* stream);

// Replaces dir/kelva.manifest atomically. KELVA_ERR_PARAM for a missing record, KELVA_ERR_IO
// for any failing step (the previous manifest then stands and the temporary file is gone).
kelva_status_t manifest_save(const manifest* m);

// Replaces the entry of the same name in place, or appends. KELVA_ERR_PARAM for a missing
// pointer, KELVA_ERR_MEMORY for a new name when 8192 entries are held (nothing changes).
kelva_status_t manifest_upsert(manifest* m, const partition_entry* entry);

// Removes entry `index`, moving the later ones down; KELVA_ERR_PARAM past the last.
kelva_status_t manifest_remove(manifest* m, uint32_t index);

// Inserts an entry at position index (at most num_parts), moving the later ones up.
// KELVA_ERR_PARAM for a bad index, KELVA_ERR_MEMORY when 8192 entries are held.
kelva_status_t manifest_insert(manifest* m, uint32_t index, const partition_entry* entry);

// Index of the entry with this name, or -1.
int32_t manifest_find(const manifest* m, const char* name);

// Whether an entry overlaps [t_start, t_end] (0 leaves an end open; signed comparisons).
bool manifest_entry_overlaps(const partition_entry* entry, int64_t t_start, int64_t t_end);

// Adds the sum and count statistics of a column over every entry overlapping the window,
// each taken whole, in manifest order. KELVA_ERR_PARAM for a missing pointer,
// KELVA_ERR_NOTFOUND for an unknown column or when no entry overlaps (outputs untouched).
kelva_status_t manifest_query_sum(const manifest* m, const char* column, int64_t t_start,
                                  int64_t t_end, double* sum, uint64_t* count);

// Whether a column name survives the manifest's text unchanged: 1 to 63 bytes, no byte at
// or below the space (line breaks included), no colon, no DEL, not beginning with "eps=".
bool manifest_column_name_ok(const char* name);

// Whether a partition name is a plain file name in the directory: 1 to 255 bytes, no
// slash, no byte at or below the space, not "." or "..".
bool manifest_partition_name_ok(const char* name);

// Text of a granularity in the manifest: "hour", "day" (also for unknown values), "month".
const char* manifest_granularity_name(uint32_t granularity);

}  // extern "C"

#endif  // KELVA_ADAPTERS_MANIFEST_H
