"""Writing data files."""

from __future__ import annotations

from typing import Any, Iterable, Mapping, Optional, Sequence, Union

import numpy as np

from . import _native
from ._bulk import batch, frame_batch, push_batch, row_values
from ._handle import Handle
from ._native import ext, ffi, lib
from ._times import TimeLike, to_ns


class Writer(Handle):
    """Writes one data file; a context manager that closes (and so completes) the file.

    ``columns`` are 1 to 64 names of at most 63 bytes. ``epsilon`` is the error bound, a
    finite number of at least 0 in each column's own units, that lossy codecs may introduce
    (0: lossless codecs or a bound the codec derives); ``col_epsilon`` overrides it per column
    (a mapping from name or a sequence); columns named in ``skip`` are stored raw, never
    analysed. ``types`` records each column's type ("float64", "float32", "int64", "int32");
    values always travel as float64. With ``models_only`` segment columns whose bound is above
    0 keep only their fitted models, without the per-row residuals: much smaller files whose
    values come back within the column's bound (row reads included). With ``fast_reads`` grid
    columns keep bit-packed frames rather than smaller entropy-coded ones: on smooth, decimal
    and random-walk series bucketed queries and value_at run about twice as fast and 1000-row
    scans 3 to 5 times, for files from about 1 % to twice as large; the values read and their
    bounds are the same.

    >>> import numpy as np, kelva
    >>> ts = np.arange(1, 86_401, dtype=np.int64) * 1_000_000_000
    >>> with kelva.Writer("day.kelva", ["temp", "load"], epsilon=0.01) as w:  # doctest: +SKIP
    ...     w.write_many(ts, np.random.rand(ts.size, 2))
    """

    _kind = "Writer"

    def __init__(self, path: _native.PathLike, columns: Sequence[str], *,
                 epsilon: float = 0.0,
                 col_epsilon: Union[Mapping[str, float], Sequence[float], None] = None,
                 skip: Iterable[str] = (),
                 types: Optional[Sequence[Union[str, int]]] = None,
                 models_only: bool = False, fast_reads: bool = False) -> None:
        self._path = _native.fspath(path)
        self._columns = tuple(_native.check_names(columns))
        n = len(self._columns)
        self._epsilon = _native.error_bound(epsilon)
        self._col_epsilon = _col_epsilon(col_epsilon, self._columns)
        self._skip = tuple(skip)
        self._types = None if types is None else tuple(types)
        self._models_only = bool(models_only)
        self._fast_reads = bool(fast_reads)
        opts = ffi.new("kelva_opts_t *")
        opts.epsilon = self._epsilon
        for i, e in enumerate(self._col_epsilon):
            opts.col_epsilon[i] = e
        mask = 0
        for name in self._skip:
            if name not in self._columns:
                _native.unknown_column(name, self._columns)
            mask |= 1 << self._columns.index(name)
        opts.col_skip = mask
        names = _native.NameArray(self._columns)
        types_c = _native.column_types(types, n)
        flags = ((ext.KELVA_WRITE_MODELS_ONLY if self._models_only else 0)
                 | (ext.KELVA_WRITE_FAST_READS if self._fast_reads else 0))
        if flags:
            extended = _native.ext_ffi.new("kelva_opts_ex_t *")
            extended.size = _native.ext_ffi.sizeof("kelva_opts_ex_t")
            extended.flags = flags
            extended.opts = opts[0]
            raw = ext.kelva_writer_open_ex(_native.encode_path(self._path), names.array,
                                           types_c, n, extended)
        else:
            raw = lib.kelva_writer_open(_native.encode_path(self._path), names.array, types_c,
                                        n, opts)
        if raw == ffi.NULL:
            raise _native.create_error(self._path, f"{self._path}: cannot create")
        self._own(raw, lib.kelva_writer_close)

    @property
    def path(self) -> str:
        return self._path

    @property
    def columns(self) -> tuple[str, ...]:
        return self._columns

    def write(self, ts: TimeLike, values: Any) -> None:
        """Adds one row: a timestamp and one value per column, in column order or by name
        (a dict or a pandas Series such as ``df.iloc[i]``). Rows come in time order (equal
        timestamps allowed).

        >>> w.write("2024-06-01T00:00:00", [21.5, 0.7])     # doctest: +SKIP
        """
        ptr = self._handle()
        vals, count = row_values(values, self._columns)
        status = lib.kelva_writer_add_row(ptr, to_ns(ts), vals, count)
        if status:
            _native.check(status, f"{self._path}: row at {to_ns(ts)} ns")

    def write_many(self, timestamps: Any, values: Any) -> None:
        """Adds rows from int64 ns (or datetime64) timestamps and a (rows, columns) float
        array, in one library call, with no copy when they already are int64 and
        C-contiguous float64. Every row is checked first: a refused batch stores nothing,
        and the error's ``rows_stored`` says how many rows went in.

        >>> w.write_many(np.datetime64("2024-06-01") + np.arange(3600) * np.timedelta64(1, "s"),
        ...              np.random.rand(3600, 2))         # doctest: +SKIP
        """
        ptr = self._handle()
        stamps, vals = batch(timestamps, values, len(self._columns))
        self._add(ptr, stamps, vals)

    def write_dataframe(self, df: Any) -> None:
        """Adds the rows of a DataFrame indexed by a DatetimeIndex, its columns matched by
        name. A tz-aware index is stored as UTC; read it back with ``to_pandas(tz=...)``.

        >>> w.write_dataframe(df[["temp", "load"]])        # doctest: +SKIP
        """
        ptr = self._handle()
        stamps, vals = frame_batch(df, self._columns)
        self._add(ptr, stamps, vals)

    def _add(self, ptr: Any, stamps: Any, vals: Any) -> None:
        push_batch(ext.kelva_writer_add_rows, ptr, stamps, vals, self._path)

    def _where(self) -> str:
        return self._path

    def __reduce__(self) -> tuple[Any, ...]:
        # A writer travels as its path and options; unpickling opens a new writer there,
        # which creates the file afresh.
        return (_reopen, (self._path, self._columns, self._epsilon, self._col_epsilon,
                          self._skip, self._types, self._models_only, self._fast_reads))

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<kelva.Writer {self._path!r} {list(self._columns)} {state}>"


def _reopen(path: str, columns: Sequence[str], epsilon: float, col_epsilon: Sequence[float],
            skip: Sequence[str], types: Optional[Sequence[Union[str, int]]],
            models_only: bool = False, fast_reads: bool = False) -> Writer:
    return Writer(path, columns, epsilon=epsilon, col_epsilon=col_epsilon, skip=skip,
                  types=types, models_only=models_only, fast_reads=fast_reads)


def _col_epsilon(col_epsilon: Union[Mapping[str, float], Sequence[float], None],
                 columns: Sequence[str]) -> tuple[float, ...]:
    if col_epsilon is None:
        return tuple(0.0 for _ in columns)
    if isinstance(col_epsilon, Mapping):
        for name in col_epsilon:
            if name not in columns:
                _native.unknown_column(name, columns)
        return tuple(_native.error_bound(col_epsilon.get(name, 0.0), f"col_epsilon[{name!r}]")
                     for name in columns)
    bounds = [float(e) for e in np.asarray(col_epsilon, dtype=np.float64).ravel()]
    for name, bound in zip(columns, bounds):
        _native.error_bound(bound, f"col_epsilon[{name!r}]")
    if len(bounds) != len(columns):
        _native.param_error(f"{len(bounds)} column bounds for {len(columns)} columns")
    return tuple(bounds)
