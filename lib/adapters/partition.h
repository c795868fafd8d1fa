// The partitioned store behind kelva_partition_t: one data file per hour, day or 30-day
// month in a directory, named "part_<tag>_<key>_<seq>.kelva" (tag h, d or m; key the
// timestamp divided by the period, truncated toward zero), and the directory's manifest
// listing the finished ones. Rows go to the one active partition, a tiered store whose cold
// file is the partition file.
//
// Choices made here, each for a fault the plain design has:
// - Durability is the manifest's: a row is acknowledged once its partition is finished,
//   which is when a row of another period arrives, the file is full, max_part_rows is
//   reached, a row is older than rows the store already made into blocks, and at every sync
//   and close. Finishing closes the store (its file then holds every row pushed into it),
//   fsyncs the file, checks that the file holds exactly the rows pushed, lists it with the
//   row count, time range and statistics read back from the file, and saves the manifest.
//   The next row of the same period starts a new file with the next sequence number, so
//   frequent syncs make small files, which compaction merges.
// - Any failure to finish (store close, fsync, a file that cannot be read back or holds
//   fewer rows, a full manifest, a failed save) is reported by the push, sync or close that
//   finished the partition. A file that reads back is listed with the rows it holds even
//   then; a save that failed is retried by the next finish, sync and close.
// - Rows never make the store refuse a push: a file whose 512 blocks would be exceeded, and
//   a late row the store refuses, finish the active partition and go into a new file for
//   their period.
// - next_seq starts past every sequence number in the manifest and in the directory, and a
//   new file's name is also checked against the directory, so no existing file is ever
//   truncated or replaced.
// - Files the manifest does not list are never counted. When a manifest was read, open
//   removes such partition files (a partition being written when the process died, inputs
//   of a compaction that was committed, the store's temporaries) and the manifest's stale
//   temporary; without a manifest it removes nothing.
// - Queries fail with the status of a listed partition file that cannot be opened or read,
//   instead of leaving it out. Combined answers carry a bound that holds for them: the mean
//   the row-weighted bounds; the minimum best - min(value_i - bound_i) over every answer i
//   (the maximum alike), which is the bound of the answering partition when it alone could
//   hold the extreme, and larger when another partition's uncertain values reach past it;
//   pct_data_read over every row stored in the directory and pct_algebraic over the rows
//   covered. The count leaves both percentages at 0.
// - A directory is used by one handle at a time.
//
// Compaction (kelva_partition_compact) merges the finished partitions that overlap a window
// into one file:
// - Block records are copied byte for byte, with their index entries and footer statistics,
//   and are not decoded and encoded again when a lossy codec stored them: values such a codec
//   already moved by up to its bound could move by as much again, while queries would still
//   report the single bound. Only consecutive blocks shorter than 4096 rows whose every column
//   is stored exactly (raw or run-length), whose rows ascend from one to the next and which
//   fit one block together are decoded and encoded again into one block: their decoded values
//   are the values written, so the new codecs' bounds are the whole error. Every answer on
//   the merged file thus stays within the bound it reports. Each column's bound in the new
//   header is the largest the inputs had, so no block is served under a tighter bound than
//   it was written with.
// - The selected partitions are merged in time order (by first, then last timestamp), so
//   the new file's blocks follow time as far as the inputs allow.
// - A file holds at most 512 blocks: the earliest run (in time order) of at least two
//   selected partitions whose blocks fit together is merged, the rest stay as they are; a
//   partition that leaves no room for its successor is passed over. Without such a run
//   nothing changes.
// - Every input is read in full first (header, footer, every block with its checksum) and
//   must agree with its manifest entry (columns, rows); any failure abandons the compaction
//   with that status: the new file is removed, manifest and old files are untouched.
// - On disk: the new file is written and fsynced, then the manifest is saved atomically, then
//   the old files are deleted. A crash before the save leaves an unlisted new file, after it
//   unlisted old ones; open removes unlisted files, so no row is lost or counted twice. A
//   failed save restores the manifest in memory (the new file stays, unlisted, until the
//   next open) and is reported; failed deletions are reported after the merge took effect.
// - The new file's name is "part_<tag>_<seconds>_<seq>.kelva" with the first merged
//   partition's first timestamp in whole seconds and a sequence number no file has.
#ifndef KELVA_ADAPTERS_PARTITION_H
#define KELVA_ADAPTERS_PARTITION_H

#include <cstdint>

#include "adapters/manifest.h"
#include "kelva.h"

struct kelva_partition {
  manifest man;
  kelva_partition_config_t config;
  kelva_store_t* active;  // null when no partition is active
  char active_path[kelva::kPathSize];
  int64_t active_key;  // INT64_MIN when none
  int64_t active_lo;   // the timestamps of active_key's period
  int64_t active_hi;
  uint64_t active_rows;  // rows pushed into the active partition
  uint32_t next_seq;
  bool manifest_dirty;  // the manifest in memory differs from the one last saved
};

extern "C" {

int64_t partition_duration(uint32_t granularity);
const char* partition_tag(uint32_t granularity);

// Forms "<dir>/part_<tag>_<number>_<seq>.kelva" with the first sequence number from next_seq
// on whose file does not exist, and moves next_seq past it. KELVA_ERR_IO when no free name
// is found.
kelva_status_t partition_new_path(kelva_partition* part, int64_t number, char* out);

// "<dir>/<name>" into a kelva::kPathSize buffer.
kelva_status_t partition_entry_path(const kelva_partition* part, const char* name, char* out);

// Summarises a finished partition file into an entry: name (after the last slash), bytes,
// rows, time range and the statistics of its columns merged over its blocks. The format
// reader's status, KELVA_ERR_IO, or KELVA_ERR_MEMORY.
kelva_status_t partition_summarise(const char* path, partition_entry* entry);

// Sets entry->name to the part of path after its last slash (all of it without one).
// KELVA_ERR_PARAM when that is empty or longer than 255 bytes.
kelva_status_t partition_entry_name(const char* path, partition_entry* entry);

// Flushes a file's data to stable storage. KELVA_ERR_IO on failure.
kelva_status_t partition_sync_file(const char* path);

// Records the failure of a public operation for kelva_last_error (a message a lower layer
// recorded for the same status keeps it, with this context appended) and returns s.
kelva_status_t partition_report(kelva_status_t s, const kelva_partition* part, const char* what);

// Saves the manifest when it differs from the one on disk.
kelva_status_t partition_save_manifest(kelva_partition* part);

}  // extern "C"

#endif  // KELVA_ADAPTERS_PARTITION_H
