"""Conversion of the time values kelva accepts into int64 nanoseconds since the epoch (UTC).

Accepted: ``int`` nanoseconds, ``numpy.datetime64``, ``pandas.Timestamp``,
``datetime.datetime`` (naive means UTC), ``datetime.date`` (midnight UTC) and ISO 8601
strings (``"2024-03-01T12:00:00.000000001"``, ``"2024-03-01 12:00Z"``,
``"2024-03-01T13:00:00+01:00"``).
"""

from __future__ import annotations

import datetime as _dt
import sys
from typing import TYPE_CHECKING, Any, NoReturn, Optional, Union

import numpy as np

from .errors import KelvaValueError, Status

if TYPE_CHECKING:
    import numpy.typing as npt

TimeLike = Union[int, np.integer, np.datetime64, _dt.datetime, _dt.date, str]

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_NP_INT64 = np.int64  # the type of a timestamp taken from an int64 array


def _pandas() -> Any:
    return sys.modules.get("pandas")


def _from_datetime(t: _dt.datetime) -> int:
    if t.tzinfo is None or t.tzinfo.utcoffset(t) is None:
        t = t.replace(tzinfo=_dt.timezone.utc)
    delta = t - _EPOCH
    return (delta.days * 86_400 + delta.seconds) * 1_000_000_000 + delta.microseconds * 1000


def _from_string(text: str) -> int:
    s = text.strip()
    if s.endswith(("Z", "z")):
        s = s[:-1]  # UTC: parsed below as a naive time, to the nanosecond
    else:
        try:
            parsed: Optional[_dt.datetime] = _dt.datetime.fromisoformat(s)
        except ValueError:
            parsed = None
        if parsed is not None and parsed.tzinfo is not None:
            return _from_datetime(parsed)
    try:
        value = np.datetime64(s, "ns")
    except ValueError:
        raise ValueError(f"{text!r} is not an ISO 8601 time") from None
    if np.isnat(value):
        raise ValueError(f"{text!r} is not a time")
    return int(value.astype(np.int64))


def to_ns(t: TimeLike) -> int:
    """Nanoseconds since 1970-01-01T00:00:00 UTC for one time value.

    >>> to_ns("1970-01-01T00:00:01")
    1000000000
    >>> to_ns(np.datetime64("1970-01-01T00:00:00.000000005"))
    5
    """
    if type(t) is int:
        ns = t
    elif type(t) is _NP_INT64:
        return int(t)
    elif isinstance(t, bool):
        raise TypeError("a time cannot be a bool")
    else:
        ns = _other_to_ns(t)
    if not _INT64_MIN <= ns <= _INT64_MAX:
        raise OverflowError(f"time {t!r} is outside the int64 nanosecond range")
    return ns


def _other_to_ns(t: Any) -> int:
    if isinstance(t, (int, np.integer)):  # numpy integers and int subclasses
        return int(t)
    pd = _pandas()
    if pd is not None and t is pd.NaT:
        raise ValueError("a time cannot be NaT")
    if pd is not None and isinstance(t, pd.Timestamp):
        ns = int(t.value)  # nanoseconds since the epoch, UTC for tz-aware times
    elif isinstance(t, np.datetime64):
        if np.isnat(t):
            raise ValueError("a time cannot be NaT")
        ns = int(t.astype("datetime64[ns]").astype(np.int64))
    elif isinstance(t, _dt.datetime):
        ns = _from_datetime(t)
    elif isinstance(t, _dt.date):
        ns = _from_datetime(_dt.datetime(t.year, t.month, t.day))
    elif isinstance(t, str):
        ns = _from_string(t)
    else:
        raise TypeError(f"cannot read a time from {type(t).__name__} {t!r}")
    return ns


def window(start: Optional[TimeLike], end: Optional[TimeLike]) -> tuple[int, int]:
    """The library's (t_start, t_end) for a window; None is unbounded.

    The library reads 0 ns as "unbounded", so a bound of exactly 0 ns (the epoch) cannot
    be expressed and is refused.
    """
    # The common cases first: an open window, and int nanoseconds (numpy's as Python's) that
    # need no check beyond these.
    if start is None and end is None:
        return 0, 0
    if type(start) is _NP_INT64:
        start = int(start)
    if type(end) is _NP_INT64:
        end = int(end)
    if (type(start) is int and type(end) is int and start and end
            and _INT64_MIN <= start <= end <= _INT64_MAX):
        return start, end
    if end is None and type(start) is int and start and _INT64_MIN <= start <= _INT64_MAX:
        return start, 0  # from a time on, as scans take
    lo = 0 if start is None else to_ns(start)
    hi = 0 if end is None else to_ns(end)
    if start is not None and lo == 0:
        _zero_bound("start")
    if end is not None:
        if hi == 0:
            _zero_bound("end")
        if start is not None and lo > hi:
            raise ValueError(f"window start {lo} ns is after its end {hi} ns")
    return lo, hi


def _zero_bound(name: str) -> NoReturn:
    raise ValueError(
        f"window {name} is exactly 0 ns (1970-01-01T00:00:00), which the library "
        "reads as unbounded; pass None for an open window or move the bound by 1 ns")


def to_ns_array(timestamps: Any) -> "npt.NDArray[np.int64]":
    """A C-contiguous int64 nanosecond array for many timestamps (int64 ns, datetime64
    of any unit, a pandas DatetimeIndex or datetime Series, tz-aware ones in UTC, or a
    sequence of times of the forms :func:`to_ns` takes, ISO strings among them)."""
    pd = _pandas()
    if pd is not None:
        if isinstance(timestamps, pd.Series) and (
                isinstance(timestamps.dtype, pd.DatetimeTZDtype)
                or np.issubdtype(timestamps.dtype, np.datetime64)):
            timestamps = pd.DatetimeIndex(timestamps)
        if isinstance(timestamps, pd.DatetimeIndex):
            if timestamps.hasnans:
                raise ValueError("timestamps cannot hold NaT")
            if hasattr(timestamps, "as_unit"):
                timestamps = timestamps.as_unit("ns")
            return np.ascontiguousarray(timestamps.asi8, dtype=np.int64)
    arr = np.asarray(timestamps)
    if arr.ndim != 1:
        raise KelvaValueError(Status.PARAM, f"timestamps must be 1-D, not {arr.ndim}-D")
    if arr.dtype.kind == "M":
        if np.isnat(arr).any():
            raise ValueError("timestamps cannot hold NaT")
        return np.ascontiguousarray(arr.astype("datetime64[ns]").view(np.int64))
    if arr.dtype.kind in "iu":
        if arr.dtype.kind == "u" and arr.size and arr.max() > _INT64_MAX:
            raise OverflowError("timestamps exceed the int64 nanosecond range")
        return np.ascontiguousarray(arr, dtype=np.int64)
    if arr.size == 0:
        return np.zeros(0, dtype=np.int64)
    if arr.dtype == object or arr.dtype.kind == "U":  # times of any form to_ns takes
        return np.array([to_ns(t) for t in arr], dtype=np.int64)
    raise TypeError(f"timestamps must be int64 nanoseconds or datetime64, not {arr.dtype}")
