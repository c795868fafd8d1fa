"""What the short paths of the query calls must keep: answers as frozen records, reused
out-parameters that threads never share, kept column lists, scans sized by their limit and
windows of plain int bounds."""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import pickle
import threading
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

import kelva
from kelva import DatasetResult, Result
from conftest import SECOND


def test_results_are_frozen_records() -> None:
    a = Result(2.5, 0.01, 10, 50.0, 100.0)
    assert (a.value, a.error_bound, a.rows, a.pct_read, a.pct_algebraic) == \
        (2.5, 0.01, 10, 50.0, 100.0)
    assert float(a) == 2.5 and tuple(a) == (2.5, 0.01, 10, 50.0, 100.0)
    assert a == Result(value=2.5, error_bound=0.01, rows=10, pct_read=50.0, pct_algebraic=100.0)
    assert hash(a) == hash(Result(2.5, 0.01, 10, 50.0, 100.0))
    assert a != Result(2.5, 0.02, 10, 50.0, 100.0)
    # A record equals only a record of its own class.
    assert a != (2.5, 0.01, 10, 50.0, 100.0)
    assert a != DatasetResult(2.5, 0.01, 10, 50.0, 100.0)
    assert (2.5, 0.01, 10, 50.0, 100.0) != a and not (a == (2.5, 0.01, 10, 50.0, 100.0))
    for order in (lambda: a < a, lambda: a >= Result(3.0, 0.0, 1, 1.0, 1.0),
                  lambda: a <= (3.0,), lambda: (3.0,) > a, lambda: a < 3):
        with pytest.raises(TypeError):
            order()
    for change in (lambda: setattr(a, "value", 1.0), lambda: setattr(a, "other", 1),
                   lambda: delattr(a, "rows")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            change()
    d = DatasetResult(1.0, 0.5, 4, 100.0, 25.0, files=3)
    assert d.files == 3 and d.value == 1.0 and isinstance(d, Result)
    assert repr(d) == ("DatasetResult(value=1 ± 0.5, rows=4, pct_read=100%, "
                       "pct_algebraic=25%, files=3)")
    for record in (a, d):
        for back in (pickle.loads(pickle.dumps(record)), copy.copy(record),
                     copy.deepcopy(record), dataclasses.replace(record)):
            assert back == record and type(back) is type(record)
        assert dataclasses.is_dataclass(record)
    assert dataclasses.asdict(a) == {"value": 2.5, "error_bound": 0.01, "rows": 10,
                                     "pct_read": 50.0, "pct_algebraic": 100.0}
    assert [f.name for f in dataclasses.fields(d)][-2:] == ["pct_algebraic", "files"]
    assert dataclasses.replace(d, files=4, value=2.0) == \
        DatasetResult(2.0, 0.5, 4, 100.0, 25.0, 4)


def _answers(r: kelva.Reader, ts: np.ndarray, i: int) -> list[Any]:
    """Answers of every short query, for a window that depends on ``i``."""
    lo, hi = int(ts[10 * i + 1]), int(ts[-10 * i - 2])
    row = r.value_at(int(ts[i * 7]), ["price", "temp"])
    stamps, values = r.scan(["ramp"], lo, None, limit=3)
    return [r.mean("temp"), r.min("noise", lo, hi), r.max("ramp", lo), r.sum("price", None, hi),
            r.variance("state", lo, hi), r.mean_where("temp", ">", 20.0, lo, hi),
            r.count(lo, hi), dict(row), row.bounds.tolist(), stamps.tolist(),
            values.tolist()]


@pytest.mark.parametrize("shared", [False, True], ids=["own readers", "one fresh reader"])
def test_threads_with_readers_of_their_own_get_their_own_answers(day_file: tuple,
                                                                 shared: bool) -> None:
    # Readers of their own, or one reader that every thread queries at once from its first
    # call (what it builds on first use is then built under contention): each thread gets
    # the answers a lone thread gets.
    path, ts, _ = day_file
    with kelva.Reader(path) as r:
        want = {i: _answers(r, ts, i) for i in range(8)}
    failures: list[str] = []
    start = threading.Barrier(8)
    common = kelva.Reader(path) if shared else None

    def work(i: int) -> None:
        with (kelva.Reader(path) if common is None else contextlib.nullcontext(common)) as own:
            start.wait()
            for _ in range(200):
                got = _answers(own, ts, i)
                if got != want[i]:
                    failures.append(f"thread {i}: {got} != {want[i]}")
                    return

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if common is not None:
        common.close()
    assert not failures, failures[0]


def test_row_queries_take_any_column_list_in_its_order(day_file: tuple) -> None:
    path, ts, series = day_file
    names = list(series)
    t = int(ts[321])
    with kelva.Reader(path) as r:
        each = {n: r.value_at(t, [n])[n] for n in names}
        # More distinct lists than a reader keeps, each asked twice.
        lists: list[Any] = [None, "temp", ("ramp", "temp"), ["temp", "ramp"], ["price"] * 3]
        lists += [[names[i % 5], names[(i // 5) % 5], names[i // 25]] for i in range(100)]
        for columns in lists * 2:
            want = names if columns is None else [columns] if isinstance(columns, str) \
                else list(columns)
            row = r.value_at(t, columns)
            assert row.columns == tuple(want)
            assert row.array.tolist() == [each[n] for n in want]
            assert row.bounds.shape == (len(want),)
            _, values = r.scan(columns, t, t)
            assert values.tolist() == [[each[n] for n in want]]
        # A generator is read once.
        assert list(r.value_at(t, (n for n in ("noise", "temp")))) == ["noise", "temp"]
        row = r.value_at(t)
        back = pickle.loads(pickle.dumps(row))
        assert dict(back) == dict(row) and back.columns == row.columns
        assert back.array.tolist() == row.array.tolist()
        assert back.bounds.tolist() == row.bounds.tolist()


def test_short_answers_own_their_memory(day_file: tuple) -> None:
    # Fewer points or rows than room was made for come back in arrays of their own size,
    # not as views that keep the larger buffers alive.
    path, ts, _ = day_file
    with kelva.Reader(path) as r:
        answers = [r.downsample_m4("temp", 500, ts[0], ts[40]),
                   r.scan(["temp", "ramp"], ts[0], ts[9], limit=4000)]
        for stamps, values in answers:
            assert 0 < stamps.size < 100
            for array in (stamps, values):
                assert array.base is None or array.base.nbytes == array.nbytes


def test_an_empty_column_list_is_refused(day_file: tuple) -> None:
    # None names every column; an empty list names none, which no row query can answer.
    path, ts, _ = day_file
    with kelva.Reader(path) as r, kelva.Dataset([path]) as ds:
        for call in (lambda: r.scan([]), lambda: r.value_at(ts[3], []),
                     lambda: r.to_pandas([]), lambda: ds.scan([]), lambda: ds.value_at(ts[3], []),
                     lambda: ds.to_pandas(())):
            with pytest.raises(ValueError, match="None for every column"):
                call()


@pytest.mark.parametrize("limit", [None, 1, 5, 4096, 4097, 10**9])
def test_scans_by_limit_over_windows_with_and_without_rows(day_file: tuple,
                                                           limit: int | None) -> None:
    path, ts, _ = day_file
    n = ts.size
    windows = {
        "after the last row": (int(ts[-1]) + 1, None, 0),
        "between two rows": (int(ts[40]) + 1, int(ts[41]) - 1, 0),
        "one row": (int(ts[40]), int(ts[40]), 1),
        "the last rows": (int(ts[-6]), None, 6),
        "the whole file": (None, None, n),
    }
    with kelva.Reader(path) as r:
        for label, (lo, hi, rows) in windows.items():
            want = rows if limit is None else min(rows, limit)
            stamps, values = r.scan(["temp", "ramp"], lo, hi, limit)
            assert stamps.shape == (want,) and values.shape == (want, 2), label
            first = 0 if lo is None else int(np.searchsorted(ts, lo))
            np.testing.assert_array_equal(stamps, ts[first:first + want])
            assert stamps.dtype == np.int64 and values.dtype == np.float64


@pytest.mark.parametrize("bounds", [
    (0, 5), (5, 0), (7 * SECOND, 3 * SECOND), (2**63, None), (None, -(2**63) - 1), (1, 2**63),
])
def test_int_bounds_are_refused_as_numpy_ones_are(day_file: tuple, bounds: tuple) -> None:
    path, _, _ = day_file

    def as_numpy(b: Any) -> Any:
        return b if b is None or not -(2**63) <= b < 2**63 else np.int64(b)

    outcomes = []
    with kelva.Reader(path) as r:
        calls: list[Callable[[Any, Any], Any]] = [
            lambda lo, hi: r.mean("temp", lo, hi), lambda lo, hi: r.count(lo, hi),
            lambda lo, hi: r.scan(None, lo, hi, 2), lambda lo, hi: r.buckets("temp", 2, lo, hi)]
        for call in calls:
            for lo, hi in (bounds, tuple(as_numpy(b) for b in bounds)):
                with pytest.raises((ValueError, OverflowError)) as err:
                    call(lo, hi)
                outcomes.append((type(err.value), str(err.value)))
    assert len(set(outcomes)) == 1, outcomes


def test_a_closed_reader_refuses_every_short_query(day_file: tuple, tmp_path: Path) -> None:
    path, ts, _ = day_file
    r = kelva.Reader(path)
    r.close()
    store = kelva.Store(["a"])
    store.close()
    for call in (lambda: r.mean("temp"), lambda: r.count(), lambda: r.value_at(int(ts[0])),
                 lambda: r.scan(limit=2), lambda: r.mean_where("temp", ">", 1.0),
                 lambda: store.max("a"), lambda: store.count()):
        with pytest.raises(kelva.KelvaValueError, match="operation on a closed"):
            call()
