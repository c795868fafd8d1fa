"""Generates the C sources of the two CFFI modules of the kelva package.

``kelva._kelva_cffi`` publishes the curated declarations below and nothing else;
``kelva._kelva_ext`` adds the batch and diagnostic entry points and shares the
first module's types through ``ffi.include``. Both are out-of-line API-mode
modules: CFFI writes C code that calls the library directly, releasing the GIL
and keeping errno around every call.

Every record, field offset, field width and enumerator value of the
declarations is checked against ``kelva.h`` when the generated code is compiled
(``_Static_assert``), so a drift between the two stops the build.

Usage: build_ffi.py OUT_DIR
"""

from __future__ import annotations

import sys
from pathlib import Path

import cffi

# Declarations of kelva._kelva_cffi: the library's vocabulary, the file writer, the
# reader with its queries, verification, inspection and the tiered store. The generator
# carries no const, so text and arrays are plain pointers.
CORE_TYPES = """
typedef enum kelva_status {
    KELVA_OK = 0,
    KELVA_ERR_IO = -1,
    KELVA_ERR_FORMAT = -2,
    KELVA_ERR_MEMORY = -3,
    KELVA_ERR_PARAM = -4,
    KELVA_ERR_CODEC = -5,
    KELVA_ERR_QUERY = -6,
    KELVA_ERR_NOTFOUND = -7,
    KELVA_ERR_NOTIMPL = -8,
    KELVA_ERR_CORRUPT = -9,
    KELVA_ERR_VERSION = -10
} kelva_status_t;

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

typedef struct kelva_writer kelva_writer_t;
typedef struct kelva_reader kelva_reader_t;
typedef struct kelva_store kelva_store_t;

typedef struct kelva_opts {
    double epsilon;
    double col_epsilon[64];
    uint32_t block_size;
    uint64_t col_skip;
} kelva_opts_t;

typedef struct kelva_result {
    double value;
    double error_bound;
    uint64_t rows_scanned;
    double pct_data_read;
    double pct_algebraic;
} kelva_result_t;

typedef struct kelva_file_info {
    uint32_t num_blocks;
    uint64_t total_rows;
    uint32_t num_cols;
    double epsilon_b;
    int64_t ts_min;
    int64_t ts_max;
    char col_names[64][64];
    uint8_t col_codec[64];
    uint64_t col_compressed_bytes[64];
} kelva_file_info_t;

typedef struct kelva_store_opts {
    double epsilon_b;
    uint32_t warm_max_blocks;
    uint32_t warm_max_memory_mb;
    char *cold_path;
} kelva_store_opts_t;

"""

CORE_FUNCTIONS = """
char *kelva_status_str(kelva_status_t status);

kelva_writer_t *kelva_writer_open(char *path, char **col_names, kelva_coltype_t *col_types,
                                  size_t num_cols, kelva_opts_t *opts);
kelva_status_t kelva_writer_add_row(kelva_writer_t *writer, int64_t ts, double *values,
                                    size_t num_values);
kelva_status_t kelva_writer_close(kelva_writer_t *writer);

kelva_reader_t *kelva_reader_open(char *path);
kelva_status_t kelva_reader_close(kelva_reader_t *reader);
kelva_status_t kelva_verify(char *path, uint32_t *blocks_checked, uint32_t *blocks_corrupt);
kelva_status_t kelva_inspect(char *path, kelva_file_info_t *info);

kelva_status_t kelva_query_mean(kelva_reader_t *reader, char *column, int64_t t_start,
                                int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_sum(kelva_reader_t *reader, char *column, int64_t t_start,
                               int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_min(kelva_reader_t *reader, char *column, int64_t t_start,
                               int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_max(kelva_reader_t *reader, char *column, int64_t t_start,
                               int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_variance(kelva_reader_t *reader, char *column, int64_t t_start,
                                    int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_query_count(kelva_reader_t *reader, int64_t t_start, int64_t t_end,
                                 uint64_t *count);
kelva_status_t kelva_query_mean_where(kelva_reader_t *reader, char *column, int64_t t_start,
                                      int64_t t_end, double threshold, kelva_cmp_t op,
                                      kelva_result_t *result);
kelva_status_t kelva_query_downsample(kelva_reader_t *reader, char *column, int64_t t_start,
                                      int64_t t_end, uint32_t num_points, double *out_values,
                                      int64_t *out_ts);
kelva_status_t kelva_query_value_at(kelva_reader_t *reader, char **col_names, uint32_t num_names,
                                    int64_t ts, double *out_values, double *out_error_bounds,
                                    uint32_t *out_num_cols);
kelva_status_t kelva_query_scan(kelva_reader_t *reader, char **col_names, uint32_t num_names,
                                int64_t t_start, int64_t t_end, double *out_values,
                                int64_t *out_ts, uint32_t max_rows, uint32_t *out_rows,
                                uint32_t *out_num_cols);

kelva_store_t *kelva_store_create(char **col_names, kelva_coltype_t *col_types,
                                  uint32_t num_cols, kelva_store_opts_t *opts);
kelva_store_t *kelva_store_open(char *path, kelva_store_opts_t *opts);
kelva_status_t kelva_store_push(kelva_store_t *store, int64_t ts, double *values,
                                size_t num_values);
kelva_status_t kelva_store_sync(kelva_store_t *store);
kelva_status_t kelva_store_close(kelva_store_t *store);
kelva_status_t kelva_store_query_mean(kelva_store_t *store, char *column, int64_t t_start,
                                      int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_store_query_min(kelva_store_t *store, char *column, int64_t t_start,
                                     int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_store_query_max(kelva_store_t *store, char *column, int64_t t_start,
                                     int64_t t_end, kelva_result_t *result);
kelva_status_t kelva_store_query_count(kelva_store_t *store, int64_t t_start, int64_t t_end,
                                       uint64_t *count);
"""

# Declarations of kelva._kelva_ext: whole arrays of rows in one call, the thread's last
# error record, reader introspection, repair of incomplete files, the version, extended
# writer options and the bucketed queries.
EXT_CONSTANTS = """
#define KELVA_ERR_FULL ...
#define KELVA_WRITE_MODELS_ONLY ...
#define KELVA_WRITE_FAST_READS ...
"""

EXT_RECORDS = {
    "kelva_opts_ex_t": """
typedef struct kelva_opts_ex {
    uint32_t size;
    uint32_t flags;
    kelva_opts_t opts;
} kelva_opts_ex_t;
""",
    "kelva_bucket_t": """
typedef struct kelva_bucket {
    int64_t t_start;
    int64_t t_end;
    uint64_t count;
    double mean;
    double mean_bound;
    double min;
    double min_bound;
    double max;
    double max_bound;
} kelva_bucket_t;
""",
    "kelva_error_t": """
typedef struct kelva_error {
    kelva_status_t status;
    char message[512];
} kelva_error_t;
""",
    "kelva_reader_info_t": """
typedef struct {
    uint32_t num_cols;
    uint32_t num_blocks;
    uint64_t total_rows;
    int64_t ts_min;
    int64_t ts_max;
    double epsilon_b;
    char col_names[64][64];
    int32_t col_types[64];
    uint8_t col_codec[64];
} kelva_reader_info_t;
""",
}

EXT_FUNCTIONS = """
unsigned kelva_version(void);
kelva_error_t *kelva_last_error(void);
kelva_status_t kelva_writer_add_rows(kelva_writer_t *writer, int64_t *ts, double *values,
                                     size_t num_rows, size_t num_cols, size_t *rows_stored);
kelva_status_t kelva_store_push_rows(kelva_store_t *store, int64_t *ts, double *values,
                                     size_t num_rows, size_t num_cols, size_t *rows_stored);
kelva_status_t kelva_reader_info(kelva_reader_t *reader, kelva_reader_info_t *info);
kelva_status_t kelva_repair(char *src_path, char *dst_path, uint32_t *blocks_kept,
                            uint64_t *rows_kept);
kelva_writer_t *kelva_writer_open_ex(char *path, char **col_names, kelva_coltype_t *col_types,
                                     size_t num_cols, kelva_opts_ex_t *opts);
kelva_status_t kelva_query_buckets(kelva_reader_t *reader, char *column, int64_t t_start,
                                   int64_t t_end, uint32_t num_buckets,
                                   kelva_bucket_t *out_buckets);
kelva_status_t kelva_query_downsample_m4(kelva_reader_t *reader, char *column, int64_t t_start,
                                         int64_t t_end, uint32_t num_buckets,
                                         double *out_values, int64_t *out_ts,
                                         uint32_t *out_points);
"""

CORE_RECORDS = ["kelva_opts_t", "kelva_result_t", "kelva_file_info_t", "kelva_store_opts_t"]
ENUMS = ["kelva_status_t", "kelva_coltype_t", "kelva_cmp_t"]


def layout_checks(ffi: cffi.FFI, records: list[str], enums: list[str]) -> str:
    """C static assertions tying each declared record and enumeration to kelva.h."""
    lines = []
    for record in records:
        size = ffi.sizeof(record)
        lines.append(f'_Static_assert(sizeof({record}) == {size}, "{record}: size differs");')
        for name, field in ffi.typeof(record).fields:
            offset = ffi.offsetof(record, name)
            width = ffi.sizeof(field.type)
            lines.append(
                f"_Static_assert(offsetof({record}, {name}) == {offset}, "
                f'"{record}.{name}: offset differs");'
            )
            lines.append(
                f"_Static_assert(sizeof((({record} *)0)->{name}) == {width}, "
                f'"{record}.{name}: width differs");'
            )
    for enum in enums:
        lines.append(
            f'_Static_assert(sizeof({enum}) == {ffi.sizeof(enum)}, "{enum}: width differs");'
        )
        for name, value in ffi.typeof(enum).relements.items():
            lines.append(f'_Static_assert({name} == {value}, "{name}: value differs");')
    return "\n".join(lines) + "\n"


# None passes a null pointer for every pointer parameter: the pointer-argument converter
# of the generated code gains that case before the backend's own conversion.
NONE_AS_NULL = """
__attribute__((unused)) static Py_ssize_t kelva_pointer_argument(
    struct _cffi_ctypedescr *ctype, PyObject *arg, char **output) {
  if (arg == Py_None) {
    *output = NULL;
    return 0;
  }
  return _cffi_prepare_pointer_call_argument(ctype, arg, output);
}
#undef _cffi_prepare_pointer_call_argument
#define _cffi_prepare_pointer_call_argument kelva_pointer_argument
"""


def builders() -> tuple[cffi.FFI, cffi.FFI]:
    core = cffi.FFI()
    core.cdef(CORE_TYPES + CORE_FUNCTIONS)
    core_checks = layout_checks(core, CORE_RECORDS, ENUMS)
    core.set_source("kelva._kelva_cffi", '#include "kelva.h"\n' + core_checks + NONE_AS_NULL)

    ext = cffi.FFI()
    ext.include(core)
    ext.cdef(EXT_CONSTANTS + "".join(EXT_RECORDS.values()) + EXT_FUNCTIONS)
    ext_checks = layout_checks(ext, list(EXT_RECORDS), [])
    ext_checks += '_Static_assert(KELVA_ERR_FULL == -11, "KELVA_ERR_FULL: value differs");\n'
    ext.set_source("kelva._kelva_ext", '#include "kelva.h"\n' + ext_checks + NONE_AS_NULL)
    return core, ext


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out_dir = Path(argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    core, ext = builders()
    core.emit_c_code(str(out_dir / "_kelva_cffi.c"))
    ext.emit_c_code(str(out_dir / "_kelva_ext.c"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
