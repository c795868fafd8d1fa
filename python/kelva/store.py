"""The tiered store: rows in memory, compressed blocks in memory, older blocks in a file."""

from __future__ import annotations

from typing import Any, Optional, Sequence, Union

from . import _native
from ._bulk import batch, frame_batch, push_batch, row_values
from ._handle import ColumnHandle, count_rows, single_query
from ._native import ext, ffi, lib
from ._times import TimeLike, to_ns, window
from .results import Result


class Store(ColumnHandle):
    """A tiered store: pushed rows are buffered, compressed into blocks kept in memory
    (at most ``warm_max_blocks`` blocks and ``warm_max_memory_mb`` MiB; 0 means 256 and
    16), and older blocks go to ``cold_path`` when it is given: a complete data file at
    every moment, holding every pushed row after ``sync()`` and ``close()``. Without a cold
    file the store keeps its most recent blocks. Queries answer on every row held. Rows may
    come out of order within the newest 4096. A context manager.

    >>> with kelva.Store(["temp"], epsilon=0.01, cold_path="cold.kelva") as s:  # doctest: +SKIP
    ...     s.push_many(ts, temps)
    ...     s.mean("temp")
    """

    _kind = "Store"

    def __init__(self, columns: Sequence[str], *, epsilon: float = 0.0,
                 warm_max_blocks: int = 0, warm_max_memory_mb: int = 0,
                 cold_path: Optional[_native.PathLike] = None,
                 types: Optional[Sequence[Union[str, int]]] = None) -> None:
        self._columns = tuple(_native.check_names(columns))
        self._cold_path = None if cold_path is None else _native.fspath(cold_path)
        opts, keep = _options(epsilon, warm_max_blocks, warm_max_memory_mb, self._cold_path)
        names = _native.NameArray(self._columns)
        raw = lib.kelva_store_create(names.array,
                                     _native.column_types(types, len(self._columns)),
                                     len(self._columns), opts)
        del keep
        if raw == ffi.NULL:
            where = f" with cold file {self._cold_path}" if self._cold_path else ""
            raise _native.create_error(self._cold_path, f"cannot create a store{where}")
        self._setup(raw)

    @classmethod
    def open(cls, path: _native.PathLike, *, warm_max_blocks: int = 0,
             warm_max_memory_mb: int = 0) -> "Store":
        """A store over an existing data file: it serves the file's rows and appends the
        rows pushed into it to the file.

        The store takes the rows the file's footer lists and, when a store that did not
        close (a crash, a kill) left whole blocks after its last sync, those blocks too, which
        the open syncs into the file. Rows that had not reached a block by then are lost.

        >>> with kelva.Store.open("day.kelva") as s:     # doctest: +SKIP
        ...     s.count()
        """
        from .reader import Reader

        path = _native.fspath(path)
        with Reader(path) as r:
            columns = r.columns
        opts, keep = _options(0.0, warm_max_blocks, warm_max_memory_mb, None)
        raw = lib.kelva_store_open(_native.encode_path(path), opts)
        del keep
        if raw == ffi.NULL:
            raise _native.open_error(path, "store")
        store = cls.__new__(cls)
        store._columns = columns
        store._cold_path = path
        store._setup(raw)
        return store

    def _setup(self, raw: Any) -> None:
        self._own(raw, lib.kelva_store_close)
        self._names = {n: ffi.new("char[]", n.encode("utf-8")) for n in self._columns}

    @property
    def columns(self) -> tuple[str, ...]:
        return self._columns

    @property
    def cold_path(self) -> Optional[str]:
        return self._cold_path

    def push(self, ts: TimeLike, values: Any) -> None:
        """Adds one row: a timestamp and one value per column (in column order, or by name as
        a dict or a pandas Series), in any time order.

        >>> s.push("2024-06-01T00:00:01", [21.5])        # doctest: +SKIP
        """
        ptr = self._handle()
        vals, count = row_values(values, self._columns)
        _native.check(lib.kelva_store_push(ptr, to_ns(ts), vals, count), "push")

    def push_many(self, timestamps: Any, values: Any) -> None:
        """Adds rows from int64 ns (or datetime64) timestamps and a (rows, columns) float
        array in one library call."""
        ptr = self._handle()
        stamps, vals = batch(timestamps, values, len(self._columns))
        self._add(ptr, stamps, vals)

    def push_dataframe(self, df: Any) -> None:
        """Adds the rows of a DataFrame indexed by a DatetimeIndex (tz-aware: UTC)."""
        ptr = self._handle()
        stamps, vals = frame_batch(df, self._columns)
        self._add(ptr, stamps, vals)

    def _add(self, ptr: Any, stamps: Any, vals: Any) -> None:
        push_batch(ext.kelva_store_push_rows, ptr, stamps, vals, "push_many")

    def sync(self) -> None:
        """Compresses the buffered rows and finishes the cold file (first sync only), which
        a :class:`Reader` can then open.

        >>> s.sync()                                       # doctest: +SKIP
        """
        _native.check(lib.kelva_store_sync(self._handle()), "sync")

    mean = single_query(lib.kelva_store_query_mean, "Store.mean",
                        "Mean of a column over a window.")
    min = single_query(lib.kelva_store_query_min, "Store.min",
                       "Smallest value of a column over a window.")
    max = single_query(lib.kelva_store_query_max, "Store.max",
                       "Largest value of a column over a window.")

    def count(self, start: Optional[TimeLike] = None, end: Optional[TimeLike] = None) -> int:
        """Number of rows in a window."""
        ptr = self._handle()
        lo, hi = window(start, end)
        return count_rows(lib.kelva_store_query_count, ptr, lo, hi, "store count")

    def _where(self) -> str:
        return "store"

    def __reduce__(self) -> Any:
        raise TypeError("a Store holds rows in memory and cannot be pickled; "
                        "sync it and pickle a Reader of its cold file")

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<kelva.Store {list(self._columns)} cold={self._cold_path!r} {state}>"


def _options(epsilon: float, warm_max_blocks: int, warm_max_memory_mb: int,
             cold_path: Optional[str]) -> tuple[Any, Any]:
    for name, value in (("warm_max_blocks", warm_max_blocks),
                        ("warm_max_memory_mb", warm_max_memory_mb)):
        if not 0 <= int(value) <= 2**32 - 1:
            _native.param_error(f"{name} must be from 0 to 2**32-1, not {value}")
    opts = ffi.new("kelva_store_opts_t *")
    opts.epsilon_b = _native.error_bound(epsilon)
    opts.warm_max_blocks = int(warm_max_blocks)
    opts.warm_max_memory_mb = int(warm_max_memory_mb)
    keep = None
    if cold_path is not None:
        keep = ffi.new("char[]", _native.encode_path(cold_path))
        opts.cold_path = keep
    return opts, keep
