"""Shared handling of row batches for writers and stores."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any, Callable, Mapping, Sequence

import numpy as np

from . import _native
from ._native import ffi
from ._times import to_ns_array
from .errors import KelvaKeyError, Status

if TYPE_CHECKING:
    import numpy.typing as npt


def row_values(values: Any, columns: Sequence[str]) -> Any:
    """One row's values as something a ``double *`` parameter takes: a sequence in column
    order, a number for a single column, or the values by column name (a mapping or a pandas
    Series, as ``df.iloc[i]`` gives)."""
    kind = type(values)
    if kind is list or kind is tuple:  # the common case first: a row costs about a microsecond
        pass
    elif isinstance(values, np.ndarray):
        arr = np.ascontiguousarray(values, dtype=np.float64)
        if arr.ndim != 1:
            _native.param_error(f"a row is 1-D, not of shape {arr.shape}")
        return ffi.from_buffer("double[]", arr), arr.size
    elif isinstance(values, Mapping) or _is_series(values):
        values = _named_row(values, columns)
    elif isinstance(values, (int, float, np.number, np.bool_)):
        values = [values]
    vals = [float(v) for v in values]
    return vals, len(vals)


def _is_series(values: Any) -> bool:
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(values, pd.Series)


def _check_names(names: Sequence[str], columns: Sequence[str], what: str) -> None:
    """Refuses names (of a row or a DataFrame) that are not exactly the file's columns."""
    missing = [c for c in columns if c not in names]
    if missing:
        raise KelvaKeyError(Status.NOTFOUND, f"{what} lacks the columns {missing}; "
                                             f"it has {list(names)}")
    extra = [k for k in names if k not in columns]
    if extra:
        _native.param_error(f"{what} has columns the file does not: {extra}")


def _named_row(values: Any, columns: Sequence[str]) -> list[Any]:
    """The values of a row given by column name, in column order."""
    names = [str(k) for k in values.keys()]
    _check_names(names, columns, "the row")
    by_name = dict(zip(names, values.values() if isinstance(values, Mapping)
                       else values.to_numpy()))
    return [by_name[c] for c in columns]


def batch(timestamps: Any, values: Any, count: int
          ) -> tuple["npt.NDArray[np.int64]", "npt.NDArray[np.float64]"]:
    """(timestamps, values) as C-contiguous int64 ns and (rows, columns) float64 arrays,
    copied only when their type or layout differ."""
    stamps = to_ns_array(timestamps)
    arr = np.asarray(values, dtype=np.float64)
    if arr.ndim == 1 and count == 1:
        arr = arr.reshape(-1, 1)
    if arr.ndim != 2 or arr.shape[1] != count:
        _native.param_error(
            f"values must have shape (rows, {count}), not {tuple(arr.shape)}")
    if arr.shape[0] != stamps.shape[0]:
        _native.param_error(
            f"{stamps.shape[0]} timestamps for {arr.shape[0]} rows of values")
    return stamps, np.ascontiguousarray(arr)


def push_batch(add_rows: Callable[..., int], handle: Any, stamps: "npt.NDArray[np.int64]",
               values: "npt.NDArray[np.float64]", context: str) -> int:
    """Hands a whole batch to a ``*_rows`` entry point in one call; raises with the rows
    stored when it fails."""
    rows, cols = values.shape
    if rows == 0:
        return 0
    stored = ffi.new("size_t *")
    status = add_rows(handle, ffi.from_buffer("int64_t[]", stamps),
                      ffi.from_buffer("double[]", values), rows, cols, stored)
    if status:
        err = _native.error(status, context)
        err.rows_stored = int(stored[0])
        if err.message.find("stored") < 0:
            err.message = f"{err.message} ({int(stored[0])} of {rows} rows stored)"
            err.args = (err.message,)
        raise err
    return int(stored[0])


def frame_batch(df: Any, columns: Sequence[str]
                ) -> tuple["npt.NDArray[np.int64]", "npt.NDArray[np.float64]"]:
    """Timestamps and values of a DataFrame indexed by a DatetimeIndex (tz-aware indexes
    are taken in UTC), its columns matched to ``columns`` by name."""
    import pandas as pd

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"expected a pandas DataFrame, not {type(df).__name__}")
    if not isinstance(df.index, pd.DatetimeIndex):
        raise TypeError("the DataFrame needs a DatetimeIndex, not "
                        f"{type(df.index).__name__}")
    _check_names([str(c) for c in df.columns], columns, "the DataFrame")
    stamps = to_ns_array(df.index)
    values = df[list(columns)].to_numpy(dtype=np.float64)
    return stamps, np.ascontiguousarray(values)
