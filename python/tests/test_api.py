"""Times, errors, handle lifetime and pickling of the Python layer."""

from __future__ import annotations

import datetime as dt
import gc
import multiprocessing
import operator
import os
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import kelva
from kelva import KelvaError, Status
from conftest import SECOND, T0

NS_2024 = 1_704_067_200 * SECOND  # 2024-01-01T00:00:00Z


@pytest.mark.parametrize("given,ns", [
    (NS_2024 + 5, NS_2024 + 5),
    (np.int64(NS_2024), NS_2024),
    (np.datetime64("2024-01-01T00:00:00.000000007"), NS_2024 + 7),
    (np.datetime64("2024-01-01", "D"), NS_2024),
    (pd.Timestamp("2024-01-01 01:00", tz="Europe/Berlin"), NS_2024),
    (pd.Timestamp("2024-01-01T00:00:00.000000003"), NS_2024 + 3),
    (dt.datetime(2024, 1, 1, 0, 0, 0, 5), NS_2024 + 5000),
    (dt.datetime(2023, 12, 31, 19, tzinfo=dt.timezone(dt.timedelta(hours=-5))), NS_2024),
    (dt.date(2024, 1, 1), NS_2024),
    ("2024-01-01", NS_2024),
    ("2024-01-01T00:00:00.000000009", NS_2024 + 9),
    ("2024-01-01 00:00:00.5Z", NS_2024 + SECOND // 2),
    ("2024-01-01T02:00:00+02:00", NS_2024),
])
def test_times_in_every_accepted_form(given: object, ns: int) -> None:
    assert kelva.to_ns(given) == ns  # type: ignore[arg-type]


@pytest.mark.parametrize("given,error", [
    ("yesterday", ValueError), (True, TypeError), (1.5, TypeError),
    (np.datetime64("NaT"), ValueError), (pd.NaT, ValueError), (2**63, OverflowError),
])
def test_times_that_are_refused(given: object, error: type) -> None:
    with pytest.raises(error):
        kelva.to_ns(given)  # type: ignore[arg-type]


def test_window_bounds_by_any_form_and_zero_refused(day_file: tuple) -> None:
    path, ts, _ = day_file
    start = pd.Timestamp(int(ts[10]), tz="UTC")
    with kelva.Reader(path) as r:
        assert r.count(start, str(np.datetime64(int(ts[19]), "ns"))) == 10
        assert r.count(start.to_pydatetime(), None) == ts.size - 10
        for bounds in [(0, None), (None, 0), ("1970-01-01", None),
                       (np.datetime64(0, "ns"), ts[5])]:
            with pytest.raises(ValueError, match="exactly 0 ns"):
                r.count(*bounds)
        with pytest.raises(ValueError, match="after its end"):
            r.mean("temp", ts[9], ts[3])


def _raises(call, cls: type, status: Status, *words: str) -> KelvaError:  # type: ignore[no-untyped-def]
    with pytest.raises(cls) as info:
        call()
    err = info.value
    assert isinstance(err, KelvaError) and err.status == status
    for word in words:
        assert word in str(err)
    return err


def test_missing_file_is_a_file_not_found_error(tmp_path: Path) -> None:
    missing = str(tmp_path / "nowhere.kelva")
    for call in (lambda: kelva.Reader(missing), lambda: kelva.verify(missing),
                 lambda: kelva.info(missing)):
        err = _raises(call, FileNotFoundError, Status.IO, missing)
        assert isinstance(err, OSError) and err.filename == missing


def test_a_missing_file_names_what_an_unfinished_writer_left(tmp_path: Path) -> None:
    # A writer builds its file beside the path and renames it there on close: until then (or
    # after a crash) the path is missing, and the message says where the rows are.
    path = tmp_path / "day.kelva"
    w = kelva.Writer(path, ["a"])
    w.write_many(T0 + np.arange(5000, dtype=np.int64) * SECOND, np.ones(5000))
    left = [p.name for p in tmp_path.iterdir()]
    assert len(left) == 1 and left[0].startswith("day.kelva.tmp-")
    err = _raises(lambda: kelva.Reader(path), FileNotFoundError, Status.IO, left[0],
                  "kelva.repair")
    assert err.filename == str(path)
    w.close()
    assert kelva.Reader(path).count() == 5000


def test_input_and_output_failures_are_os_errors(tmp_path: Path) -> None:
    # As open() raises them: a directory, or a file in a directory that does not exist.
    (tmp_path / "dir.kelva").mkdir()
    for call, cls in ((lambda: kelva.Reader(tmp_path / "dir.kelva"), OSError),
                      (lambda: kelva.verify(tmp_path / "dir.kelva"), OSError),
                      (lambda: kelva.Writer(tmp_path / "dir.kelva", ["a"]), OSError),
                      (lambda: kelva.Writer(tmp_path / "no" / "w.kelva", ["a"]), FileNotFoundError),
                      (lambda: kelva.Store(["a"], cold_path=tmp_path / "no" / "c.kelva"),
                       FileNotFoundError)):
        err = _raises(call, cls, Status.IO)
        assert str(tmp_path) in str(err)
    with open(tmp_path / "text.kelva", "w") as f:
        f.write("not a data file")
    _raises(lambda: kelva.Reader(tmp_path / "text.kelva"), KelvaError, Status.FORMAT)


def test_unknown_column_is_a_key_error_naming_the_columns(day_file: tuple) -> None:
    path, _, series = day_file
    with kelva.Reader(path) as r:
        for call in (lambda: r.mean("tmep"), lambda: r.mean_where("tmep", ">", 1),
                     lambda: r.downsample("tmep", 5), lambda: r.scan(["temp", "tmep"]),
                     lambda: r.value_at(T0, ["tmep"])):
            _raises(call, KeyError, Status.NOTFOUND, "'tmep'", *series)
        _raises(lambda: r.value_at(T0 + SECOND // 2), KeyError, Status.NOTFOUND)


def test_every_query_of_a_file_without_rows_says_so(tmp_path: Path) -> None:
    path = tmp_path / "empty.kelva"
    with kelva.Writer(path, ["temp"]):
        pass
    with kelva.Reader(path) as r:
        for call in (lambda: r.mean("temp"), lambda: r.variance("temp"),
                     lambda: r.downsample("temp", 5), lambda: r.buckets("temp", 4),
                     lambda: r.downsample_m4("temp", 4)):
            err = _raises(call, KelvaError, Status.NOTFOUND, "'temp'", "holds no rows")
            assert not isinstance(err, KeyError)


@pytest.mark.parametrize("call", [
    lambda w: w.write(T0, [1.0]),
    lambda w: w.write(T0, np.ones(3)),
    lambda w: w.write_many([T0, T0 + 1], np.ones((2, 3))),
    lambda w: w.write_many([T0], np.ones((2, 2))),
], ids=["short row", "long row", "wide batch", "rows and stamps differ"])
def test_wrong_arity_is_a_param_error(tmp_path: Path, call) -> None:  # type: ignore[no-untyped-def]
    with kelva.Writer(tmp_path / "w.kelva", ["a", "b"]) as w:
        _raises(lambda: call(w), ValueError, Status.PARAM)
        w.write(T0, [1.0, 2.0])  # the writer stays usable
    assert kelva.Reader(tmp_path / "w.kelva").count() == 1


@pytest.mark.parametrize("given,stored", [
    ([np.float32(1.5), np.int64(2)], [1.5, 2.0]),
    ({"b": 2.0, "a": 1.0}, [1.0, 2.0]),
    (pd.Series({"b": 2.0, "a": 1.0}), [1.0, 2.0]),
    (pd.DataFrame({"b": [2.0], "a": [1.0]}).iloc[0], [1.0, 2.0]),
], ids=["numpy scalars", "dict", "Series", "DataFrame row"])
def test_a_row_by_column_name_or_of_numpy_scalars(tmp_path: Path, given: object,
                                                  stored: list) -> None:
    path = tmp_path / "named.kelva"
    with kelva.Writer(path, ["a", "b"]) as w, kelva.Store(["a", "b"]) as s:
        w.write(T0, given)
        s.push(T0, given)
        assert s.max("a").value == stored[0] and s.max("b").value == stored[1]
    with kelva.Reader(path) as r:
        assert r.scan()[1].tolist() == [stored]
    with kelva.Writer(tmp_path / "one.kelva", ["a"]) as w:
        for value in (np.float32(0.5), np.int64(3), np.float64(4.0)):
            w.write(T0, value)
    assert kelva.Reader(tmp_path / "one.kelva").scan()[1][:, 0].tolist() == [0.5, 3.0, 4.0]


@pytest.mark.parametrize("given,cls,words", [
    ({"a": 1.0}, KeyError, "'b'"),
    ({"a": 1.0, "b": 2.0, "c": 3.0}, ValueError, "'c'"),
    (pd.Series({"a": 1.0, "x": 2.0}), KeyError, "'b'"),
])
def test_a_named_row_must_name_every_column(tmp_path: Path, given: object, cls: type,
                                            words: str) -> None:
    with kelva.Writer(tmp_path / "named.kelva", ["a", "b"]) as w:
        with pytest.raises(cls, match=words):
            w.write(T0, given)


def test_timestamps_as_iso_strings_in_a_batch(tmp_path: Path) -> None:
    path = tmp_path / "iso.kelva"
    with kelva.Writer(path, ["a"]) as w:
        w.write_many(["2024-01-01", "2024-01-01T00:00:01.5Z", "2024-01-01T02:00:02+02:00"],
                     [1.0, 2.0, 3.0])
    with kelva.Reader(path) as r:
        assert r.scan()[0].tolist() == [NS_2024, NS_2024 + 3 * SECOND // 2, NS_2024 + 2 * SECOND]


def test_a_refused_batch_stores_no_row(tmp_path: Path) -> None:
    path = tmp_path / "batch.kelva"
    stamps = T0 + np.arange(10, dtype=np.int64) * SECOND
    stamps[6] = stamps[2]  # out of time order
    with kelva.Writer(path, ["a"]) as w:
        w.write_many(stamps[:2], np.zeros(2))
        err = _raises(lambda: w.write_many(stamps[2:], np.ones(8)), ValueError, Status.PARAM,
                      "time order")
        assert err.rows_stored == 0
    with kelva.Reader(path) as r:
        assert r.count() == 2


def test_bad_operator_and_bad_arguments(day_file: tuple) -> None:
    path, _, _ = day_file
    with kelva.Reader(path) as r:
        for op in ("!=", "gt", "=", 0):
            _raises(lambda op=op: r.mean_where("temp", op, 1.0), ValueError, Status.PARAM, "op")
        _raises(lambda: r.downsample("temp", 0), ValueError, Status.PARAM, "points")
        _raises(lambda: r.scan(limit=-1), ValueError, Status.PARAM, "limit")


@pytest.mark.parametrize("columns,words", [
    ([], "1 to 64"), ([f"c{i}" for i in range(65)], "1 to 64"), (["a", "a"], "repeat"),
    (["x" * 64], "63 bytes"),
])
def test_bad_column_lists_are_refused(tmp_path: Path, columns: list, words: str) -> None:
    _raises(lambda: kelva.Writer(tmp_path / "c.kelva", columns), ValueError, Status.PARAM,
            words)
    assert not (tmp_path / "c.kelva").exists()


@pytest.mark.parametrize("bound", [-0.01, float("nan"), float("inf")])
def test_error_bounds_that_are_not_finite_and_positive_are_refused(tmp_path: Path,
                                                                  bound: float) -> None:
    path = tmp_path / "e.kelva"
    for make in (lambda: kelva.Writer(path, ["a", "b"], epsilon=bound),
                 lambda: kelva.Writer(path, ["a", "b"], col_epsilon={"b": bound}),
                 lambda: kelva.Writer(path, ["a", "b"], col_epsilon=[0.0, bound]),
                 lambda: kelva.Store(["a", "b"], epsilon=bound),
                 lambda: kelva.write_partitions(tmp_path / "parts", [T0], [[1.0, 2.0]],
                                                ["a", "b"], epsilon=bound)):
        _raises(make, ValueError, Status.PARAM, "error bound")
    assert not path.exists() and not (tmp_path / "parts" / "kelva.manifest").exists()


def test_closed_handles_refuse_use(day_file: tuple, tmp_path: Path) -> None:
    path, ts, _ = day_file
    r = kelva.Reader(path)
    r.close()
    r.close()  # idempotent
    assert r.closed
    for call in (lambda: r.mean("temp"), r.count, lambda: r.scan(), lambda: r.info,
                 lambda: r.__enter__()):
        _raises(call, ValueError, Status.PARAM, "closed Reader")
    w = kelva.Writer(tmp_path / "c.kelva", ["a"])
    w.close()
    for call in (lambda: w.write(T0, [1.0]), lambda: w.write_many([T0], [1.0])):
        _raises(call, ValueError, Status.PARAM, "closed Writer")


def _maps_of(path: Path) -> int:
    with open("/proc/self/maps") as maps:
        return sum(str(path) in line for line in maps)


def _fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_handles_close_with_their_context_and_on_collection(day_file: tuple,
                                                            tmp_path: Path) -> None:
    path, ts, series = day_file
    fds = _fds()
    with kelva.Reader(path) as r:
        assert _maps_of(path) + _fds() > fds
    assert r.closed and _maps_of(path) == 0 and _fds() == fds
    for _ in range(50):
        kelva.Reader(path).mean("temp")  # never closed by hand
    gc.collect()
    assert _maps_of(path) == 0 and _fds() == fds

    # A writer dropped without close() completes its file when collected.
    out = tmp_path / "dropped.kelva"
    w = kelva.Writer(out, ["a"])
    w.write_many(ts, series["ramp"])
    del w
    gc.collect()
    assert _fds() == fds
    with kelva.Reader(out) as back:
        assert back.count() == ts.size


def _write_part(writer: kelva.Writer, start: int) -> int:
    with writer:
        stamps = start + np.arange(100, dtype=np.int64) * SECOND
        writer.write_many(stamps, np.arange(100.0))
    return writer.columns.index("v")


def test_pickled_readers_and_writers_reopen_in_worker_processes(day_file: tuple,
                                                                tmp_path: Path) -> None:
    path, ts, series = day_file
    with kelva.Reader(path) as r:
        clone = pickle.loads(pickle.dumps(r))
        assert clone.path == r.path and clone.mean("temp") == r.mean("temp")
        clone.close()
        want = [r.mean(name) for name in series]
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(2) as pool:
            got = pool.map(operator.methodcaller("mean", "temp"), [r] * 4)
            assert got == [want[0]] * 4
            # A writer travels as its path and options: each worker opens its own.
            writers = [kelva.Writer(tmp_path / f"part{i}.kelva", ["v"], epsilon=0.5)
                       for i in range(3)]
            for w in writers:
                w.close()
            assert pool.starmap(_write_part, [(w, T0 + i * 1000 * SECOND)
                                              for i, w in enumerate(writers)]) == [0, 0, 0]
    for i in range(3):
        with kelva.Reader(tmp_path / f"part{i}.kelva") as part:
            assert part.count() == 100 and part.epsilon == 0.5
            assert part.time_range[0] == T0 + i * 1000 * SECOND


def test_errors_pickle_with_their_status() -> None:
    err = kelva.KelvaKeyError(Status.NOTFOUND, "no column 'x'")
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is type(err) and back.status == Status.NOTFOUND
    assert str(back) == "no column 'x'"
