"""Datasets of many data files on Dask (needs the ``dask`` extra: ``pip install kelva[dask]``).

:func:`read_kelva` makes a lazy ``dask.dataframe`` with one partition per file and divisions
taken from the files' time ranges (the manifest's, or each footer's), so selections by time
touch only the files they need. :func:`aggregate` maps the files' algebraic answers (count,
sum, extremes, mean and variance with their bounds) and reduces them exactly, so a mean over
10,000 files costs 10,000 footer reads, not a scan of their rows.

Both work on the local schedulers and on a ``distributed`` cluster: tasks carry paths, and
every worker opens the files it is given.

>>> import kelva.dask as kd                                        # doctest: +SKIP
>>> df = kd.read_kelva("data/", columns=["temp"])                  # doctest: +SKIP
>>> df.loc["2024-03-05":"2024-03-06"].temp.max().compute()         # doctest: +SKIP
>>> kd.aggregate("data/", "temp", "mean")                          # doctest: +SKIP
DatasetResult(value=21.37 ± 0.0012, rows=2592000, pct_read=0%, pct_algebraic=100%, files=30)
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Optional, Sequence, Union

import dask.dataframe as dd
from dask.delayed import delayed as _delayed
import numpy as np
import pandas as pd

from . import _native
from ._times import TimeLike, window
from .dataset import (AGGREGATES, Dataset, DatasetResult, FileEntry, Piece, Source, _check_op,
                      combine, file_piece, resolve)
from .errors import KelvaError, Status
from .reader import Reader, frame

if TYPE_CHECKING:
    from dask.delayed import Delayed

__all__ = ["aggregate", "read_kelva"]

# Dask's own annotations are partial: its entry points are called through Any.
_dd: Any = dd
delayed: Any = _delayed
# Tasks an aggregate is split into unless files_per_task says otherwise: a file's answer
# costs little more than its open, so a few tasks of many files each beat one per file.
_TASKS = 16


def _read_file(path: str, columns: Optional[Sequence[str]] = None, lo: int = 0,
               hi: int = 0) -> pd.DataFrame:
    """One file's rows of the window [lo, hi] (0: open end) as a partition. Dask's column
    projection narrows ``columns``, so only the columns used are decoded. Every column is
    float64, as the frame's meta says, whatever its declared type: a partition's dtypes
    cannot hang on its values."""
    with Reader(path) as r:
        names = list(r.columns) if columns is None else list(columns)
        stamps, values = r.scan(names, lo or None, hi or None)
    return frame(stamps, values, names, ["float64"] * len(names))


def _frame_meta(columns: Sequence[str]) -> pd.DataFrame:
    index = pd.DatetimeIndex(np.zeros(0, dtype="datetime64[ns]"), name="time")
    return pd.DataFrame({c: np.zeros(0, dtype=np.float64) for c in columns}, index=index)


def divisions(files: Sequence[FileEntry], lo: int, hi: int) -> Optional[list[pd.Timestamp]]:
    """Divisions of one partition per file (in time order) for the window [lo, hi], or
    None when two files' time ranges meet or overlap, so that no division separates
    them."""
    if not files or any(a.end >= b.start for a, b in zip(files, files[1:])):
        return None
    first = max(files[0].start, lo) if lo else files[0].start
    last = min(files[-1].end, hi) if hi else files[-1].end
    bounds = [first] + [f.start for f in files[1:]] + [last]
    if bounds[-1] < bounds[-2]:
        return None
    return [pd.Timestamp(int(t), unit="ns") for t in bounds]


def read_kelva(paths: Source, columns: Optional[Sequence[str]] = None,
               start: Optional[TimeLike] = None, end: Optional[TimeLike] = None
               ) -> dd.DataFrame:
    """The rows of a dataset (a partition directory, a glob, a file or a list of files) as
    a lazy dask DataFrame indexed by a DatetimeIndex named "time", one partition per file
    whose time range meets the window [start, end]. Divisions are known when the files'
    time ranges do not overlap, so ``df.loc[t0:t1]`` reads only the files it needs.

    >>> df = read_kelva("data/*.kelva", ["temp"], start="2024-03-01")   # doctest: +SKIP
    >>> df.divisions[:2]                                               # doctest: +SKIP
    """
    ds = paths if isinstance(paths, Dataset) else Dataset(paths, threads=1)
    names = list(ds.columns) if columns is None else list(ds._selection(columns))
    lo, hi = window(start, end)
    files = ds.select(start, end)
    meta = _frame_meta(names)
    if not files:
        frame: dd.DataFrame = _dd.from_pandas(meta, npartitions=1)
        return frame
    lazy: dd.DataFrame = _dd.from_map(_read_file, [f.path for f in files], columns=names,
                                      lo=lo, hi=hi, meta=meta,
                                      divisions=divisions(files, lo, hi), label="read-kelva",
                                      enforce_metadata=False)
    return lazy


def _pieces(paths: Sequence[str], func: str, column: Optional[str], lo: int, hi: int,
            op: Optional[str], threshold: float) -> list[tuple[Optional[Piece], int]]:
    """The pieces of some files, each with the file's row count."""
    out = []
    for path in paths:
        with Reader(path) as r:
            out.append((file_piece(r, func, column, lo, hi, op, threshold), len(r)))
    return out


def _reduce(parts: Sequence[Sequence[tuple[Optional[Piece], int]]], func: str,
            skipped_rows: int) -> Union[DatasetResult, int]:
    pieces = [p for part in parts for p, _ in part]
    # Files without rows in the window answer nothing; their rows still count in pct_read.
    total = skipped_rows + sum(rows for part in parts for _, rows in part)
    if func == "count":
        return sum(p.rows for p in pieces if p is not None)
    return combine(func, pieces, total or None)


def aggregate(paths: Source, column: Optional[str], func: str = "mean",
              start: Optional[TimeLike] = None, end: Optional[TimeLike] = None, *,
              op: Optional[str] = None, threshold: float = 0.0,
              files_per_task: Optional[int] = None, compute: bool = True
              ) -> Union[DatasetResult, int, "Delayed"]:
    """One aggregate of a column over a dataset on Dask: every file's algebraic answer
    (``func`` one of count, sum, mean, min, max, variance, mean_where with ``op`` and
    ``threshold``), in tasks of ``files_per_task`` files (by default 16 tasks), reduced
    exactly as :meth:`kelva.Dataset.mean` and its siblings combine them. A count is an
    int; the others are :class:`~kelva.DatasetResult` (``files`` counts the files opened).
    With a window, files whose time range misses it are never opened; without one, the
    files are not read before the tasks run. ``compute=False`` returns the dask Delayed.

    >>> aggregate("data/", "temp", "variance", "2024-03-01", "2024-03-08")  # doctest: +SKIP
    """
    if func not in AGGREGATES:
        _native.param_error(f"aggregate must be one of {', '.join(AGGREGATES)}, not {func!r}")
    if func == "mean_where":
        _check_op(op)
    lo, hi = window(start, end)
    skipped = 0
    if isinstance(paths, Dataset) or lo or hi:
        ds = paths if isinstance(paths, Dataset) else Dataset(paths, threads=1)
        if func != "count":
            ds._column(str(column))
        chosen = ds.select(start, end)
        targets = [f.path for f in chosen]
        skipped = ds.rows - sum(f.rows for f in chosen)
    else:
        targets, manifest = resolve(paths)
        if manifest is not None and func != "count" and column not in manifest.columns:
            _native.unknown_column(str(column), manifest.columns)
        if not targets:
            raise KelvaError(Status.IO, f"{paths!r}: no data files")
    if not targets:
        if func == "count":
            return 0
        raise KelvaError(Status.NOTFOUND, f"{func} of {column!r}: no rows in the window")
    size = files_per_task or max(1, math.ceil(len(targets) / _TASKS))
    parts = [delayed(_pieces, pure=True)(targets[i:i + size], func, column, lo, hi, op,
                                         float(threshold))
             for i in range(0, len(targets), size)]
    result = delayed(_reduce, pure=True)(parts, func, skipped)
    if not compute:
        later: "Delayed" = result
        return later
    answer: Union[DatasetResult, int] = result.compute()
    return answer
