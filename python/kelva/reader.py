"""Reading and querying data files."""

from __future__ import annotations

import functools
import os
import struct
from typing import TYPE_CHECKING, Any, Optional, Sequence

import numpy as np

from . import _native
from ._handle import ColumnHandle, count_rows, result_params, single_query, take_result
from ._native import ext, ffi, lib
from ._times import TimeLike, to_ns, window
from .errors import KelvaKeyError, Status
from .results import ColumnInfo, FileInfo, Result, RowValues

if TYPE_CHECKING:
    import numpy.typing as npt
    import pandas

OPS = {">": 0, ">=": 1, "<": 2, "<=": 3, "==": 4}

# One kelva_bucket_t as a numpy record: the buckets are written straight into the array.
BUCKET_DTYPE = np.dtype([
    ("t_start", "<i8"), ("t_end", "<i8"), ("count", "<u8"), ("mean", "<f8"),
    ("mean_bound", "<f8"), ("min", "<f8"), ("min_bound", "<f8"), ("max", "<f8"),
    ("max_bound", "<f8"),
])
_UNKNOWN_BYTES = 2**64 - 1

# Column lists a reader keeps as char *[] for its row queries, besides all its columns.
_KEPT_ARRAYS = 64
# Scans of at most this many rows take arrays of that size, without counting the window.
_UNCOUNTED_SCAN = 4096

# Types resolved once: a 1000-row scan takes about a microsecond in the library, and naming
# a dtype or a C type by string costs a tenth of that on each array.
_doubles = functools.partial(ffi.from_buffer, ffi.typeof("double[]"))
_int64s = functools.partial(ffi.from_buffer, ffi.typeof("int64_t[]"))
_F8 = np.dtype(np.float64)
_I8 = np.dtype(np.int64)
_empty = np.empty
# Two uint32_t out-parameters (rows and columns), reused across calls.
_u32s = _native.OutParams("uint32_t", 2)
_take_u32s, _give_u32s = _u32s.take, _u32s.give
# A row's values and their bounds, for up to all the columns a file can have.
_rows = _native.OutParams("double", 2 * _native.MAX_COLUMNS)
_take_row, _give_row = _rows.take, _rows.give
_row_formats: dict[int, struct.Struct] = {}


def _row_format(count: int) -> struct.Struct:
    """The layout of ``count`` values followed by their bounds."""
    try:
        return _row_formats[count]
    except KeyError:
        return _row_formats.setdefault(count, struct.Struct(f"={2 * count}d"))


class Reader(ColumnHandle):
    """A data file opened for queries; a context manager.

    Queries take times as int nanoseconds, ``numpy.datetime64``, ``pandas.Timestamp``,
    ``datetime`` (naive = UTC) or ISO strings; ``None`` leaves that end of the window open.
    Several threads may query one reader at once (every library call releases the GIL),
    each getting the answers a lone thread gets; close it once they are done.

    >>> with kelva.Reader("day.kelva") as r:              # doctest: +SKIP
    ...     r.mean("temp", "2024-03-01T06:00", "2024-03-01T18:00")
    Result(value=21.37 ± 0.05, rows=43201, pct_read=50%, pct_algebraic=98.1%)
    """

    _kind = "Reader"

    def __init__(self, path: _native.PathLike) -> None:
        self._path = _native.fspath(path)
        raw = lib.kelva_reader_open(_native.encode_path(self._path))
        if raw == ffi.NULL:
            raise _native.open_error(self._path, "data file")
        self._own(raw, lib.kelva_reader_close)
        self._load_layout()

    def _load_layout(self) -> None:
        info = _native.ext_ffi.new("kelva_reader_info_t *")
        _native.check(ext.kelva_reader_info(self._handle(), info), self._path)
        n = int(info.num_cols)
        self._columns = tuple(ffi.string(info.col_names[i]).decode("utf-8", "replace")
                              for i in range(n))
        self._types = tuple(_native.COLUMN_TYPE_NAMES.get(int(info.col_types[i]), "?")
                            for i in range(n))
        self._codecs = tuple(int(info.col_codec[i]) for i in range(n))
        self._rows = int(info.total_rows)
        self._blocks = int(info.num_blocks)
        self._range = (int(info.ts_min), int(info.ts_max))
        self._epsilon = float(info.epsilon_b)
        self._index = {name: i for i, name in enumerate(self._columns)}
        self._names = {name: ffi.new("char[]", name.encode("utf-8")) for name in self._columns}
        # Column lists of row queries as char *[], by the tuple of names; the whole file's
        # is the one taken when no columns are named.
        self._arrays: dict[tuple[str, ...], _native.NameArray] = {
            self._columns: _native.NameArray(self._columns)}

    # ---- lifetime ---------------------------------------------------------------------

    def _where(self) -> str:
        return self._path

    def __reduce__(self) -> tuple[type, tuple[str]]:
        return (type(self), (self._path,))

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self._rows} rows"
        return f"<kelva.Reader {self._path!r} {list(self._columns)} {state}>"

    def __len__(self) -> int:
        return self._rows

    # ---- layout -----------------------------------------------------------------------

    @property
    def path(self) -> str:
        return self._path

    @property
    def columns(self) -> tuple[str, ...]:
        """The file's column names, in order."""
        return self._columns

    @property
    def epsilon(self) -> float:
        """The file's global error bound."""
        return self._epsilon

    @property
    def types(self) -> tuple[str, ...]:
        """The type each column was declared with ("float64", "float32", "int64", "int32"),
        in column order; values travel as float64 whatever it is."""
        return self._types

    @property
    def time_range(self) -> tuple[int, int]:
        """(first, last) timestamp of the file in ns; (0, 0) for a file without rows."""
        return self._range

    @property
    def info(self) -> FileInfo:
        """Columns, codecs, stored bytes per column, rows, blocks and time range."""
        self._handle()
        return _file_info(self._path, self)

    def _selection(self, columns: Optional[Sequence[str]]) -> list[str]:
        if columns is None:
            return list(self._columns)
        if isinstance(columns, str):
            columns = [columns]
        names = list(columns)
        if not names:
            _native.no_columns()
        for name in names:
            self._name(name)
        if len(names) > _native.MAX_COLUMNS:
            _native.param_error(f"at most {_native.MAX_COLUMNS} columns, not {len(names)}")
        return names

    def _name_array(self, columns: Optional[Sequence[str]]
                    ) -> tuple[tuple[str, ...], _native.NameArray]:
        """The names a row query asks for and their char *[], checked once and then kept
        (up to _KEPT_ARRAYS lists)."""
        if columns is None:
            return self._columns, self._arrays[self._columns]
        key = (columns,) if isinstance(columns, str) else tuple(columns)
        try:
            return key, self._arrays[key]
        except (KeyError, TypeError):
            pass
        key = tuple(self._selection(list(key)))
        array = _native.NameArray(key)
        if len(self._arrays) < _KEPT_ARRAYS:
            self._arrays[key] = array
        return key, array

    # ---- single-column aggregates -----------------------------------------------------

    mean = single_query(lib.kelva_query_mean, "Reader.mean",
                        "Mean of a column over a window (both ends inclusive).")
    sum = single_query(lib.kelva_query_sum, "Reader.sum", "Sum of a column over a window.")
    min = single_query(lib.kelva_query_min, "Reader.min",
                       "Smallest value of a column over a window.")
    max = single_query(lib.kelva_query_max, "Reader.max",
                       "Largest value of a column over a window.")
    variance = single_query(lib.kelva_query_variance, "Reader.variance",
                            "Population variance of a column over a window.")

    def count(self, start: Optional[TimeLike] = None, end: Optional[TimeLike] = None) -> int:
        """Number of rows in a window.

        >>> r.count("2024-03-01", "2024-03-01T00:59:59.999999999")   # doctest: +SKIP
        3600
        """
        ptr = self._ptr
        if ptr is None:
            _native.closed_error(self._kind)
        if start is None and end is None:
            lo = hi = 0
        else:
            lo, hi = window(start, end)
        return count_rows(lib.kelva_query_count, ptr, lo, hi, self._path)

    def mean_where(self, column: str, op: str, threshold: float,
                   start: Optional[TimeLike] = None, end: Optional[TimeLike] = None) -> Result:
        """Mean of the values of a column that pass ``value op threshold``, with op one of
        ``'>'``, ``'>='``, ``'<'``, ``'<='``, ``'=='``.

        >>> r.mean_where("temp", ">", 25.0)              # doctest: +SKIP
        """
        code = OPS.get(op) if isinstance(op, str) else None
        if code is None:
            _native.param_error(f"op must be one of {', '.join(OPS)}, not {op!r}")
        ptr, name, lo, hi = self._target(column, start, end)
        out = result_params()
        status = lib.kelva_query_mean_where(ptr, name, lo, hi, float(threshold), code, out[0])
        if status:
            _native.check(status, f"{self._path}: {column!r} {op} {threshold}")
        return take_result(out)

    # ---- series and rows --------------------------------------------------------------

    def downsample(self, column: str, points: int = 1000, start: Optional[TimeLike] = None,
                   end: Optional[TimeLike] = None
                   ) -> tuple["npt.NDArray[np.int64]", "npt.NDArray[np.float64]"]:
        """``points`` evenly spaced samples of a column over a window, for plotting:
        (timestamps in ns, values); a point no block covers is NaN. A point takes a row of
        the block covering it by its place among the block's rows, so a point in a gap
        between readings inside a block has the value of a row near the gap;
        :meth:`downsample_m4` gives rows at their own times.

        >>> ts, values = r.downsample("temp", 500)        # doctest: +SKIP
        """
        if not isinstance(points, (int, np.integer)) or not 1 <= points <= 2**32 - 1:
            _native.param_error(f"points must be an integer from 1 to 2**32-1, not {points!r}")
        ptr, name, lo, hi = self._target(column, start, end)
        n = int(points)
        values = np.empty(n, dtype=np.float64)
        stamps = np.empty(n, dtype=np.int64)
        status = lib.kelva_query_downsample(ptr, name, lo, hi, n, _doubles(values),
                                            _int64s(stamps))
        if status:
            _native.check(status, f"{self._path}: {column!r}")
        return stamps, values

    def buckets(self, column: str, buckets: int, start: Optional[TimeLike] = None,
                end: Optional[TimeLike] = None) -> "npt.NDArray[np.void]":
        """Splits the window into ``buckets`` equal-width time buckets and answers each one:
        a record array with fields t_start, t_end, count, mean, mean_bound, min, min_bound,
        max, max_bound (an empty bucket has count 0 and NaN values). Each bound holds
        against the values written.

        >>> hourly = r.buckets("temp", 24)                 # doctest: +SKIP
        >>> hourly["mean"], hourly["max"]                  # doctest: +SKIP
        """
        if not isinstance(buckets, (int, np.integer)) or not 1 <= buckets <= 2**32 - 1:
            _native.param_error(f"buckets must be an integer from 1 to 2**32-1, not {buckets!r}")
        ptr, name, lo, hi = self._target(column, start, end)
        n = int(buckets)
        out = np.zeros(n, dtype=BUCKET_DTYPE)
        status = ext.kelva_query_buckets(ptr, name, lo, hi, n,
                                         _native.ext_ffi.from_buffer("kelva_bucket_t[]", out))
        if status:
            _native.check(status, f"{self._path}: {column!r}")
        return out

    def downsample_m4(self, column: str, buckets: int = 500, start: Optional[TimeLike] = None,
                      end: Optional[TimeLike] = None
                      ) -> tuple["npt.NDArray[np.int64]", "npt.NDArray[np.float64]"]:
        """Downsampling that keeps every extreme: per time bucket its first, smallest,
        largest and last row (at most 4 points a bucket), in time order.

        >>> ts, values = r.downsample_m4("temp", 500)     # doctest: +SKIP
        """
        if not isinstance(buckets, (int, np.integer)) or not 1 <= buckets <= 2**30:
            _native.param_error(f"buckets must be an integer from 1 to 2**30, not {buckets!r}")
        ptr, name, lo, hi = self._target(column, start, end)
        n = int(buckets)
        values = np.empty(4 * n, dtype=np.float64)
        stamps = np.empty(4 * n, dtype=np.int64)
        try:
            points = _take_u32s()
        except IndexError:
            points = _u32s.make()
        status = ext.kelva_query_downsample_m4(ptr, name, lo, hi, n, _doubles(values),
                                               _int64s(stamps), points[0])
        if status:
            _native.check(status, f"{self._path}: {column!r}")
        got = int(points[0][0])
        _give_u32s(points)
        if got == 4 * n:
            return stamps, values
        # Copies of the points only, so that the buffers of 4 points a bucket can go.
        return stamps[:got].copy(), values[:got].copy()

    def value_at(self, ts: TimeLike, columns: Optional[Sequence[str]] = None
                 ) -> RowValues:
        """Values of the row at exactly ``ts``, by column, with their bounds; a missing row
        is a KeyError.

        The result is a dict of the values (as before) whose ``array`` and ``bounds``
        hold the values and the bound of each as float64 arrays, in the order of
        ``columns``: every value lies within its bound of the value written (see
        :class:`RowValues`).

        >>> row = r.value_at("2024-03-01T12:00:00")       # doctest: +SKIP
        >>> row
        RowValues({'temp': 21.4 ± 0.001, 'humidity': 40.2 ± 0})
        >>> row["temp"], row.bound("temp"), row.bounds     # doctest: +SKIP
        (21.4, 0.001, array([0.001, 0.   ]))
        """
        ptr = self._handle()
        names, array = self._name_array(columns)
        t = to_ns(ts)
        count = len(names)
        try:
            out = _take_row()
        except IndexError:
            out = _rows.make()
        values = out[0]
        # The count of columns covered is already known: no out-parameter for it.
        status = lib.kelva_query_value_at(ptr, array.array, count, t, values, values + count,
                                          ffi.NULL)
        if status:
            if status == Status.NOTFOUND:
                raise _native.error(status, f"{self._path}: no row at {t} ns",
                                    cls=KelvaKeyError)
            _native.check(status, self._path)
        floats = _row_format(count).unpack_from(out[1])
        _give_row(out)
        for i in range(count, 2 * count):
            if floats[i] < 0:  # the row's block lacks the column
                floats = floats[:i] + (np.nan,) + floats[i + 1:]
        return RowValues._of(names, floats)

    def scan(self, columns: Optional[Sequence[str]] = None, start: Optional[TimeLike] = None,
             end: Optional[TimeLike] = None, limit: Optional[int] = None
             ) -> tuple["npt.NDArray[np.int64]", "npt.NDArray[np.float64]"]:
        """Rows of a window: (timestamps in ns, values of shape (rows, columns)), at most
        ``limit`` rows from the start of the window.

        >>> ts, values = r.scan(["temp"], start="2024-03-01T12:00", limit=10)  # doctest: +SKIP
        """
        ptr = self._handle()
        names, array = self._name_array(columns)
        lo, hi = window(start, end)
        most = None if limit is None else int(limit)
        if most is not None and 0 < most <= _UNCOUNTED_SCAN and names:
            # Room for them all: the window is not counted first, unless it has no row.
            got = self._scan(ptr, array, len(names), lo, hi, most, Status.NOTFOUND)
            if got is not None:
                return got
        rows = count_rows(lib.kelva_query_count, ptr, lo, hi, self._path)
        if most is not None:
            if most < 0:
                _native.param_error(f"limit must not be negative, not {limit}")
            rows = min(rows, most)
        rows = min(rows, 2**32 - 1)
        if rows == 0 or not names:
            return np.zeros(0, dtype=np.int64), np.zeros((0, len(names)), dtype=np.float64)
        got = self._scan(ptr, array, len(names), lo, hi, rows)
        assert got is not None
        return got

    def _scan(self, ptr: Any, array: _native.NameArray, count: int, lo: int, hi: int,
              rows: int, quiet: int = 0
              ) -> Optional[tuple["npt.NDArray[np.int64]", "npt.NDArray[np.float64]"]]:
        """Up to ``rows`` rows of ``count`` columns from lo to hi; None when the call
        fails with status ``quiet``."""
        values = _empty((rows, count), _F8)
        stamps = _empty(rows, _I8)
        try:
            out = _take_u32s()
        except IndexError:
            out = _u32s.make()
        status = lib.kelva_query_scan(ptr, array.array, count, lo, hi, _doubles(values),
                                      _int64s(stamps), rows, out[0], out[0] + 1)
        got = out[0][0]
        _give_u32s(out)
        if status:
            if status == quiet:
                return None
            _native.check(status, self._path)
        if got == rows:
            return stamps, values
        # Fewer rows than room was made for (a limit past the window's rows): copies of
        # them, so that the larger buffers can go.
        return stamps[:got].copy(), values[:got].copy()

    def to_pandas(self, columns: Optional[Sequence[str]] = None,
                  start: Optional[TimeLike] = None, end: Optional[TimeLike] = None,
                  limit: Optional[int] = None, tz: Optional[Any] = None) -> "pandas.DataFrame":
        """The rows of a window as a DataFrame indexed by a DatetimeIndex named "time".

        Files hold UTC nanoseconds and no zone: the index is naive UTC, or tz-aware in
        ``tz`` when it is given (``tz="UTC"``, ``tz="Europe/Berlin"``). Columns are float64,
        except that a column declared int64 or int32 has that dtype when every value read is
        a whole number in its range (a NaN or a fraction keeps it float64).

        >>> df = r.to_pandas(["temp"], start="2024-03-01T12:00", tz="UTC")  # doctest: +SKIP
        """
        names = self._selection(columns)
        stamps, values = self.scan(names, start, end, limit)
        types = [self._types[self._index[name]] for name in names]
        return frame(stamps, values, names, types, tz)

    def plot(self, column: str, start: Optional[TimeLike] = None,
             end: Optional[TimeLike] = None, points: int = 1000, ax: Optional[Any] = None
             ) -> Any:
        """Draws the downsampled series of a column on a matplotlib axes (a new figure's
        when ``ax`` is None), with a band of ± the column's error bound over the window
        when that bound is not 0, and breaks in the line where there are no readings.
        Returns the axes.

        >>> ax = r.plot("temp", points=2000)               # doctest: +SKIP
        >>> ax.figure.savefig("temp.png")                  # doctest: +SKIP
        """
        from ._plot import plot_series

        stamps, values = self.downsample(column, points, start, end)
        if stamps.size > 1 and stamps[0] < stamps[-1]:
            # A point whose bucket holds no row lies in a gap between readings, where the
            # point took a row from around it: drawn as a break in the line instead.
            edges = self.buckets(column, stamps.size, int(stamps[0]), int(stamps[-1]))
            bucket = np.searchsorted(edges["t_start"], stamps, side="right") - 1
            values = np.where(edges["count"][bucket] == 0, np.nan, values)
        bound = self.max(column, start, end).error_bound
        return plot_series(stamps, values, bound, column, ax)


# Integer column types: the dtype and the range [lo, hi) of float64 values it holds exactly.
_INTEGER_TYPES: dict[str, tuple[type, float, float]] = {
    "int64": (np.int64, -2.0**63, 2.0**63),
    "int32": (np.int32, -2.0**31, 2.0**31),
}


def frame(stamps: "npt.NDArray[np.int64]", values: "npt.NDArray[np.float64]",
          names: Sequence[str], types: Sequence[str], tz: Optional[Any] = None
          ) -> "pandas.DataFrame":
    """Rows as a DataFrame indexed by a DatetimeIndex named "time" (naive UTC, or in
    ``tz``); columns declared as integers take their dtype when every value fits it."""
    import pandas as pd

    index = pd.DatetimeIndex(stamps.view("datetime64[ns]"), name="time")
    if tz is not None:
        index = index.tz_localize("UTC").tz_convert(tz)
    df = pd.DataFrame(values, index=index, columns=list(names), copy=False)
    for j, kind in enumerate(types):
        integer = _INTEGER_TYPES.get(kind)
        if integer is None:
            continue
        dtype, lo, hi = integer
        column = values[:, j]
        # Whole numbers within the type's range (which a NaN or an infinity is not), whose
        # conversion is then exact.
        if np.all((column == np.floor(column)) & (column >= lo) & (column < hi)):
            df.isetitem(j, column.astype(dtype))
    return df


def _inspect(path: str) -> Any:
    info = ffi.new("kelva_file_info_t *")
    status = lib.kelva_inspect(_native.encode_path(path), info)
    if status:
        if not os.path.exists(path):
            raise _native.open_error(path, "data file")
        _native.check(status, path)
    return info


def _file_info(path: str, reader: Optional[Reader] = None) -> FileInfo:
    finfo = _inspect(path)
    own = reader is None
    r = Reader(path) if reader is None else reader
    try:
        rows = int(finfo.total_rows)
        columns = []
        for i, name in enumerate(r.columns):
            stored = int(finfo.col_compressed_bytes[i])
            known: Optional[int] = None if stored == _UNKNOWN_BYTES else stored
            columns.append(ColumnInfo(
                name=name, type=r._types[i],
                codec=_native.CODEC_NAMES.get(r._codecs[i], f"codec {r._codecs[i]}"),
                compressed_bytes=known,
                bytes_per_value=(known / rows) if known is not None and rows else None))
        start, end = (int(finfo.ts_min), int(finfo.ts_max))
        return FileInfo(path=path, columns=tuple(columns), rows=rows,
                        blocks=int(finfo.num_blocks),
                        start=start if rows else None, end=end if rows else None,
                        epsilon=float(finfo.epsilon_b), file_bytes=os.path.getsize(path))
    finally:
        if own:
            r.close()


def info(path: _native.PathLike) -> FileInfo:
    """Summary of a data file: columns with codec and bytes per value, rows, blocks,
    time range, error bound and size.

    >>> print(kelva.info("day.kelva"))                     # doctest: +SKIP
    """
    return _file_info(_native.fspath(path))
