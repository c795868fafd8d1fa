"""Many data files as one time series table.

A :class:`Dataset` is a set of data files with the same columns -- a list of paths, a glob,
or a partition directory read through its manifest "kelva.manifest" -- queried like one
:class:`~kelva.Reader`. Each query asks every file whose time range overlaps the window for
its algebraic piece (count, sum, extremes, mean and variance with their bounds) on a thread
pool and combines the pieces exactly:

- sums add up, with the files' bounds added;
- means are summed sums over summed counts; the bound is the row-weighted mean of the files'
  mean bounds;
- an extreme is the extreme of the files' extremes; its bound is the bound of the file that
  gave it, widened when another file's answer, moved by its own bound, could lie beyond it;
- the variance merges the files' (count, mean, variance) by the law of total variance (see
  :func:`combine`, which derives the bound).

Files whose time range misses the window are never opened: the ranges come from the manifest
or, without one, from each file's footer, read once and cached.

>>> ds = kelva.Dataset("data/")                           # doctest: +SKIP
>>> ds.mean("temp", "2024-03-01", "2024-03-08")            # doctest: +SKIP
DatasetResult(value=21.37 ± 0.0012, rows=604800, pct_read=25%, pct_algebraic=100%)
"""

from __future__ import annotations

import glob as _glob
import math
import os
import threading
import time
import weakref
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass
from types import TracebackType
from typing import (TYPE_CHECKING, Any, Callable, Iterable, Iterator, Optional, Sequence,
                    TypeVar, Union)

import numpy as np

from . import _native
from ._times import TimeLike, to_ns, to_ns_array, window
from .errors import KelvaError, KelvaKeyError, KelvaValueError, Status
from .reader import OPS, Reader, frame
from .results import Result, RowValues, _item, dataclass_fields
from .writer import Writer

if TYPE_CHECKING:
    import numpy.typing as npt
    import pandas

__all__ = ["Dataset", "DatasetResult", "FileEntry", "Manifest", "ManifestEntry", "Piece",
           "combine", "file_piece", "read_manifest", "write_manifest", "write_partitions"]

MANIFEST_NAME = "kelva.manifest"
# Granularity name: (number in the manifest, tag in file names, period in ns).
GRANULARITIES = {
    "hour": (0, "h", 3_600_000_000_000),
    "day": (1, "d", 86_400_000_000_000),
    "month": (2, "m", 2_592_000_000_000_000),
}
MAX_FILE_ROWS = 2_097_152  # 512 blocks of 4096 rows
_U = 2.0**-53  # unit roundoff of binary64
# A file answering faster than this keeps the remaining files of a query on the calling
# thread.
_SERIAL_BELOW = 1e-4
AGGREGATES = ("count", "sum", "mean", "min", "max", "variance", "mean_where")

T = TypeVar("T")
R = TypeVar("R")
Source = Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]]


# ---- files and their time ranges -------------------------------------------------------

@dataclass(frozen=True)
class FileEntry:
    """One file of a dataset: its path, first and last timestamp (ns) and row count."""

    path: str
    start: int
    end: int
    rows: int

    def overlaps(self, lo: int, hi: int) -> bool:
        """Whether the file may hold rows of the window [lo, hi] (0: open end)."""
        return (hi == 0 or self.start <= hi) and (lo == 0 or self.end >= lo)

    def inside(self, lo: int, hi: int) -> bool:
        """Whether every row of the file lies in the window [lo, hi]."""
        return (lo == 0 or self.start >= lo) and (hi == 0 or self.end <= hi)


_footers: dict[str, tuple[tuple[int, int, int], FileEntry, tuple[str, ...]]] = {}
_footers_lock = threading.Lock()


def footer_entry(path: str) -> tuple[FileEntry, tuple[str, ...]]:
    """The file's entry and columns from its footer, cached while the file's size and
    modification time stay the same."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise _native.open_error(path, "data file") from None
    key = (st.st_mtime_ns, st.st_size, st.st_ino)
    with _footers_lock:
        cached = _footers.get(path)
    if cached is not None and cached[0] == key:
        return cached[1], cached[2]
    with Reader(path) as r:
        lo, hi = r.time_range
        entry = FileEntry(path, lo, hi, len(r))
        columns = r.columns
    with _footers_lock:
        _footers[path] = (key, entry, columns)
    return entry, columns


# ---- the manifest of a partition directory -----------------------------------------------

@dataclass(frozen=True)
class ManifestEntry:
    """One finished partition: file name, time range, rows, bytes and, per column, the
    statistics (min, max, sum, count) of its values."""

    name: str
    start: int
    end: int
    rows: int
    bytes: int
    stats: tuple[tuple[float, float, float, int], ...]


@dataclass(frozen=True)
class Manifest:
    """The table of contents of a partition directory."""

    directory: str
    granularity: str
    columns: tuple[str, ...]
    epsilon: float
    entries: tuple[ManifestEntry, ...]

    def path(self, entry: ManifestEntry) -> str:
        return os.path.join(self.directory, entry.name)


def _format_error(path: str, line: int, why: str) -> KelvaError:
    return KelvaError(Status.FORMAT, f"{path}: line {line} cannot be read: {why}")


def read_manifest(directory: _native.PathLike) -> Manifest:
    """Reads ``directory``/kelva.manifest: a header line "v1 GRANULARITY COUNT NAME:f64 ...
    eps=E" and one line per partition "NAME TS_MIN TS_MAX ROWS BYTES" followed by one
    "MIN:MAX:SUM:COUNT" per column. Lines may be of any length; a line that cannot be read,
    or a partition name that leaves the directory, is a :class:`KelvaError`."""
    d = _native.fspath(directory)
    path = os.path.join(d, MANIFEST_NAME)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise _native.open_error(path, "manifest") from None
    lines = [(i + 1, raw.decode("utf-8", "replace")) for i, raw in enumerate(data.split(b"\n"))]
    lines = [(n, text) for n, text in lines if text]
    if not lines:
        raise KelvaError(Status.FORMAT, f"{path}: no header line")
    number, header = lines[0]
    tokens = [t for t in header.split(" ") if t]
    if len(tokens) < 3 or not tokens[2].isdigit() or int(tokens[2]) == 0:
        raise _format_error(path, number, "the header needs a version, a granularity and a "
                                          "column count")
    granularity = tokens[1] if tokens[1] in ("hour", "day") else "month"
    count = min(int(tokens[2]), _native.MAX_COLUMNS)
    names: list[str] = []
    epsilon = 0.0
    for t in tokens[3:]:
        if t.startswith("eps="):
            try:
                epsilon = float(t[4:])
            except ValueError:
                raise _format_error(path, number, f"bad error bound {t!r}") from None
            break
        if len(names) < count:
            name = t.split(":", 1)[0]
            if not name:
                raise _format_error(path, number, f"bad column token {t!r}")
            names.append(name[:_native.MAX_NAME_BYTES])
    if len(names) < count:
        raise _format_error(path, number, f"{count} columns announced, {len(names)} named")
    entries = []
    for number, line in lines[1:]:
        f5 = [t for t in line.split(" ") if t]
        if len(f5) < 5:
            raise _format_error(path, number, "a partition line has five fields and statistics")
        name = f5[0]
        if "/" in name or name in (".", ".."):
            raise _format_error(path, number, f"partition name {name!r} leaves the directory")
        try:
            start, end, rows, size = int(f5[1]), int(f5[2]), int(f5[3]), int(f5[4])
        except ValueError:
            raise _format_error(path, number, "bad time range, row or byte count") from None
        stats = []
        for c in range(count):
            parts = f5[5 + c].split(":") if 5 + c < len(f5) else []
            try:
                lo, hi, total, n = (float(parts[0]), float(parts[1]), float(parts[2]),
                                    int(parts[3]))
            except (ValueError, IndexError):
                lo, hi, total, n = 0.0, 0.0, 0.0, 0  # unreadable statistics read as zero
            stats.append((lo, hi, total, n))
        entries.append(ManifestEntry(name, start, end, rows, size, tuple(stats)))
    return Manifest(d, granularity, tuple(names), epsilon, tuple(entries))


def write_manifest(manifest: Manifest) -> None:
    """Writes the manifest's text to ``directory``/kelva.manifest, replacing the previous
    one at once (written to a temporary file, flushed and renamed)."""
    for name in manifest.columns:
        if not name or name.startswith("eps=") or any(ch <= " " or ch == ":" for ch in name):
            _native.param_error(f"column name {name!r} cannot stand in a manifest")
    lines = [f"v1 {manifest.granularity if manifest.granularity in GRANULARITIES else 'day'} "
             f"{len(manifest.columns)}"
             + "".join(f" {name}:f64" for name in manifest.columns)
             + f" eps={manifest.epsilon:.10g}"]
    for e in manifest.entries:
        stats = "".join(f" {_g17(lo)}:{_g17(hi)}:{_g17(total)}:{n}"
                        for lo, hi, total, n in e.stats)
        lines.append(f"{e.name} {e.start} {e.end} {e.rows} {e.bytes}{stats}")
    path = os.path.join(manifest.directory, MANIFEST_NAME)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _g17(x: float) -> str:
    """%.17g as C prints it (inf, nan and exponents included)."""
    text = "%.17g" % x
    return text


def write_partitions(directory: _native.PathLike, timestamps: Any, values: Any,
                     columns: Sequence[str], *, granularity: str = "day",
                     epsilon: float = 0.0, max_part_rows: Optional[int] = None,
                     **writer_options: Any) -> "Dataset":
    """Writes rows into a partition directory: one file per hour, day or 30-day month
    (counted from the epoch), named "part_TAG_KEY_SEQ.kelva", and the manifest listing
    them; a directory that already has a manifest takes rows of its own columns,
    granularity and ``epsilon`` only. Rows are taken in time order; a period with more than
    ``max_part_rows`` rows (at most a file's 2,097,152, which None or 0 give) goes into
    several files. Returns the directory as a :class:`Dataset`.

    >>> ds = kelva.write_partitions("month/", ts, values, ["temp", "hum"],   # doctest: +SKIP
    ...                             granularity="day", epsilon=0.01)
    """
    if granularity not in GRANULARITIES:
        _native.param_error(f"granularity must be one of {', '.join(GRANULARITIES)}, "
                            f"not {granularity!r}")
    epsilon = _native.error_bound(epsilon)
    limit = MAX_FILE_ROWS if not max_part_rows else int(max_part_rows)
    if not 1 <= limit <= MAX_FILE_ROWS:
        _native.param_error(f"max_part_rows must be from 1 to {MAX_FILE_ROWS}, not {limit}")
    d = _native.fspath(directory)
    os.makedirs(d, exist_ok=True)
    names = _native.check_names(columns)
    stamps = to_ns_array(timestamps)
    vals = np.asarray(values, dtype=np.float64)
    if vals.ndim == 1 and len(names) == 1:
        vals = vals.reshape(-1, 1)
    if vals.ndim != 2 or vals.shape != (stamps.shape[0], len(names)):
        _native.param_error(f"values must have shape ({stamps.shape[0]}, {len(names)}), "
                            f"not {tuple(vals.shape)}")
    order = np.argsort(stamps, kind="stable")
    stamps, vals = stamps[order], np.ascontiguousarray(vals[order])
    _, tag, period = GRANULARITIES[granularity]
    # The key of a row is its timestamp divided by the period, truncated toward zero.
    keys = np.where(stamps >= 0, stamps // period, -((-stamps) // period))
    old: dict[str, ManifestEntry] = {}
    if os.path.exists(os.path.join(d, MANIFEST_NAME)):
        previous = read_manifest(d)
        if previous.columns != tuple(names):
            _native.param_error(f"{d} holds the columns {list(previous.columns)}, not {names}")
        # The manifest states one granularity and one bound for every file it lists.
        if previous.granularity != granularity:
            _native.param_error(f"{d} holds partitions of granularity "
                                f"{previous.granularity!r}, not {granularity!r}")
        if f"{previous.epsilon:.10g}" != f"{epsilon:.10g}":
            _native.param_error(f"{d} holds files of error bound {previous.epsilon:g}, "
                                f"not {epsilon:g}")
        old = {e.name: e for e in previous.entries}
    seq = 0
    entries = dict(old)
    cuts = np.flatnonzero(np.diff(keys)) + 1
    for lo, hi in zip(np.r_[0, cuts], np.r_[cuts, stamps.shape[0]]):
        for a in range(int(lo), int(hi), limit):
            b = min(int(hi), a + limit)
            while True:
                name = f"part_{tag}_{int(keys[a])}_{seq}.kelva"
                seq += 1
                if name not in entries and not os.path.lexists(os.path.join(d, name)):
                    break
            path = os.path.join(d, name)
            with Writer(path, names, epsilon=epsilon, **writer_options) as w:
                w.write_many(stamps[a:b], vals[a:b])
            part = vals[a:b]
            stats = tuple((float(np.min(part[:, c])), float(np.max(part[:, c])),
                           math.fsum(part[:, c]), b - a) for c in range(len(names)))
            entries[name] = ManifestEntry(name, int(stamps[a]), int(stamps[b - 1]), b - a,
                                          os.path.getsize(path), stats)
    write_manifest(Manifest(d, granularity, tuple(names), float(epsilon),
                            tuple(entries.values())))
    return Dataset(d)


# ---- algebraic pieces and their exact combination ----------------------------------------

@dataclass(frozen=True)
class Piece:
    """The answer of one file to one aggregate over a window, with what combining it needs:
    ``value`` and ``bound`` as the file answered (for a mean, the file's sum and its
    bound, which combine without rounding through a division), the ``rows`` the answer
    covers, the file's stored rows taken into account (``read``) and answered without
    decoding (``algebraic``), the file's ``file_rows`` and, for variances, the file's
    ``mean`` over the same rows with its ``mean_bound``."""

    value: float
    bound: float
    rows: int
    read: float
    algebraic: float
    file_rows: int
    mean: float = math.nan
    mean_bound: float = 0.0


class DatasetResult(Result):
    """A :class:`~kelva.Result` over many files; ``files`` is how many were queried (the
    record's sixth field)."""

    __slots__ = ()
    __match_args__ = ("value", "error_bound", "rows", "pct_read", "pct_algebraic", "files")

    files: int = _item(5, "Files queried.")

    def __new__(cls, value: float, error_bound: float, rows: int, pct_read: float,
                pct_algebraic: float, files: int = 0) -> "DatasetResult":
        return tuple.__new__(cls, (value, error_bound, rows, pct_read, pct_algebraic, files))

    def __repr__(self) -> str:
        return "Dataset" + super().__repr__()[:-1] + f", files={self.files})"


@dataclass(frozen=True)
class _DatasetResultFields:
    value: float
    error_bound: float
    rows: int
    pct_read: float
    pct_algebraic: float
    files: int = 0


dataclass_fields(DatasetResult, _DatasetResultFields)


def _check_op(op: Optional[str]) -> int:
    code = OPS.get(op) if isinstance(op, str) else None
    if code is None:
        _native.param_error(f"op must be one of {', '.join(OPS)}, not {op!r}")
    return code


def file_piece(reader: Reader, func: str, column: Optional[str], lo: int, hi: int,
               op: Optional[str] = None, threshold: float = 0.0) -> Optional[Piece]:
    """One file's piece of aggregate ``func`` (one of count, sum, mean, min, max, variance,
    mean_where) over the window [lo, hi] in ns (0: open end); None when the file has no
    row there (or, for mean_where, no row that passes)."""
    rows = len(reader)
    if func == "count":
        n = reader.count(lo or None, hi or None)
        return Piece(float(n), 0.0, n, 0.0, float(n), rows) if n else None
    if column is None or column not in reader.columns:
        _native.unknown_column(str(column), reader.columns)
    start, end = lo or None, hi or None
    try:
        if func in ("sum", "mean"):
            r = reader.sum(column, start, end)
        elif func == "min":
            r = reader.min(column, start, end)
        elif func == "max":
            r = reader.max(column, start, end)
        elif func == "variance":
            r = reader.variance(column, start, end)
            m = reader.mean(column, start, end)
            if m.rows != r.rows:
                raise KelvaError(Status.QUERY, f"{reader.path}: {column!r}: the variance "
                                 f"covers {r.rows} rows, the mean {m.rows}")
            return Piece(r.value, r.error_bound, r.rows, r.pct_read * rows / 100.0,
                         r.pct_algebraic * r.rows / 100.0, rows, m.value, m.error_bound)
        elif func == "mean_where":
            r = reader.mean_where(column, str(op), threshold, start, end)
        else:
            _native.param_error(f"aggregate must be one of {', '.join(AGGREGATES)}, "
                                f"not {func!r}")
    except KelvaError as err:
        if err.status == Status.NOTFOUND:
            return None
        raise
    return Piece(r.value, r.error_bound, r.rows, r.pct_read * rows / 100.0,
                 r.pct_algebraic * r.rows / 100.0, rows)


def _extreme(values: Sequence[float], bounds: Sequence[float], want_min: bool
             ) -> tuple[float, float]:
    """The extreme of per-file extremes and a sound bound: the true extreme lies between
    the best answer moved by its file's bound and the furthest any file's answer, moved by
    its own bound, could reach."""
    pairs = [(v, b) for v, b in zip(values, bounds) if not math.isnan(v)]
    if not pairs:
        return math.nan, 0.0
    sign = 1.0 if want_min else -1.0
    best = min(sign * v for v, _ in pairs)
    own = min(b for v, b in pairs if sign * v == best)
    reach = min(sign * v - b for v, b in pairs)
    return sign * best, max(own, best - reach)


def combine(func: str, pieces: Iterable[Optional[Piece]], total_rows: Optional[int] = None
            ) -> DatasetResult:
    """Combines the files' pieces of one aggregate exactly; ``total_rows`` is the dataset's
    row count (files never opened included) for ``pct_read``, by default the pieces' files.

    Bounds, each against the values written:

    - sum: the files' bounds added, plus the final rounding;
    - mean: the row-weighted mean of the files' mean bounds (sum bounds over rows);
    - min/max: see above;
    - variance: with N rows in all, file i's ``n_i`` rows, variance ``v_i`` (bound ``b_i``)
      and mean ``m_i`` (bound ``beta_i``), the variance is W + B with W = sum n_i v_i / N
      and B = sum n_i (m_i - m)^2 / N. W moves by at most sum n_i b_i / N. B is the squared
      weighted norm of the centred file means; centring is an orthogonal projection in that
      norm, so the norm moves by at most r = sqrt(sum n_i beta_i^2 / N) and B by at most
      r (2 sqrt(B) + r) (0 for a single file, where B is 0 whatever the means). A rounding
      term for the merge itself is added;
    - mean_where: a file's rows that pass are known only within its bound, so the weights of
      the files' conditional means are uncertain: the true answer lies in the hull of the
      files' answers moved by their bounds, and the bound reaches its far end (0 when every
      file's answer is exact).
    """
    got = [p for p in pieces if p is not None]
    files = len(got)
    if not got:
        raise KelvaError(Status.NOTFOUND, f"{func}: no rows in the window")
    rows = sum(p.rows for p in got)
    total = sum(p.file_rows for p in got) if total_rows is None else int(total_rows)
    read = 100.0 * sum(p.read for p in got) / total if total else 100.0
    algebraic = 100.0 * sum(p.algebraic for p in got) / rows if rows else 100.0
    n = float(rows)
    if func == "count":
        return DatasetResult(n, 0.0, rows, read, 100.0, files)
    if func in ("sum", "mean"):
        s = math.fsum(p.value for p in got)
        bound = math.fsum(p.bound for p in got)
        if func == "sum":
            return DatasetResult(s, bound + _U * abs(s), rows, read, algebraic, files)
        mean = s / n
        return DatasetResult(mean, bound / n + 2 * _U * abs(mean), rows, read, algebraic,
                             files)
    if func in ("min", "max"):
        value, bound = _extreme([p.value for p in got], [p.bound for p in got], func == "min")
        return DatasetResult(value, bound, rows, read, algebraic, files)
    if func == "variance":
        mean = math.fsum(p.rows * p.mean for p in got) / n
        within = math.fsum(p.rows * p.value for p in got)
        between = math.fsum(p.rows * (p.mean - mean) ** 2 for p in got)
        value = (within + between) / n
        w_bound = math.fsum(p.rows * p.bound for p in got) / n
        b_bound = 0.0
        if files > 1:
            r = math.sqrt(math.fsum(p.rows * p.mean_bound ** 2 for p in got) / n)
            b_bound = r * (2.0 * math.sqrt(between / n) + r)
        # Rounding: each product and the division a few units of the terms, and the
        # rounded mean's error d adds d^2 to B.
        d = 2 * _U * math.fsum(p.rows * abs(p.mean) for p in got) / n
        rounding = 4 * _U * (within + between) / n + d * d + _U * abs(value)
        if math.isnan(value):
            return DatasetResult(value, math.nan, rows, read, algebraic, files)
        return DatasetResult(value, w_bound + b_bound + rounding, rows, read, algebraic, files)
    if func == "mean_where":
        value = math.fsum(p.rows * p.value for p in got) / n
        rounding = 2 * _U * abs(value)
        if all(p.bound == 0.0 for p in got) or files == 1:
            bound = got[0].bound if files == 1 else 0.0
        else:
            lo = min(p.value - p.bound for p in got)
            hi = max(p.value + p.bound for p in got)
            bound = max(value - lo, hi - value)
        return DatasetResult(value, bound + rounding, rows, read, 100.0, files)
    _native.param_error(f"aggregate must be one of {', '.join(AGGREGATES)}, not {func!r}")


# ---- the dataset -------------------------------------------------------------------------

def _is_glob(text: str) -> bool:
    return any(ch in text for ch in "*?[")


def resolve(source: Source) -> tuple[list[str], Optional[Manifest]]:
    """The files of a source: a partition directory's manifest entries (or, without a
    manifest, its "*.kelva" files), a glob's matches, a file, or a list of files."""
    if isinstance(source, (str, os.PathLike)):
        text = _native.fspath(source)
        if os.path.isdir(text):
            if os.path.exists(os.path.join(text, MANIFEST_NAME)):
                manifest = read_manifest(text)
                return [manifest.path(e) for e in manifest.entries], manifest
            return sorted(_glob.glob(os.path.join(_glob.escape(text), "*.kelva"))), None
        if _is_glob(text):
            return sorted(_glob.glob(text)), None
        return [text], None
    if isinstance(source, Dataset):
        return [f.path for f in source.files], source.manifest
    paths = [_native.fspath(p) for p in source]
    return paths, None


def _default_max_open() -> int:
    """Readers a dataset keeps open: a quarter of the limit on open files, 64 to 4096."""
    try:
        import resource

        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ImportError, OSError, ValueError):
        return 256
    if soft == resource.RLIM_INFINITY or soft <= 0:
        return 4096
    return max(64, min(4096, soft // 4))


class _Readers:
    """Open readers kept for reuse, each lent to one thread at a time; at most
    ``max_open`` stay open while idle (those of the least recently used file close
    first)."""

    def __init__(self, max_open: int) -> None:
        self._idle: "OrderedDict[str, list[Reader]]" = OrderedDict()
        self._count = 0
        self._lock = threading.Lock()
        self._max_open = max_open

    @contextmanager
    def lend(self, path: str) -> Iterator[Reader]:
        reader: Optional[Reader] = None
        with self._lock:
            idle = self._idle.get(path)
            if idle:
                reader = idle.pop()
                self._count -= 1
        if reader is None:
            reader = Reader(path)
        try:
            yield reader
        except BaseException:
            reader.close()
            raise
        closing: list[Reader] = []
        with self._lock:
            self._idle.setdefault(path, []).append(reader)
            self._idle.move_to_end(path)
            self._count += 1
            while self._count > self._max_open:
                oldest = next(iter(self._idle))
                readers = self._idle[oldest]
                closing.append(readers.pop())
                self._count -= 1
                if not readers:
                    del self._idle[oldest]
        for r in closing:
            r.close()

    def close(self) -> None:
        with self._lock:
            readers = [r for rs in self._idle.values() for r in rs]
            self._idle.clear()
            self._count = 0
        for r in readers:
            r.close()


class Dataset:
    """Data files with the same columns queried as one time series table; a context
    manager.

    ``source`` is a partition directory (its manifest lists the files and their time
    ranges; a directory without a manifest gives its "*.kelva" files), a glob such as
    ``"data/*.kelva"``, one file, or a list of files, in any order on disk. Queries take
    the windows of :class:`~kelva.Reader` and answer as one file holding every row would,
    within the bounds they report. Files are queried on ``threads`` threads (the library
    works outside the interpreter lock); up to ``max_open`` readers stay open between
    queries, each holding a file descriptor (by default a quarter of the process's limit on
    open files, from 64 to 4096).

    >>> with kelva.Dataset("data/*.kelva") as ds:         # doctest: +SKIP
    ...     ds.max("temp"), ds.count("2024-03-01", "2024-03-02")
    """

    def __init__(self, source: Source, *, threads: Optional[int] = None,
                 max_open: Optional[int] = None) -> None:
        paths, manifest = resolve(source)
        if not paths:
            raise _no_files(source)
        self._source = source if isinstance(source, (str, os.PathLike)) else paths
        self._manifest = manifest
        self._threads = max(1, int(threads if threads is not None
                                   else min(8, os.cpu_count() or 1)))
        self._max_open = _default_max_open() if max_open is None else int(max_open)
        if manifest is not None:
            entries = [FileEntry(manifest.path(e), e.start, e.end, e.rows)
                       for e in manifest.entries]
            columns: tuple[str, ...] = manifest.columns
        else:
            entries, columns = self._footers(paths)
        self._init(entries, columns)

    def _init(self, entries: Sequence[FileEntry], columns: tuple[str, ...]) -> None:
        self._files = tuple(sorted(entries, key=lambda f: (f.start, f.end, f.path)))
        self._columns = columns
        self._readers = _Readers(self._max_open)
        self._pool: Optional[ThreadPoolExecutor] = None
        self._pool_lock = threading.Lock()
        self._closed = False

    def _footers(self, paths: Sequence[str]) -> tuple[list[FileEntry], tuple[str, ...]]:
        found = self._map_serial_or_pool(footer_entry, list(paths))
        columns = found[0][1]
        for path, (_, cols) in zip(paths, found):
            if set(cols) != set(columns):
                raise KelvaValueError(
                    Status.PARAM, f"{path} has the columns {list(cols)}, {paths[0]} has "
                                  f"{list(columns)}: a dataset's files must agree")
        return [entry for entry, _ in found], columns

    def _map_serial_or_pool(self, fn: Callable[[T], R], items: list[T]) -> list[R]:
        if len(items) < 16:
            return [fn(x) for x in items]
        with ThreadPoolExecutor(self._threads) as pool:
            return list(pool.map(fn, items))

    # ---- lifetime and layout --------------------------------------------------------

    def close(self) -> None:
        """Closes the open readers and the thread pool. Idempotent."""
        self._closed = True
        self._readers.close()
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None

    def __enter__(self) -> "Dataset":
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.close()

    def __reduce__(self) -> tuple[Any, ...]:
        # Travels as its files and their cached ranges: nothing is read again on arrival.
        return (_restore, (self._source, self._files, self._columns, self._manifest,
                           self._threads, self._max_open))

    def __repr__(self) -> str:
        return (f"<kelva.Dataset {len(self._files)} files {list(self._columns)} "
                f"{self.rows} rows>")

    def __len__(self) -> int:
        return self.rows

    @property
    def files(self) -> tuple[FileEntry, ...]:
        """The files with their time ranges and row counts, in time order."""
        return self._files

    @property
    def manifest(self) -> Optional[Manifest]:
        """The partition directory's manifest, or None for files given otherwise."""
        return self._manifest

    @property
    def columns(self) -> tuple[str, ...]:
        return self._columns

    @property
    def rows(self) -> int:
        return sum(f.rows for f in self._files)

    @property
    def time_range(self) -> tuple[int, int]:
        """(first, last) timestamp over every file, in ns."""
        full = [f for f in self._files if f.rows]
        if not full:
            return (0, 0)
        return (min(f.start for f in full), max(f.end for f in full))

    def select(self, start: Optional[TimeLike] = None, end: Optional[TimeLike] = None
               ) -> list[FileEntry]:
        """The files that may hold rows of a window, in time order."""
        lo, hi = window(start, end)
        return [f for f in self._files if f.rows and f.overlaps(lo, hi)]

    def _column(self, column: str) -> str:
        if column not in self._columns:
            _native.unknown_column(str(column), self._columns)
        return column

    def _selection(self, columns: Optional[Sequence[str]]) -> list[str]:
        if columns is None:
            return list(self._columns)
        names = [columns] if isinstance(columns, str) else list(columns)
        if not names:
            _native.no_columns()
        for name in names:
            self._column(name)
        return names

    # ---- running per-file work ------------------------------------------------------

    def _executor(self) -> ThreadPoolExecutor:
        with self._pool_lock:
            if self._pool is None:
                self._pool = ThreadPoolExecutor(self._threads, thread_name_prefix="kelva")
                weakref.finalize(self, self._pool.shutdown, wait=False)
            return self._pool

    def _each(self, files: Sequence[FileEntry], fn: Callable[[Reader], T]) -> list[T]:
        """``fn`` on a reader of every file, in file order, on the thread pool."""
        if self._closed:
            _native.closed_error("Dataset")

        def run(entry: FileEntry) -> T:
            with self._readers.lend(entry.path) as reader:
                if reader.columns != self._columns and set(reader.columns) != set(
                        self._columns):
                    raise KelvaValueError(
                        Status.PARAM, f"{entry.path} has the columns {list(reader.columns)}, "
                                      f"the dataset {list(self._columns)}")
                return fn(reader)

        if self._threads == 1 or len(files) <= 1:
            return [run(f) for f in files]
        # The first file runs here and tells what a file costs: answers from footers take
        # microseconds, less than handing work to another thread, so such queries stay on
        # this thread. The rest go out in a few chunks per thread, in file order.
        t = time.perf_counter()
        out: list[T] = [run(files[0])]
        if time.perf_counter() - t < _SERIAL_BELOW:
            return out + [run(f) for f in files[1:]]
        rest = files[1:]
        size = max(1, math.ceil(len(rest) / (4 * self._threads)))
        chunks = [rest[i:i + size] for i in range(0, len(rest), size)]
        for part in self._executor().map(lambda chunk: [run(f) for f in chunk], chunks):
            out.extend(part)
        return out

    def pieces(self, func: str, column: Optional[str] = None,
               start: Optional[TimeLike] = None, end: Optional[TimeLike] = None,
               op: Optional[str] = None, threshold: float = 0.0
               ) -> list[tuple[FileEntry, Optional[Piece]]]:
        """Each overlapping file's :class:`Piece` of an aggregate (None: no row there)."""
        lo, hi = window(start, end)
        files = self.select(start, end)
        if func == "mean_where":
            _check_op(op)
        return list(zip(files, self._each(
            files, lambda r: file_piece(r, func, column, lo, hi, op, threshold))))

    def _aggregate(self, func: str, column: str, start: Optional[TimeLike],
                   end: Optional[TimeLike], op: Optional[str] = None,
                   threshold: float = 0.0) -> DatasetResult:
        self._column(column)
        got = self.pieces(func, column, start, end, op, threshold)
        try:
            return combine(func, [p for _, p in got], self.rows)
        except KelvaError as err:
            if err.status == Status.NOTFOUND:
                raise _no_rows(f"{func} of {column!r}", start, end) from None
            raise

    # ---- aggregates -----------------------------------------------------------------

    def mean(self, column: str, start: Optional[TimeLike] = None,
             end: Optional[TimeLike] = None) -> DatasetResult:
        """Mean of a column over a window: the files' sums over their row counts."""
        return self._aggregate("mean", column, start, end)

    def sum(self, column: str, start: Optional[TimeLike] = None,
            end: Optional[TimeLike] = None) -> DatasetResult:
        """Sum of a column over a window."""
        return self._aggregate("sum", column, start, end)

    def min(self, column: str, start: Optional[TimeLike] = None,
            end: Optional[TimeLike] = None) -> DatasetResult:
        """Smallest value of a column over a window."""
        return self._aggregate("min", column, start, end)

    def max(self, column: str, start: Optional[TimeLike] = None,
            end: Optional[TimeLike] = None) -> DatasetResult:
        """Largest value of a column over a window."""
        return self._aggregate("max", column, start, end)

    def variance(self, column: str, start: Optional[TimeLike] = None,
                 end: Optional[TimeLike] = None) -> DatasetResult:
        """Population variance of a column over a window, merged from the files' counts,
        means and variances."""
        return self._aggregate("variance", column, start, end)

    def mean_where(self, column: str, op: str, threshold: float,
                   start: Optional[TimeLike] = None, end: Optional[TimeLike] = None
                   ) -> DatasetResult:
        """Mean of the values that pass ``value op threshold`` (op as for
        :meth:`kelva.Reader.mean_where`)."""
        _check_op(op)
        return self._aggregate("mean_where", column, start, end, op, float(threshold))

    def count(self, start: Optional[TimeLike] = None, end: Optional[TimeLike] = None) -> int:
        """Rows in a window; files wholly inside it are counted from their ranges alone."""
        lo, hi = window(start, end)
        files = self.select(start, end)
        whole = [f for f in files if f.inside(lo, hi)]
        partial = [f for f in files if not f.inside(lo, hi)]
        counts = self._each(partial, lambda r: r.count(start, end))
        return sum(f.rows for f in whole) + sum(counts)

    def buckets(self, column: str, buckets: int, start: Optional[TimeLike] = None,
                end: Optional[TimeLike] = None) -> "npt.NDArray[np.void]":
        """Equal-width time buckets over the window as :meth:`kelva.Reader.buckets` gives
        them; open ends are the dataset's first and last timestamp. Per bucket, counts
        add up, means are count-weighted (bounds too) and extremes combine as in
        :meth:`min` and :meth:`max`."""
        self._column(column)
        lo, hi = window(start, end)
        first, last = self.time_range
        lo = lo or first
        hi = hi or last
        files = self.select(lo, hi) if self.rows else []
        if not files or hi < lo:
            raise _no_rows(f"buckets of {column!r}", start, end)
        parts = self._each(files, lambda r: r.buckets(column, buckets, lo, hi))
        out = parts[0].copy()
        counts = np.array([p["count"] for p in parts], dtype=np.float64)
        total = counts.sum(axis=0)
        out["count"] = total.astype(np.uint64)
        has = total > 0
        safe = np.where(has, total, 1.0)
        with np.errstate(invalid="ignore"):
            means = np.where(counts > 0, np.array([p["mean"] for p in parts]), 0.0)
            mbounds = np.where(counts > 0, np.array([p["mean_bound"] for p in parts]), 0.0)
            mean = (counts * means).sum(axis=0) / safe
            mean_bound = ((counts * mbounds).sum(axis=0) / safe
                          + (len(parts) + 2) * _U * np.abs(mean))
        out["mean"] = np.where(has, mean, np.nan)
        out["mean_bound"] = np.where(has, mean_bound, np.nan)
        for field, want_min in (("min", True), ("max", False)):
            values = np.array([p[field] for p in parts])
            bounds = np.array([p[field + "_bound"] for p in parts])
            for j in range(out.shape[0]):
                keep = counts[:, j] > 0
                if not keep.any():
                    continue
                v, b = _extreme(list(values[keep, j]), list(bounds[keep, j]), want_min)
                out[field][j] = v
                out[field + "_bound"][j] = b
        return out

    # ---- rows -------------------------------------------------------------------------

    def value_at(self, ts: TimeLike, columns: Optional[Sequence[str]] = None
                 ) -> RowValues:
        """Values of the row at exactly ``ts`` (the first file holding one, in time order),
        with their bounds, as :meth:`Reader.value_at` gives them; a missing row is a
        KeyError."""
        t = to_ns(ts)
        names = self._selection(columns)
        for f in self._files:
            if f.rows and f.start <= t <= f.end:
                try:
                    return self._each([f], lambda r: r.value_at(t, names))[0]
                except KelvaKeyError:
                    continue
        raise KelvaKeyError(Status.NOTFOUND, f"no row at {t} ns")

    def scan(self, columns: Optional[Sequence[str]] = None, start: Optional[TimeLike] = None,
             end: Optional[TimeLike] = None, limit: Optional[int] = None
             ) -> tuple["npt.NDArray[np.int64]", "npt.NDArray[np.float64]"]:
        """Rows of a window from every file, in time order (rows of files whose ranges
        overlap are merged by timestamp, stably): (timestamps in ns, values of shape
        (rows, columns)), at most ``limit`` rows from the start of the window."""
        names = self._selection(columns)
        if limit is not None and int(limit) < 0:
            _native.param_error(f"limit must not be negative, not {limit}")
        files = self.select(start, end)
        parts = self._each(files, lambda r: r.scan(names, start, end, limit))
        if not parts:
            return np.zeros(0, dtype=np.int64), np.zeros((0, len(names)), dtype=np.float64)
        stamps = np.concatenate([p[0] for p in parts])
        values = np.concatenate([p[1] for p in parts]).reshape(-1, len(names))
        if any(a.end >= b.start for a, b in zip(files, files[1:])):
            order = np.argsort(stamps, kind="stable")
            stamps, values = stamps[order], values[order]
        if limit is not None:
            stamps, values = stamps[:int(limit)], values[:int(limit)]
        return stamps, values

    def to_pandas(self, columns: Optional[Sequence[str]] = None,
                  start: Optional[TimeLike] = None, end: Optional[TimeLike] = None,
                  limit: Optional[int] = None, tz: Optional[Any] = None) -> "pandas.DataFrame":
        """The rows of a window as a DataFrame indexed by a DatetimeIndex named "time"
        (naive UTC, or in ``tz``), as :meth:`kelva.Reader.to_pandas` gives them."""
        names = self._selection(columns)
        stamps, values = self.scan(names, start, end, limit)
        files = self.select(start, end)
        # Integer dtypes only where every file declares the column so.
        declared = self._each(files, lambda r: tuple(r.types[r.columns.index(n)]
                                                     for n in names))
        types = [kinds[0] if len(set(kinds)) == 1 else "float64"
                 for kinds in zip(*declared)] if declared else ["float64"] * len(names)
        return frame(stamps, values, names, types, tz)


def _no_rows(what: str, start: Optional[TimeLike], end: Optional[TimeLike]) -> KelvaError:
    """The error for a query that finds no row in its window."""
    lo, hi = window(start, end)
    if not lo and not hi:
        return KelvaError(Status.NOTFOUND, f"{what}: the dataset holds no rows")
    span = f"[{lo or 'unbounded'}, {hi or 'unbounded'}]"
    return KelvaError(Status.NOTFOUND, f"{what}: no rows in the window {span}")


def _no_files(source: Any) -> KelvaError:
    """The error for a source that names no file."""
    from .errors import KelvaFileNotFoundError

    return KelvaFileNotFoundError(Status.IO, f"{source!r}: no data files", filename=str(source))


def _restore(source: Any, files: tuple[FileEntry, ...], columns: tuple[str, ...],
             manifest: Optional[Manifest], threads: int, max_open: int) -> Dataset:
    ds = Dataset.__new__(Dataset)
    ds._source = source
    ds._manifest = manifest
    ds._threads = threads
    ds._max_open = max_open
    ds._init(files, columns)
    return ds
