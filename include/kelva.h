/* Kelva: compressed numeric time series with queries answered from the compressed form.
 *
 * The one public header. Plain C, usable from C and C++. Every operation returns a
 * kelva_status_t (0 on success, negative on failure) and writes results through
 * out-parameters; operations that create a handle return it, or NULL on failure. */
#ifndef KELVA_H
#define KELVA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Limits ---------------------------------------------------------------------------- */

#define KELVA_MAX_COLUMNS 64  /* columns per file, writer, reader or store: 1 to 64 */
#define KELVA_MAX_NAME_LEN 63 /* bytes of a column name, without the terminating zero */
#define KELVA_BLOCK_ROWS 4096 /* rows per block */
#define KELVA_MAX_BLOCKS 512  /* blocks per file */

/* ---- Status codes ---------------------------------------------------------------------- */

/* Any int may travel as a status (kelva_status_str answers "unknown error" outside -10..0),
 * so in C++ the enumeration has int as its fixed underlying type and every int is valid. */
#ifdef __cplusplus
#define KELVA_STATUS_BASE : int
#else
#define KELVA_STATUS_BASE
#endif
typedef enum kelva_status KELVA_STATUS_BASE {
  KELVA_OK = 0,
  KELVA_ERR_IO = -1,     /* a file read, write or positioning failed, or a file cannot be opened */
  KELVA_ERR_FORMAT = -2, /* a file or block does not have the data file layout */
  KELVA_ERR_MEMORY = -3, /* allocation failed, an output buffer is too small, 512 blocks reached */
  KELVA_ERR_PARAM = -4,  /* a required pointer is null, a count or index is out of range */
  KELVA_ERR_CODEC = -5,  /* a codec cannot encode a column, or a statistic is undefined */
  KELVA_ERR_QUERY = -6,  /* an aggregate over fitted segments that cover no rows */
  KELVA_ERR_NOTFOUND = -7, /* unknown column, block past the last, or no rows to answer from */
  KELVA_ERR_NOTIMPL = -8,  /* reserved */
  KELVA_ERR_CORRUPT = -9,  /* a block's CRC-32C does not match its bytes */
  KELVA_ERR_VERSION = -10  /* a file's format version is 0 or above 3 */
} kelva_status_t;

/* Constant message for a status; "unknown error" outside -10..0. */
const char *kelva_status_str(kelva_status_t status);

/* ---- Column types and comparison operators --------------------------------------------- */

typedef enum kelva_coltype {
  KELVA_COL_FLOAT64 = 0,
  KELVA_COL_FLOAT32 = 1,
  KELVA_COL_INT64 = 2,
  KELVA_COL_INT32 = 3
} kelva_coltype_t;

typedef enum kelva_cmp {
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

/* Creates (or truncates) the file at path and writes its header. NULL on any failure. */
kelva_writer_t *kelva_writer_open(const char *path, const char *const *col_names,
                                  const kelva_coltype_t *col_types, size_t num_cols,
                                  const kelva_opts_t *opts);
/* Adds one row; exactly num_cols values. A failed row is not stored. */
kelva_status_t kelva_writer_add_row(kelva_writer_t *writer, int64_t ts, const double *values,
                                    size_t num_values);
/* Writes the last block and the footer, closes the file; the handle is gone afterwards. */
kelva_status_t kelva_writer_close(kelva_writer_t *writer);

/* ---- Reader, verification and inspection ----------------------------------------------- */

/* Opens a data file for queries (memory mapping, else positional reads). NULL on failure,
 * also for a file whose header or footer is damaged or cut short: the footer must describe
 * blocks that fit between header and footer, in order, with 1 to 4096 rows each.
 *
 * One reader may serve queries from several threads at once, on either path; only
 * kelva_reader_close must not overlap any other call on it. Each block's CRC-32C is checked
 * the first time a query reads the block (once per reader); a query that needs a damaged
 * block fails with KELVA_ERR_CORRUPT. Answers from the footer alone (count, and sum, mean,
 * min and max without a window) read no block. */
kelva_reader_t *kelva_reader_open(const char *path);
kelva_status_t kelva_reader_close(kelva_reader_t *reader);
/* Columns, names, types, codecs, rows and time range of an open reader; the codecs are read
 * from the blocks (each block read once). KELVA_ERR_PARAM for a NULL argument. */
kelva_status_t kelva_reader_info(kelva_reader_t *reader, kelva_reader_info_t *info);
/* Reads every block once; counts blocks read in full and those whose CRC-32C failed. A block
 * whose index entry cannot be right (outside the file, too short for its checksum,
 * overlapping the one before) counts as checked and corrupt. */
kelva_status_t kelva_verify(const char *path, uint32_t *blocks_checked, uint32_t *blocks_corrupt);
/* Summarises a data file; fills what the footer gives even when some blocks are damaged.
 * KELVA_ERR_IO when the file cannot be opened as a reader. */
kelva_status_t kelva_inspect(const char *path, kelva_file_info_t *info);

/* ---- Queries on a reader; t_start/t_end in ns, 0 = unbounded, both inclusive ------------ */

/* NaN values: min and max skip them (NaN only when every value taken is NaN); sum, mean and
 * variance follow IEEE arithmetic, so one NaN among the rows taken makes them NaN;
 * mean_where never counts a NaN row (every comparison with NaN is false); downsample,
 * value_at and scan return the NaN values as stored. */

kelva_status_t kelva_query_mean(kelva_reader_t *reader, const char *column, int64_t t_start,
                                int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_sum(kelva_reader_t *reader, const char *column, int64_t t_start,
                               int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_count(kelva_reader_t *reader, int64_t t_start, int64_t t_end,
                                 uint64_t *count);
kelva_status_t kelva_query_min(kelva_reader_t *reader, const char *column, int64_t t_start,
                               int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_max(kelva_reader_t *reader, const char *column, int64_t t_start,
                               int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_variance(kelva_reader_t *reader, const char *column, int64_t t_start,
                                    int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_mean_where(kelva_reader_t *reader, const char *column, int64_t t_start,
                                      int64_t t_end, double threshold, kelva_cmp_t op,
                                      kelva_result_t *result);
/* Fills num_points values (and their timestamps when out_ts is not NULL). */
kelva_status_t kelva_query_downsample(kelva_reader_t *reader, const char *column, int64_t t_start,
                                      int64_t t_end, uint32_t num_points, double *out_values,
                                      int64_t *out_ts);
/* Values of the row at exactly ts; col_names NULL means every column of the file, and then
 * out_values (and out_error_bounds) must hold kelva_reader_info's num_cols values: a nonzero
 * num_names is taken as their capacity, and KELVA_ERR_MEMORY is returned when the file has
 * more columns. */
kelva_status_t kelva_query_value_at(kelva_reader_t *reader, const char *const *col_names,
                                    uint32_t num_names, int64_t ts, double *out_values,
                                    double *out_error_bounds, uint32_t *out_num_cols);
/* Rows of a window, row-major, at most max_rows of them, one value per column named (per
 * column of the file when col_names is NULL: size out_values as max_rows times
 * kelva_reader_info's num_cols; a nonzero num_names is then taken as the column capacity and
 * a file with more columns is KELVA_ERR_MEMORY). */
kelva_status_t kelva_query_scan(kelva_reader_t *reader, const char *const *col_names,
                                uint32_t num_names, int64_t t_start, int64_t t_end,
                                double *out_values, int64_t *out_ts, uint32_t max_rows,
                                uint32_t *out_rows, uint32_t *out_num_cols);

/* ---- Numeric kernels ------------------------------------------------------------------- */

/* Byte k of element i goes to position k*n + i. Source and destination must not overlap. */
void kelva_byte_shuffle(const uint8_t *src, uint8_t *dst, uint64_t n, uint64_t width);
void kelva_byte_unshuffle(const uint8_t *src, uint8_t *dst, uint64_t n, uint64_t width);
/* Evaluates c0 + c1 T1 + c2 T2 + c3 T3 at n points spread evenly over [-1, 1]. */
void kelva_cheb_eval_batch(const double *coeffs, uint64_t n, double *out);
/* Sum, min, max, sum of squares and non-zero count, in row order. */
void kelva_stats_reduce(const double *values, uint64_t n, double *sum, double *min, double *max,
                        double *sum_sq, uint64_t *nonzero);
/* Continues a finished CRC-32C (Castagnoli) over more bytes; start from 0. */
uint32_t kelva_crc32c(uint32_t crc, const void *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KELVA_H */
