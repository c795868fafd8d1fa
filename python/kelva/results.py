"""Small frozen records returned by queries, inspection, verification and repair."""

from __future__ import annotations

from dataclasses import FrozenInstanceError, dataclass
from operator import itemgetter
from typing import TYPE_CHECKING, Any, Callable, Optional

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt


def _iso(ns: Optional[int]) -> str:
    if ns is None:
        return "-"
    return str(np.datetime64(int(ns), "ns"))


def _item(index: int, doc: str) -> Any:
    return property(itemgetter(index), doc=doc)


def _unordered(op: str) -> Callable[[object, object], Any]:
    """A comparison ``op`` that refuses tuples and leaves other types to themselves."""

    def compare(record: object, other: object) -> Any:
        if isinstance(other, tuple):
            raise TypeError(f"'{op}' not supported between instances of "
                            f"{type(record).__name__!r} and {type(other).__name__!r}")
        return NotImplemented

    return compare


class Result(tuple[Any, ...]):
    """Answer of a single-column query.

    ``value`` is the answer, ``error_bound`` a bound on its distance from the answer over
    the exact values written, ``rows`` the rows it covers, ``pct_read`` the percentage of
    the stored rows taken into account and ``pct_algebraic`` the percentage of the covered
    rows answered without decoding values.

    A frozen record, held as the tuple of those five in that order (so it unpacks as one);
    it equals only a record of its own class with the same fields.

    >>> Result(2.5, 0.01, 10, 100.0, 100.0)
    Result(value=2.5 ± 0.01, rows=10, pct_read=100%, pct_algebraic=100%)
    """

    # A tuple, built in one step from the library's record: queries that take a fraction of
    # a microsecond return one, and setting five attributes would cost more than the query.
    __slots__ = ()
    __match_args__ = ("value", "error_bound", "rows", "pct_read", "pct_algebraic")

    value: float = _item(0, "The answer.")
    error_bound: float = _item(1, "Bound on the answer's distance from the exact answer.")
    rows: int = _item(2, "Rows the answer covers.")
    pct_read: float = _item(3, "Percentage of the stored rows taken into account.")
    pct_algebraic: float = _item(4, "Percentage of the covered rows answered without "
                                    "decoding values.")

    def __new__(cls, value: float, error_bound: float, rows: int, pct_read: float,
                pct_algebraic: float) -> "Result":
        return tuple.__new__(cls, (value, error_bound, rows, pct_read, pct_algebraic))

    def __float__(self) -> float:
        return float(self[0])

    def __repr__(self) -> str:
        return (f"Result(value={self.value:.10g} ± {self.error_bound:.3g}, rows={self.rows}, "
                f"pct_read={self.pct_read:.3g}%, pct_algebraic={self.pct_algebraic:.3g}%)")

    # Records compare as records: equal to one of the same class with equal fields, never
    # to another tuple, and not ordered.
    def __eq__(self, other: object) -> bool:
        if other.__class__ is self.__class__:
            return tuple.__eq__(self, other)
        return False if isinstance(other, tuple) else NotImplemented

    def __ne__(self, other: object) -> bool:
        if other.__class__ is self.__class__:
            return tuple.__ne__(self, other)
        return True if isinstance(other, tuple) else NotImplemented

    __hash__ = tuple.__hash__

    __lt__, __le__, __gt__, __ge__ = (_unordered(op) for op in ("<", "<=", ">", ">="))

    def __setattr__(self, name: str, value: object) -> None:
        raise FrozenInstanceError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise FrozenInstanceError(f"cannot delete field {name!r}")

    def __reduce__(self) -> tuple[type, tuple[Any, ...]]:
        return (type(self), tuple(self))


def dataclass_fields(record: type, fields: type) -> None:
    """Gives the tuple-based ``record`` the dataclass description of ``fields``, a frozen
    dataclass of the same fields in the same order, so that :func:`dataclasses.fields`,
    :func:`~dataclasses.asdict` and :func:`~dataclasses.replace` take it as they did when it
    was one."""
    for name in ("__dataclass_fields__", "__dataclass_params__"):
        setattr(record, name, getattr(fields, name))


@dataclass(frozen=True)
class _ResultFields:
    value: float
    error_bound: float
    rows: int
    pct_read: float
    pct_algebraic: float


dataclass_fields(Result, _ResultFields)

_new_dict, _fill_dict = dict.__new__, dict.__init__


class RowValues(dict[str, float]):
    """Values of one row by column name, as :meth:`Reader.value_at` returns them: a dict
    (``row["temp"]``, ``list(row)`` for the names, in the order asked), with each value's
    bound beside it.

    ``columns`` holds the names in order, ``array`` the values and ``bounds`` their bounds
    as float64 arrays in that order (``np.asarray(row)`` is ``array``):
    ``abs(array[i] - written) <= bounds[i]`` for the value written to the file, 0 where the
    column is stored exactly. A column that the row's block does not hold has a NaN value
    and a NaN bound.

    >>> row = RowValues(("temp", "rh"), np.array([21.5, 40.0]), np.array([0.01, 0.0]))
    >>> row["temp"], row.bound("temp"), row.bounds.tolist()
    (21.5, 0.01, [0.01, 0.0])
    """

    # The arrays are made from the row's floats when first asked for: a point lookup takes
    # about a microsecond in the library, and two arrays would cost as much again.
    __slots__ = ("columns", "_floats", "_array", "_bounds")

    columns: tuple[str, ...]
    _floats: tuple[float, ...]
    _array: "npt.NDArray[np.float64]"
    _bounds: "npt.NDArray[np.float64]"

    def __init__(self, columns: tuple[str, ...], array: "npt.NDArray[np.float64]",
                 bounds: "npt.NDArray[np.float64]") -> None:
        super().__init__(zip(columns, (float(v) for v in array)))
        self.columns = columns
        self._array = array
        self._bounds = bounds

    @classmethod
    def _of(cls, columns: tuple[str, ...], floats: tuple[float, ...]) -> "RowValues":
        """The row of ``columns`` from ``floats``: their values, then their bounds."""
        row = _new_dict(cls)
        # One item is set directly: filling from zip() costs twice as much.
        if len(columns) == 1:
            row[columns[0]] = floats[0]
        else:
            _fill_dict(row, zip(columns, floats))
        row.columns = columns
        row._floats = floats
        return row

    @property
    def array(self) -> "npt.NDArray[np.float64]":
        """The values as a float64 array, in column order."""
        try:
            return self._array
        except AttributeError:
            self._array = np.array(self._floats[:len(self.columns)], dtype=np.float64)
            return self._array

    @array.setter
    def array(self, array: "npt.NDArray[np.float64]") -> None:
        self._array = array

    @property
    def bounds(self) -> "npt.NDArray[np.float64]":
        """The values' bounds as a float64 array, in column order."""
        try:
            return self._bounds
        except AttributeError:
            self._bounds = np.array(self._floats[len(self.columns):], dtype=np.float64)
            return self._bounds

    @bounds.setter
    def bounds(self, bounds: "npt.NDArray[np.float64]") -> None:
        self._bounds = bounds

    def bound(self, column: str) -> float:
        """The bound of one column's value; KeyError for a column not in the row."""
        if column not in self:
            raise KeyError(column)
        return float(self.bounds[self.columns.index(column)])

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None
                  ) -> "npt.NDArray[np.float64]":
        return self.array if dtype is None else self.array.astype(dtype)

    def __repr__(self) -> str:
        cells = ", ".join(f"{name!r}: {value:.10g} ± {bound:.3g}"
                          for name, value, bound in zip(self.columns, self.array, self.bounds))
        return f"RowValues({{{cells}}})"


@dataclass(frozen=True)
class ColumnInfo:
    """One column of a file: name, declared type, the codec most of its blocks use, its
    stored bytes (None when they cannot be known) and bytes per value."""

    name: str
    type: str
    codec: str
    compressed_bytes: Optional[int]
    bytes_per_value: Optional[float]


@dataclass(frozen=True)
class FileInfo:
    """Summary of a data file, as ``kelva info`` prints it."""

    path: str
    columns: tuple[ColumnInfo, ...]
    rows: int
    blocks: int
    start: Optional[int]
    end: Optional[int]
    epsilon: float
    file_bytes: int

    @property
    def column_names(self) -> tuple[str, ...]:
        return tuple(c.name for c in self.columns)

    @property
    def raw_bytes(self) -> int:
        """Bytes the rows take uncompressed: an int64 timestamp and a float64 per value."""
        return self.rows * 8 * (1 + len(self.columns))

    def __str__(self) -> str:
        lines = [
            f"file:       {self.path}",
            f"rows:       {self.rows}",
            f"blocks:     {self.blocks}",
            f"time range: {_iso(self.start)} .. {_iso(self.end)}",
            f"epsilon:    {self.epsilon:g}",
            f"size:       {self.file_bytes} bytes"
            + (f" ({self.file_bytes / self.raw_bytes:.1%} of {self.raw_bytes} raw)"
               if self.raw_bytes else ""),
            "",
        ]
        width = max([6] + [len(c.name) for c in self.columns])
        lines.append(f"{'column':<{width}}  {'type':<7}  {'codec':<10}  {'bytes':>10}  "
                     f"{'bytes/value':>11}")
        for c in self.columns:
            size = "?" if c.compressed_bytes is None else str(c.compressed_bytes)
            per = "?" if c.bytes_per_value is None else f"{c.bytes_per_value:.3f}"
            lines.append(f"{c.name:<{width}}  {c.type:<7}  {c.codec:<10}  {size:>10}  "
                         f"{per:>11}")
        return "\n".join(lines)


@dataclass(frozen=True)
class VerifyReport:
    """Outcome of :func:`kelva.verify`: blocks read in full and those whose checksum failed."""

    path: str
    blocks_checked: int
    blocks_corrupt: int
    blocks: int

    @property
    def ok(self) -> bool:
        """True when every block of the file was read and matched its checksum."""
        return self.blocks_corrupt == 0 and self.blocks_checked == self.blocks

    def __bool__(self) -> bool:
        return self.ok


@dataclass(frozen=True)
class RepairReport:
    """Outcome of :func:`kelva.repair`: intact blocks and their rows copied to the new file."""

    src: str
    dst: str
    blocks_kept: int
    rows_kept: int
