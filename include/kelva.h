/* Kelva: compressed numeric time series with queries answered from the compressed form.
 *
 * The one public header. Plain C, usable from C and C++. Every operation returns a
 * kelva_status_t (0 on success, negative on failure) and writes results through
 * out-parameters; operations that create a handle return it, or NULL on failure.
 *
 * Threads: the library starts no threads and takes no locks. A writer or store handle must be
 * used by one thread at a time; a reader may serve queries from several threads at once (see
 * kelva_reader_open). Distinct handles are independent and may be used from different threads
 * at once. Functions that take no handle are safe to call from any thread. */
#ifndef KELVA_H
#define KELVA_H

#include <stddef.h>
#include <stdint.h>

/* ---- Version --------------------------------------------------------------------------- */

#define KELVA_VERSION_MAJOR 0
#define KELVA_VERSION_MINOR 1
#define KELVA_VERSION_PATCH 0
#define KELVA_VERSION_NUMBER \
  (KELVA_VERSION_MAJOR * 10000 + KELVA_VERSION_MINOR * 100 + KELVA_VERSION_PATCH)
#define KELVA_VERSION_STRING "0.1.0"

/* ---- Export macro ---------------------------------------------------------------------- */

/* Marks the exported functions. The shared library hides every other symbol. On Windows a
 * program linking the DLL defines KELVA_DLL; the build of the DLL defines KELVA_BUILDING. */
#ifndef KELVA_API
#if defined(_WIN32) && defined(KELVA_BUILDING)
#define KELVA_API __declspec(dllexport)
#elif defined(_WIN32) && defined(KELVA_DLL)
#define KELVA_API __declspec(dllimport)
#elif defined(__GNUC__) || defined(__clang__)
#define KELVA_API __attribute__((visibility("default")))
#else
#define KELVA_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Limits ---------------------------------------------------------------------------- */

#define KELVA_MAX_COLUMNS 64  /* columns per file, writer, reader or store: 1 to 64 */
#define KELVA_MAX_NAME_LEN 63 /* bytes of a column name, without the terminating zero */
#define KELVA_BLOCK_ROWS 4096 /* rows per block */
#define KELVA_MAX_BLOCKS 512  /* blocks per file */

/* ---- Status codes ---------------------------------------------------------------------- */

/* Any int may travel as a status (kelva_status_str answers "unknown error" outside -11..0),
 * so in C++ the enumeration has int as its fixed underlying type and every int is valid. */
#ifdef __cplusplus
#define KELVA_ENUM_BASE : int
#else
#define KELVA_ENUM_BASE
#endif
typedef enum kelva_status KELVA_ENUM_BASE {
  KELVA_OK = 0,
  KELVA_ERR_IO = -1,     /* a file read, write or positioning failed, or a file cannot be opened */
  KELVA_ERR_FORMAT = -2, /* a file or block does not have the data file layout */
  KELVA_ERR_MEMORY = -3, /* allocation failed, an output buffer is too small */
  KELVA_ERR_PARAM = -4,  /* a required pointer is null, a count or index is out of range */
  KELVA_ERR_CODEC = -5,  /* a codec cannot encode a column, or a statistic is undefined */
  KELVA_ERR_QUERY = -6,  /* an aggregate over fitted segments that cover no rows */
  KELVA_ERR_NOTFOUND = -7, /* unknown column, block past the last, or no rows to answer from */
  KELVA_ERR_NOTIMPL = -8,  /* reserved */
  KELVA_ERR_CORRUPT = -9,  /* a block's CRC-32C does not match its bytes */
  KELVA_ERR_VERSION = -10, /* a file's format version is 0 or above 6 */
  KELVA_ERR_FULL = -11     /* a file can take no more rows (512 blocks of 4096 rows) */
} kelva_status_t;

/* Constant message for a status; "unknown error" outside -11..0. */
KELVA_API const char *kelva_status_str(kelva_status_t status);

/* KELVA_VERSION_NUMBER of the library linked in (which may differ from this header's). */
KELVA_API unsigned kelva_version(void);

/* ---- Last error ------------------------------------------------------------------------ */

/* What the last failing call on this thread reported: its status and a message with the
 * context (the path and the system's reason, the column asked for and the names the file
 * has, the counts that did not match). */
typedef struct kelva_error {
  kelva_status_t status;
  char message[512]; /* zero-terminated */
} kelva_error_t;

/* This thread's last failure; status KELVA_OK and an empty message before any. Every failing
 * call (a status other than KELVA_OK, or NULL from an open) sets it; successful calls leave
 * it alone. Never NULL; valid until the next call on this thread. */
KELVA_API const kelva_error_t *kelva_last_error(void);

/* ---- Column types and comparison operators --------------------------------------------- */

/* Like the status, every public enumeration has int as its underlying type in C++, so any
 * int a C caller passes is a valid value: column types are not checked, and an operator
 * outside 0..4 lets no row pass. */
typedef enum kelva_coltype KELVA_ENUM_BASE {
  KELVA_COL_FLOAT64 = 0,
  KELVA_COL_FLOAT32 = 1,
  KELVA_COL_INT64 = 2,
  KELVA_COL_INT32 = 3
} kelva_coltype_t;

typedef enum kelva_cmp KELVA_ENUM_BASE {
  KELVA_CMP_GT = 0,
  KELVA_CMP_GTE = 1,
  KELVA_CMP_LT = 2,
  KELVA_CMP_LTE = 3,
  KELVA_CMP_EQ = 4
} kelva_cmp_t;

/* ---- Opaque handles -------------------------------------------------------------------- */

typedef struct kelva_writer kelva_writer_t;
typedef struct kelva_reader kelva_reader_t;
typedef struct kelva_store kelva_store_t;

/* ---- Public records -------------------------------------------------------------------- */

/* Writer options; a NULL pointer stands for a record of zeros. */
typedef struct kelva_opts {
  double epsilon;                        /* global error bound; <= 0: none given */
  double col_epsilon[KELVA_MAX_COLUMNS]; /* per-column bound; > 0 replaces epsilon */
  uint32_t block_size;                   /* not read: blocks always hold up to 4096 rows */
  uint64_t col_skip;                     /* bit i set: column i stored raw, never routed */
} kelva_opts_t;

/* Extended writer options, for kelva_writer_open_ex. Set size to sizeof(kelva_opts_ex_t):
   it tells the library which version of the record the caller was built with, so fields
   can be added later without changing kelva_opts_t. */
typedef struct kelva_opts_ex {
  uint32_t size;     /* sizeof(kelva_opts_ex_t) */
  uint32_t flags;    /* KELVA_WRITE_* bits; unknown bits are refused */
  kelva_opts_t opts; /* the plain options */
} kelva_opts_ex_t;

/* Segment columns with a bound above 0 are stored as their models only, without the
   per-row residuals that bring reads to within 0.5e-6: files get much smaller, and values,
   scans and aggregates come back within the column's bound, as their error bounds say.
   Columns without a bound keep their residuals. */
#define KELVA_WRITE_MODELS_ONLY 0x1u

/* Grid blocks keep bit-packed frames instead of the entropy-coded or banded frames the
   writer picks when they are smaller. Rows of coded frames decode 4 to 6 times slower
   (about 5 ns a row against 1 ns), those of banded frames 1.3 to 1.7 times (1.2 to 1.8 ns),
   so on the columns that take them (smooth, decimal and random-walk series,
   mostly) 1000-bucket queries and value_at run about twice as fast and scans of 1000 rows 3
   to 5 times as fast. The cost is the bytes the coded frames saved: from about 1 % on random
   walks stored exactly to twice the bytes on smooth or decimal series of few bits a row;
   other columns are unchanged. Values, bounds and every other choice of the writer are as
   without the flag. Files whose only need for format version 5 or 7 was coded or banded
   frames stay version 4, readable by the readers of that version. */
#define KELVA_WRITE_FAST_READS 0x2u

/* Answer of a single-column query. */
typedef struct kelva_result {
  double value;          /* mean, sum, minimum, maximum, variance or conditional mean */
  double error_bound;    /* bound on |value - answer over the values written| */
  uint64_t rows_scanned; /* rows the answer covers */
  double pct_data_read;  /* percentage of stored rows taken into account */
  double pct_algebraic;  /* percentage of covered rows answered without decoding values */
} kelva_result_t;

/* Codec identifiers as col_codec reports them: 0 linear segments, 1 cubic segments, 3 raw
 * values, 6 run-length, 7 decimal, 8 and 9 quantised to 8 and 16 bits; KELVA_CODEC_UNKNOWN
 * when no block of the column could be read (or the file has no blocks). */
#define KELVA_CODEC_UNKNOWN 255
/* A col_compressed_bytes entry that some damaged block leaves unknowable. */
#define KELVA_BYTES_UNKNOWN UINT64_MAX

/* File summary filled by kelva_inspect. Entries from num_cols on are left as passed in. */
typedef struct kelva_file_info {
  uint32_t num_blocks;
  uint64_t total_rows;
  uint32_t num_cols;
  double epsilon_b;
  int64_t ts_min; /* smallest first timestamp of a block; 0 without blocks */
  int64_t ts_max; /* largest last timestamp of a block; 0 without blocks */
  char col_names[KELVA_MAX_COLUMNS][64];
  uint8_t col_codec[KELVA_MAX_COLUMNS]; /* codec used by most of the column's blocks */
  /* bytes of the column's entries in all blocks; KELVA_BYTES_UNKNOWN when a block whose
   * checksum fails or whose entries cannot be walked hides the column's entry */
  uint64_t col_compressed_bytes[KELVA_MAX_COLUMNS];
} kelva_file_info_t;

/* What an open reader serves, filled by kelva_reader_info. Size the buffers of
 * kelva_query_scan (max_rows * num_cols values when col_names is NULL) and
 * kelva_query_value_at (num_cols values) from num_cols. Entries from num_cols on are 0. */
/* The record has no tag: in C++ a tag kelva_reader_info would clash with the function. */
typedef struct {
  uint32_t num_cols;
  uint32_t num_blocks;
  uint64_t total_rows;
  int64_t ts_min; /* as in kelva_file_info_t */
  int64_t ts_max;
  double epsilon_b;
  char col_names[KELVA_MAX_COLUMNS][64];
  int32_t col_types[KELVA_MAX_COLUMNS]; /* kelva_coltype_t values */
  uint8_t col_codec[KELVA_MAX_COLUMNS]; /* codec used by most of the column's blocks */
} kelva_reader_info_t;

/* Tiered store options; a NULL pointer means all fields zero. */
typedef struct kelva_store_opts {
  double epsilon_b;            /* global error bound, written into the cold file's header */
  uint32_t warm_max_blocks;    /* 0 means 256 */
  uint32_t warm_max_memory_mb; /* 0 means 16 */
  const char *cold_path;       /* NULL: blocks kept in memory only */
} kelva_store_opts_t;

/* ---- File writer ----------------------------------------------------------------------- */

/* Opens a writer for a new file at path. The rows go to a temporary file in the same
 * directory, named "<path>.tmp-XXXXXX" (six random letters and digits); only a successful
 * kelva_writer_close puts the complete file at path (fsync, rename over path, fsync of the
 * directory). So path always holds its previous file or the complete new one, and readers
 * that have the previous file open keep reading it. A symbolic link at path is followed.
 * Column names must be 1 to 63 bytes long and distinct; path must not name anything but a
 * regular file. NULL on any failure (nothing is created then); kelva_last_error() says why. */
KELVA_API kelva_writer_t *kelva_writer_open(const char *path, const char *const *col_names,
                                            const kelva_coltype_t *col_types, size_t num_cols,
                                            const kelva_opts_t *opts);
/* kelva_writer_open with extended options (NULL: all zero). NULL also when opts->size is
   not the size of a record this library knows or opts->flags has unknown bits. */
KELVA_API kelva_writer_t *kelva_writer_open_ex(const char *path, const char *const *col_names,
                                               const kelva_coltype_t *col_types, size_t num_cols,
                                               const kelva_opts_ex_t *opts);
/* Adds one row of exactly num_cols values. Rows must come in time order: a timestamp below
 * the previous row's is refused with KELVA_ERR_PARAM (equal timestamps are allowed). A file
 * holds at most 512 blocks of 4096 rows; the first row beyond is refused with KELVA_ERR_FULL.
 * A refused row is not stored and the writer stays usable. Accepted rows reach the
 * temporary file block by block (every 4096 rows, and at close). After a failed write to
 * the temporary file (a full disk) every call fails with KELVA_ERR_IO. */
KELVA_API kelva_status_t kelva_writer_add_row(kelva_writer_t *writer, int64_t ts,
                                              const double *values, size_t num_values);
/* Adds num_rows rows: ts[i] with values[i*num_cols .. i*num_cols + num_cols) (row-major),
 * under the rules of kelva_writer_add_row. Every row (value count, time order after the
 * previous row and within the batch, room in the file) is checked before any is stored:
 * a refused batch stores nothing and returns the status of its first failing row. Only a
 * failed write to the temporary file can stop a batch part way. *rows_stored (may be NULL)
 * gets the number of rows stored. */
KELVA_API kelva_status_t kelva_writer_add_rows(kelva_writer_t *writer, const int64_t *ts,
                                               const double *values, size_t num_rows,
                                               size_t num_cols, size_t *rows_stored);
/* Writes the last block and the footer and puts the file at path; the handle is gone
 * afterwards, whatever the status. On failure (KELVA_ERR_IO for a failed write, flush, fsync
 * or rename) path keeps its previous file and the temporary file stays, holding every block
 * written before the failure; kelva_last_error() names it and kelva_repair rebuilds a file
 * from it. A process that dies before close leaves its temporary file the same way. */
KELVA_API kelva_status_t kelva_writer_close(kelva_writer_t *writer);

/* ---- Reader, verification and inspection ----------------------------------------------- */

/* Opens a data file for queries (memory mapping, else positional reads). NULL on failure,
 * also for a file whose header or footer is damaged or cut short: the footer must describe
 * blocks that fit between header and footer, in order, with 1 to 4096 rows each.
 *
 * One reader may serve queries from several threads at once, on either path; only
 * kelva_reader_close must not overlap any other call on it. Each block's CRC-32C is checked
 * the first time a query reads the block (once per reader); a query that needs a damaged
 * block fails with KELVA_ERR_CORRUPT. Answers from the footer alone (count, and sum, mean,
 * min and max without a window) read no block; nor does a query read the blocks a window
 * holds whole when their footer statistics give its answer (on both paths alike). */
KELVA_API kelva_reader_t *kelva_reader_open(const char *path);
KELVA_API kelva_status_t kelva_reader_close(kelva_reader_t *reader);
/* Columns, names, types, codecs, rows and time range of an open reader; the codecs are read
 * from the blocks (each block read once). KELVA_ERR_PARAM for a NULL argument. */
KELVA_API kelva_status_t kelva_reader_info(kelva_reader_t *reader, kelva_reader_info_t *info);
/* Reads every block once; counts blocks read in full and those whose CRC-32C failed. A block
 * whose index entry cannot be right (outside the file, too short for its checksum,
 * overlapping the one before) counts as checked and corrupt. */
KELVA_API kelva_status_t kelva_verify(const char *path, uint32_t *blocks_checked,
                                      uint32_t *blocks_corrupt);
/* Summarises a data file; fills what the footer gives even when some blocks are damaged.
 * KELVA_ERR_IO when the file cannot be opened as a reader. */
KELVA_API kelva_status_t kelva_inspect(const char *path, kelva_file_info_t *info);

/* Rebuilds a complete data file at dst_path from every intact block of src_path: the
 * temporary file "<path>.tmp-XXXXXX" a writer leaves when it fails (a full disk) or its
 * process dies before close, or a finished file with a damaged block or footer. A block is
 * intact when it lies wholly in the file, its CRC-32C matches and it decodes; the blocks are
 * found by walking them from the header up to the first that is not intact, or through the
 * footer when the file has one and that finds more. Footer statistics of segment-coded blocks
 * rebuilt without a footer come from their decoded values (within 0.5e-6 of those written,
 * or within the column's bound when the residuals were not stored); they are flagged, so that
 * queries answer those blocks from their segments with the segments' bound, and the file then
 * says format version 6 (earlier readers refuse it); otherwise it says version 3, or the
 * source's version from 4 on.
 * dst_path is written like a writer's file (temporary file, then rename); it may equal
 * src_path. *blocks_kept and *rows_kept (each may be NULL) get what the new file holds. */
KELVA_API kelva_status_t kelva_repair(const char *src_path, const char *dst_path,
                                      uint32_t *blocks_kept, uint64_t *rows_kept);

/* ---- Queries on a reader; t_start/t_end in ns, 0 = unbounded, both inclusive ------------ */

/* Windows: t_start = 0 means "from the first row", t_end = 0 "to the last row"; so a window
 * cannot end at exactly timestamp 0 (a row at 0 is reached by an open start). The point
 * lookup kelva_query_value_at has no such mark: it looks up exactly the ts given, 0 too.
 *
 * Rows: scan, value_at and downsample give back the values of raw, run-length and decimal
 * blocks (and exact grid blocks) bit for bit, and restore segment rows from their model
 * and residual, within 0.5e-6 plus the rounding of the restoring (within the column's
 * bound where the file keeps only the models); value_at reports each value's bound.
 * Aggregates answer from statistics and fitted models; each error_bound holds against the
 * exact answer over the values written, the floating-point rounding included. */

/* NaN values: min and max skip them (NaN only when every value taken is NaN); sum, mean and
 * variance follow IEEE arithmetic, so one NaN among the rows taken makes them NaN;
 * mean_where never counts a NaN row (every comparison with NaN is false); downsample,
 * value_at and scan return the NaN values as stored. */

KELVA_API kelva_status_t kelva_query_mean(kelva_reader_t *reader, const char *column,
                                          int64_t t_start, int64_t t_end, kelva_result_t *result);
KELVA_API kelva_status_t kelva_query_sum(kelva_reader_t *reader, const char *column,
                                         int64_t t_start, int64_t t_end, kelva_result_t *result);
KELVA_API kelva_status_t kelva_query_count(kelva_reader_t *reader, int64_t t_start, int64_t t_end,
                                           uint64_t *count);
KELVA_API kelva_status_t kelva_query_min(kelva_reader_t *reader, const char *column,
                                         int64_t t_start, int64_t t_end, kelva_result_t *result);
KELVA_API kelva_status_t kelva_query_max(kelva_reader_t *reader, const char *column,
                                         int64_t t_start, int64_t t_end, kelva_result_t *result);
KELVA_API kelva_status_t kelva_query_variance(kelva_reader_t *reader, const char *column,
                                              int64_t t_start, int64_t t_end,
                                              kelva_result_t *result);
KELVA_API kelva_status_t kelva_query_mean_where(kelva_reader_t *reader, const char *column,
                                                int64_t t_start, int64_t t_end, double threshold,
                                                kelva_cmp_t op, kelva_result_t *result);
/* Fills num_points values (and their timestamps when out_ts is not NULL). */
KELVA_API kelva_status_t kelva_query_downsample(kelva_reader_t *reader, const char *column,
                                                int64_t t_start, int64_t t_end, uint32_t num_points,
                                                double *out_values, int64_t *out_ts);
/* Values of the row at exactly ts (ts = 0 included); col_names NULL means every column of the file.
 * Let k be the number of columns covered (num_names, or with col_names NULL the num_cols that
 * kelva_reader_info reports; at most 64): out_values needs room for k values and
 * out_error_bounds (may be NULL) for k bounds. With col_names NULL a nonzero num_names is
 * taken as that room, and a file of more columns is KELVA_ERR_MEMORY. An error bound is -1
 * (and the value NaN) for a column missing from the row's block. */
KELVA_API kelva_status_t kelva_query_value_at(kelva_reader_t *reader, const char *const *col_names,
                                              uint32_t num_names, int64_t ts, double *out_values,
                                              double *out_error_bounds, uint32_t *out_num_cols);
/* Rows of a window, row-major, at most max_rows of them. With k columns covered (as for
 * value_at, also for a nonzero num_names with col_names NULL), out_values needs room for
 * max_rows * k values (value of row r, column j at r * k + j; max_rows * k must stay below
 * 2^32) and out_ts (may be NULL) for max_rows timestamps. out_rows and out_num_cols may be
 * NULL. */
KELVA_API kelva_status_t kelva_query_scan(kelva_reader_t *reader, const char *const *col_names,
                                          uint32_t num_names, int64_t t_start, int64_t t_end,
                                          double *out_values, int64_t *out_ts, uint32_t max_rows,
                                          uint32_t *out_rows, uint32_t *out_num_cols);

/* One equal-width time bucket of kelva_query_buckets. A bucket without rows has count 0 and
 * NaN in every value and bound; each bound holds against the values written. */
typedef struct kelva_bucket {
  int64_t t_start;   /* first timestamp the bucket covers */
  int64_t t_end;     /* last timestamp it covers; t_start - 1 for a bucket of no width */
  uint64_t count;    /* rows in the bucket */
  double mean;       /* mean of its rows */
  double mean_bound; /* bound on |mean - mean of the values written| */
  double min;
  double min_bound;
  double max;
  double max_bound;
} kelva_bucket_t;

/* Splits [t_start, t_end] (an open end: the data's first or last timestamp) into num_buckets
 * buckets of equal width, widths differing by at most 1 ns, and fills out_buckets[0 ..
 * num_buckets - 1]. Buckets are answered from block statistics and fitted segments where
 * they cover whole blocks or segments, and from the rows otherwise. KELVA_ERR_PARAM for a null
 * pointer, num_buckets 0 or t_end < t_start when both are set; KELVA_ERR_NOTFOUND for an
 * unknown column or, without both bounds, a data set without rows. */
KELVA_API kelva_status_t kelva_query_buckets(kelva_reader_t *reader, const char *column,
                                             int64_t t_start, int64_t t_end, uint32_t num_buckets,
                                             kelva_bucket_t *out_buckets);
/* Downsampling for plots that keeps every extreme: per bucket of kelva_query_buckets its first,
 * smallest, largest and last row, in time order and each row once, so at most 4 * num_buckets
 * points (the arrays need that room; num_buckets at most 2^30). *out_points gets the number
 * written; out_ts may be NULL. Statuses as for kelva_query_buckets. */
KELVA_API kelva_status_t kelva_query_downsample_m4(kelva_reader_t *reader, const char *column,
                                                   int64_t t_start, int64_t t_end,
                                                   uint32_t num_buckets, double *out_values,
                                                   int64_t *out_ts, uint32_t *out_points);

/* ---- Tiered store ------------------------------------------------------------------------
 * Rows are pushed one at a time or in batches; queries answer on every row pushed so far. The
 * newest rows wait in a buffer of 4096, recent blocks stay compressed in memory (at most
 * warm_max_blocks and warm_max_memory_mb), older ones go to the optional cold file, which is a
 * complete data file at every moment (readable with kelva_reader_open) and, after close, holds
 * every row pushed. Rows may come out of order within the newest 4096; a row older than the
 * newest row already compressed into a block is refused with KELVA_ERR_PARAM. A store with a
 * cold file refuses, with KELVA_ERR_FULL, a row that would need a 513th block in that file. */

/* New store with the given columns; NULL on failure. With opts->cold_path, the file there is
 * replaced by a new cold file (the old one stays until the new one is in place). */
KELVA_API kelva_store_t *kelva_store_create(const char *const *col_names,
                                            const kelva_coltype_t *col_types, uint32_t num_cols,
                                            const kelva_store_opts_t *opts);
/* Store over an existing data file, serving its rows and appending new ones to it (a file it
 * cannot write is only served: pushes get KELVA_ERR_IO). The cold file of a store that did not
 * close keeps the intact blocks written after its last sync: they are served too, and the
 * open syncs them into the file's footer. Only the warm limits of opts are used. NULL on
 * failure. */
KELVA_API kelva_store_t *kelva_store_open(const char *path, const kelva_store_opts_t *opts);
/* Adds one row of exactly num_cols values. A refused row is not stored. */
KELVA_API kelva_status_t kelva_store_push(kelva_store_t *store, int64_t ts, const double *values,
                                          size_t num_values);
/* Adds num_rows rows (values row-major, num_cols a row). Every row is checked before any is
 * stored; the status is that of the first refused row. rows_stored (may be NULL) gets the
 * rows stored, which is fewer than num_rows only when a write fails part way. */
KELVA_API kelva_status_t kelva_store_push_rows(kelva_store_t *store, const int64_t *ts,
                                               const double *values, size_t num_rows,
                                               size_t num_cols, size_t *rows_stored);
/* Writes every row pushed so far into the cold file, which then lists them in its footer, and
 * flushes the file to disk. Without a cold file, compresses the buffered rows. */
KELVA_API kelva_status_t kelva_store_sync(kelva_store_t *store);
/* Syncs, leaves the cold file compact and frees the store; the handle is gone afterwards.
 * KELVA_ERR_IO when the cold file could not take every row. */
KELVA_API kelva_status_t kelva_store_close(kelva_store_t *store);
/* Queries over every row pushed so far, as the reader's; the result is written only on success. */
KELVA_API kelva_status_t kelva_store_query_mean(kelva_store_t *store, const char *column,
                                                int64_t t_start, int64_t t_end,
                                                kelva_result_t *result);
KELVA_API kelva_status_t kelva_store_query_min(kelva_store_t *store, const char *column,
                                               int64_t t_start, int64_t t_end,
                                               kelva_result_t *result);
KELVA_API kelva_status_t kelva_store_query_max(kelva_store_t *store, const char *column,
                                               int64_t t_start, int64_t t_end,
                                               kelva_result_t *result);
KELVA_API kelva_status_t kelva_store_query_count(kelva_store_t *store, int64_t t_start,
                                                 int64_t t_end, uint64_t *count);

/* ---- Partitioned store (native callers) --------------------------------------------------
 *
 * Rows go into one data file per hour, day or 30-day month (counted from timestamp 0) in
 * one directory, beside a text manifest "kelva.manifest" listing the finished partitions.
 * Only finished partitions are durable: a partition is finished when a row of another
 * period arrives, when its file is full, when a row is older than rows it already stored,
 * at max_part_rows, and at every sync and close. Rows of an already finished period start a
 * new file for that period. The manifest is replaced atomically, so a crash leaves the old
 * or the new one; partition files it does not list are never counted, and open removes them
 * when it read a manifest. One handle at a time per directory. Failures set
 * kelva_last_error(). */

typedef struct kelva_partition kelva_partition_t;

#define KELVA_PARTITION_HOUR 0
#define KELVA_PARTITION_DAY 1
#define KELVA_PARTITION_MONTH 2 /* 30 days of 86400 s */

/* A column of a partitioned store (the layout the data file's descriptors have in memory). */
typedef struct kelva_column_desc {
  char name[64];  /* 1 to 63 bytes, zero-terminated; no space, colon or control character,
                     not beginning with "eps=" (the manifest could not read it back) */
  uint32_t type;  /* kelva_coltype_t */
  uint32_t codec; /* not read */
  double epsilon; /* not read */
} kelva_column_desc_t;

typedef struct kelva_partition_config {
  char dir[512];        /* directory, 1 to 511 bytes; created (one level) when missing */
  uint32_t granularity; /* KELVA_PARTITION_HOUR, _DAY or _MONTH; other values: day */
  kelva_column_desc_t columns[KELVA_MAX_COLUMNS];
  uint32_t num_cols;         /* 1 to 64 */
  double epsilon;            /* error bound of every partition file */
  uint32_t warm_max_blocks;  /* of each partition's tiered store; 0 means 256 */
  double warm_max_memory_mb; /* > 0: truncated to whole MiB (0 then means 16); else 16 */
  uint64_t max_part_rows;    /* most rows per partition file; 0: no limit */
} kelva_partition_config_t;

/* Opens (or starts) the directory. KELVA_ERR_PARAM for a bad configuration, KELVA_ERR_IO when
 * the directory cannot be made or used, KELVA_ERR_FORMAT for a manifest that cannot be read. */
KELVA_API kelva_status_t kelva_partition_open(kelva_partition_t **out,
                                              const kelva_partition_config_t *config);
/* Adds one row of exactly num_cols values. A failed row is not stored. */
KELVA_API kelva_status_t kelva_partition_push(kelva_partition_t *part, int64_t ts,
                                              const double *values, uint32_t num_values);
/* Finishes the active partition: every row pushed so far is durable once this returns OK. */
KELVA_API kelva_status_t kelva_partition_sync(kelva_partition_t *part);
/* Syncs and frees the handle (also when the sync fails, which is then the result). */
KELVA_API kelva_status_t kelva_partition_close(kelva_partition_t *part);
/* Queries over every partition overlapping the window and the active one; the error bound
 * holds for the combined answer. */
KELVA_API kelva_status_t kelva_partition_query_mean(kelva_partition_t *part, const char *column,
                                                    int64_t t_start, int64_t t_end,
                                                    kelva_result_t *result);
KELVA_API kelva_status_t kelva_partition_query_min(kelva_partition_t *part, const char *column,
                                                   int64_t t_start, int64_t t_end,
                                                   kelva_result_t *result);
KELVA_API kelva_status_t kelva_partition_query_max(kelva_partition_t *part, const char *column,
                                                   int64_t t_start, int64_t t_end,
                                                   kelva_result_t *result);
/* The count goes to value and rows_scanned. */
KELVA_API kelva_status_t kelva_partition_query_count(kelva_partition_t *part, int64_t t_start,
                                                     int64_t t_end, kelva_result_t *result);
/* Finished partitions listed in the manifest; 0 for NULL. */
KELVA_API uint32_t kelva_partition_num_parts(const kelva_partition_t *part);
/* Merges the finished partitions overlapping the window (the earliest, in time order, whose
 * 512 blocks fit one file) into one new file that replaces them in the manifest; the active
 * partition is not touched. Block records are copied unchanged, except that short blocks
 * stored exactly are merged into full ones, so every answer keeps a true bound. A partition
 * that cannot be read in full abandons the compaction with its status, changing nothing. */
KELVA_API kelva_status_t kelva_partition_compact(kelva_partition_t *part, int64_t t_start,
                                                 int64_t t_end);

/* ---- Numeric kernels ------------------------------------------------------------------- */

/* Byte k of element i goes to position k*n + i. Source and destination must not overlap. */
KELVA_API void kelva_byte_shuffle(const uint8_t *src, uint8_t *dst, uint64_t n, uint64_t width);
KELVA_API void kelva_byte_unshuffle(const uint8_t *src, uint8_t *dst, uint64_t n, uint64_t width);
/* Evaluates c0 + c1 T1 + c2 T2 + c3 T3 at n points spread evenly over [-1, 1]. */
KELVA_API void kelva_cheb_eval_batch(const double *coeffs, uint64_t n, double *out);
/* Sum, min, max, sum of squares and non-zero count, in row order. */
KELVA_API void kelva_stats_reduce(const double *values, uint64_t n, double *sum, double *min,
                                  double *max, double *sum_sq, uint64_t *nonzero);
/* Continues a finished CRC-32C (Castagnoli) over more bytes; start from 0. */
KELVA_API uint32_t kelva_crc32c(uint32_t crc, const void *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KELVA_H */
