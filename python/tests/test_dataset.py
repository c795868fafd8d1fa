"""Many files as one dataset: answers against the same rows in one file and against the
values written, pruning by time range, manifests and column agreement."""

from __future__ import annotations

import os
import pickle
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kelva
from kelva.dataset import Manifest, ManifestEntry, Piece, combine, read_manifest

from conftest import SECOND, T0, day_series

ROWS = 30_000
# File boundaries (row indices) that fall inside blocks and at odd places.
CUTS = [0, 3_001, 4_096, 9_999, 17_000, 21_345, 26_000, ROWS]
COLUMNS = ["temp", "ramp", "noise", "state", "price"]


def _write(path: Path, ts: np.ndarray, values: np.ndarray, columns: list[str] = COLUMNS
           ) -> None:
    with kelva.Writer(path, columns, epsilon=0.01) as w:
        w.write_many(ts, values)


@pytest.fixture(scope="module")
def split(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """The same rows as one file and as seven files whose names sort against time order."""
    d = tmp_path_factory.mktemp("split")
    series = day_series(ROWS, seed=3)
    values = np.column_stack([series[c] for c in COLUMNS])
    ts = T0 + np.arange(ROWS, dtype=np.int64) * SECOND
    _write(d / "whole.kelva", ts, values)
    parts = d / "parts"
    parts.mkdir()
    for k, (a, b) in enumerate(zip(CUTS, CUTS[1:])):
        _write(parts / f"z{len(CUTS) - k:02d}.kelva", ts[a:b], values[a:b])
    return {"whole": d / "whole.kelva", "parts": parts, "ts": ts, "values": values}


WINDOWS = [
    (None, None),
    (T0 + 4_000 * SECOND, None),                      # starts inside a file
    (None, T0 + 21_000 * SECOND),                     # ends inside a file
    (T0 + 3_001 * SECOND, T0 + 9_998 * SECOND),       # exactly one file's range
    (T0 + 5_000 * SECOND, T0 + 6_000 * SECOND),       # inside one file
    (T0 + 2_000 * SECOND, T0 + 27_777 * SECOND),      # across every boundary
]


def _exact(func: str, v: np.ndarray) -> float:
    return float({"sum": np.sum, "mean": np.mean, "min": np.min, "max": np.max,
                  "variance": np.var}[func](v))


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("func", ["sum", "mean", "min", "max", "variance"])
def test_answers_match_one_file_and_the_values_written(split: dict[str, Any], func: str,
                                                        window: tuple) -> None:
    ds = kelva.Dataset(split["parts"] / "*.kelva")
    one = kelva.Reader(split["whole"])
    ts = split["ts"]
    lo, hi = window
    keep = (ts >= (lo or ts[0])) & (ts <= (hi or ts[-1]))
    for c, column in enumerate(COLUMNS):
        got = getattr(ds, func)(column, lo, hi)
        ref = getattr(one, func)(column, lo, hi)
        exact = _exact(func, split["values"][keep, c])
        scale = max(1.0, abs(exact)) * 1e-12
        assert abs(got.value - exact) <= got.error_bound + scale, (column, got, exact)
        assert abs(got.value - ref.value) <= got.error_bound + ref.error_bound + scale
        if func not in ("min", "max"):
            assert got.rows == ref.rows == keep.sum()
        assert got.files == len(ds.select(lo, hi))


@pytest.mark.parametrize("window", WINDOWS)
def test_counts_conditional_means_and_rows(split: dict[str, Any], window: tuple) -> None:
    ds = kelva.Dataset(sorted(split["parts"].glob("*.kelva")), threads=3)
    one = kelva.Reader(split["whole"])
    lo, hi = window
    assert ds.count(lo, hi) == one.count(lo, hi)
    ts, vals = split["ts"], split["values"]
    keep = (ts >= (lo or ts[0])) & (ts <= (hi or ts[-1]))
    for column, op, threshold in [("temp", ">", 22.0), ("state", "==", 2.0),
                                  ("noise", "<=", -1.0)]:
        v = vals[keep, COLUMNS.index(column)]
        passing = {">": v > threshold, "==": v == threshold, "<=": v <= threshold}[op]
        if not passing.any():
            with pytest.raises(kelva.KelvaError, match="no rows"):
                ds.mean_where(column, op, threshold, lo, hi)
            continue
        got = ds.mean_where(column, op, threshold, lo, hi)
        assert abs(got.value - v[passing].mean()) <= got.error_bound + 1e-12
    # Lossy columns are fitted per file, so rows agree with the written values within the
    # bound, not bit for bit with the single file's.
    frame = ds.to_pandas(["price", "temp"], lo, hi)
    ref = one.to_pandas(["price", "temp"], lo, hi)
    assert frame.index.equals(ref.index) and list(frame.columns) == ["price", "temp"]
    written = vals[keep][:, [COLUMNS.index("price"), COLUMNS.index("temp")]]
    assert np.abs(frame.to_numpy() - written).max() <= 0.01 * (1 + 1e-9)
    stamps, _ = ds.scan(None, lo, hi, limit=5_000)
    np.testing.assert_array_equal(stamps, one.scan(None, lo, hi, limit=5_000)[0])


def test_buckets_agree_with_one_file(split: dict[str, Any]) -> None:
    ds = kelva.Dataset(split["parts"])
    one = kelva.Reader(split["whole"])
    for lo, hi in [(None, None), (T0 + 2_500 * SECOND, T0 + 22_222 * SECOND)]:
        got = ds.buckets("temp", 13, lo, hi)
        ref = one.buckets("temp", 13, lo, hi)
        np.testing.assert_array_equal(got["t_start"], ref["t_start"])
        np.testing.assert_array_equal(got["count"], ref["count"])
        ts, v = split["ts"], split["values"][:, 0]
        for b in got:
            rows = v[(ts >= b["t_start"]) & (ts <= b["t_end"])]
            assert abs(b["mean"] - rows.mean()) <= b["mean_bound"] + 1e-12
            assert abs(b["min"] - rows.min()) <= b["min_bound"]
            assert abs(b["max"] - rows.max()) <= b["max_bound"]


def test_files_outside_the_window_are_never_opened(split: dict[str, Any],
                                                   tmp_path: Path) -> None:
    """Ranges are read once; a file removed afterwards only matters to windows it meets."""
    d = tmp_path / "copy"
    d.mkdir()
    for f in split["parts"].iterdir():
        (d / f.name).write_bytes(f.read_bytes())
    ds = kelva.Dataset(d)
    last = ds.files[-1]
    os.remove(last.path)
    before = last.start - SECOND
    assert ds.count(None, before) == ds.rows - last.rows
    assert ds.mean("temp", None, before).files == len(ds.files) - 1
    with pytest.raises(FileNotFoundError):
        ds.mean("temp", last.start, None)


def test_threads_give_the_same_answers(split: dict[str, Any]) -> None:
    answers = []
    for threads in (1, 4):
        with kelva.Dataset(split["parts"], threads=threads) as ds:
            answers.append([ds.variance("noise", T0 + 7 * SECOND, T0 + 29_000 * SECOND),
                            ds.mean("price"), ds.min("temp", T0 + 10 * SECOND, None)])
    assert answers[0] == answers[1]


def test_pickles_with_its_ranges(split: dict[str, Any]) -> None:
    ds = kelva.Dataset(split["parts"])
    copy = pickle.loads(pickle.dumps(ds))
    assert copy.files == ds.files and copy.columns == ds.columns
    assert copy.sum("ramp") == ds.sum("ramp")


@pytest.mark.parametrize("columns,message", [
    (["temp", "hum"], "columns"),
    (["temp"], "columns"),
])
def test_columns_must_agree(tmp_path: Path, columns: list[str], message: str) -> None:
    ts = T0 + np.arange(10, dtype=np.int64) * SECOND
    _write(tmp_path / "a.kelva", ts, np.ones((10, 2)), ["temp", "load"])
    _write(tmp_path / "b.kelva", ts + 10 * SECOND, np.ones((10, len(columns))), columns)
    with pytest.raises(kelva.KelvaValueError, match=message):
        kelva.Dataset(tmp_path)


def test_unknown_column_empty_window_and_missing_source(split: dict[str, Any],
                                                        tmp_path: Path) -> None:
    ds = kelva.Dataset(split["parts"])
    with pytest.raises(KeyError, match="hum"):
        ds.mean("hum")
    with pytest.raises(kelva.KelvaError, match="no rows") as err:
        ds.mean("temp", T0 - 100 * SECOND, T0 - SECOND)
    assert err.value.status == kelva.Status.NOTFOUND
    with pytest.raises(FileNotFoundError):
        kelva.Dataset(tmp_path / "*.kelva")


def test_a_dataset_of_files_without_rows(tmp_path: Path) -> None:
    with kelva.Writer(tmp_path / "empty.kelva", ["temp"]):
        pass
    ds = kelva.Dataset(tmp_path)
    assert ds.count() == 0 and ds.scan()[0].size == 0
    for call in (lambda: ds.mean("temp"), lambda: ds.buckets("temp", 4)):
        with pytest.raises(kelva.KelvaError, match="no rows") as err:
            call()
        assert err.value.status == kelva.Status.NOTFOUND
        assert "[0, 0]" not in str(err.value)


# ---- partition directories and their manifest ---------------------------------------------

def test_partition_directory_round_trip(tmp_path: Path) -> None:
    """Daily files and a manifest from rows given out of order; the dataset reads the
    manifest and answers like the rows do."""
    rng = np.random.default_rng(5)
    day = 86_400 * SECOND
    ts = T0 + np.sort(rng.integers(0, 3 * day, 20_000))
    values = np.column_stack([rng.normal(10, 2, ts.size), np.round(rng.uniform(0, 9, ts.size))])
    order = rng.permutation(ts.size)
    ds = kelva.write_partitions(tmp_path, ts[order], values[order], ["temp", "hum"],
                                granularity="day", epsilon=0.01, max_part_rows=5_000)
    man = read_manifest(tmp_path)
    assert man.granularity == "day" and man.columns == ("temp", "hum") and man.epsilon == 0.01
    keys = {int(t) // day for t in ts}
    assert {e.name.split("_")[2] for e in man.entries} == {str(k) for k in keys}
    assert all(e.rows <= 5_000 for e in man.entries) and sum(e.rows for e in man.entries) == ts.size
    for e in man.entries:
        with kelva.Reader(tmp_path / e.name) as r:
            assert r.time_range == (e.start, e.end) and len(r) == e.rows
            assert e.stats[0][3] == e.rows and e.bytes == os.path.getsize(tmp_path / e.name)
    assert ds.manifest is not None and len(ds.files) == len(man.entries)
    assert abs(ds.mean("temp").value - values[:, 0].mean()) <= ds.mean("temp").error_bound + 1e-12
    assert ds.max("hum").value == values[:, 1].max()
    assert ds.count(T0 + day, T0 + 2 * day - 1) == int(((ts >= T0 + day) & (ts < T0 + 2 * day)).sum())


@pytest.mark.parametrize("change,words", [
    ({"columns": ["cpu", "mem"]}, "columns"),
    ({"granularity": "hour"}, "granularity"),
    ({"epsilon": 0.5}, "error bound"),
])
def test_a_directory_takes_more_rows_only_as_it_was_made(tmp_path: Path, change: dict,
                                                         words: str) -> None:
    # The manifest describes every file of the directory: later rows must agree with it.
    ts = T0 + np.arange(100, dtype=np.int64) * 60 * SECOND
    made: dict[str, Any] = {"columns": ["cpu"], "granularity": "day", "epsilon": 0.1}
    kelva.write_partitions(tmp_path, ts[:50], np.ones(50), **made)
    before = (tmp_path / "kelva.manifest").read_text()
    later = {**made, **change}
    values = np.ones((50, len(later["columns"])))
    with pytest.raises(kelva.KelvaValueError, match=words):
        kelva.write_partitions(tmp_path, ts[50:], values, **later)
    assert (tmp_path / "kelva.manifest").read_text() == before
    assert len(list(tmp_path.glob("*.kelva"))) == 1
    ds = kelva.write_partitions(tmp_path, ts[50:], np.ones(50), **made)
    assert ds.count() == 100 and read_manifest(tmp_path).granularity == "day"


MANIFEST = (
    "v1 weekly 2 temp:f64 hum:f64 eps=0.25\n"
    "\n"
    "part_d_1_0.kelva 100 199 100 4096 -3.5:40.25:1234567.5:100 10:95:4567890:100\n"
    "part_d_0_0.kelva 0 99 100 4096 1:2:3:100 bad\n"
)


def test_manifest_text(tmp_path: Path) -> None:
    (tmp_path / "kelva.manifest").write_text(MANIFEST)
    man = read_manifest(tmp_path)
    assert man.granularity == "month" and man.columns == ("temp", "hum")
    assert man.epsilon == 0.25
    assert [e.name for e in man.entries] == ["part_d_1_0.kelva", "part_d_0_0.kelva"]
    assert man.entries[0].stats == ((-3.5, 40.25, 1234567.5, 100), (10.0, 95.0, 4567890.0, 100))
    assert man.entries[1].stats[1] == (0.0, 0.0, 0.0, 0)  # unreadable statistics are zero
    many = Manifest(str(tmp_path), "hour", tuple(f"c{i}" for i in range(64)), 0.1234567890123,
                    (ManifestEntry("p.kelva", -5, 7, 3, 9,
                                   tuple((0.1, 1 / 3, 1e300, 3) for _ in range(64))),))
    kelva.dataset.write_manifest(many)
    back = read_manifest(tmp_path)  # lines far longer than 4096 characters read whole
    assert back.epsilon == 0.123456789
    assert back.entries == many.entries and back.columns == many.columns


@pytest.mark.parametrize("text,message", [
    ("v1 day\n", "header"),
    ("v1 day 2 temp:f64 eps=0.1\n", "2 columns"),
    ("v1 day 1 temp:f64 eps=0.1\n../x.kelva 1 2 3 4 1:1:1:1\n", "leaves the directory"),
    ("v1 day 1 temp:f64 eps=0.1\np.kelva 1 x 3 4\n", "time range"),
])
def test_manifest_that_cannot_be_read(tmp_path: Path, text: str, message: str) -> None:
    (tmp_path / "kelva.manifest").write_text(text)
    with pytest.raises(kelva.KelvaError, match=message) as err:
        kelva.Dataset(tmp_path)
    assert err.value.status == kelva.Status.FORMAT


# ---- combining pieces ---------------------------------------------------------------------

def _piece(value: float, bound: float, rows: int, mean: float = float("nan"),
           mean_bound: float = 0.0) -> Piece:
    return Piece(value, bound, rows, float(rows), float(rows), rows, mean, mean_bound)


@pytest.mark.parametrize("func,pieces,value,bound", [
    # The extreme's own bound is widened when another file could reach beyond it.
    ("min", [_piece(5.0, 0.0, 10), _piece(5.05, 0.2, 10)], 5.0, 0.15),
    ("min", [_piece(5.0, 0.1, 10), _piece(7.0, 0.2, 10)], 5.0, 0.1),
    ("max", [_piece(9.0, 0.0, 10), _piece(8.9, 0.3, 10)], 9.0, 0.2),
    ("min", [_piece(float("nan"), 0.0, 10), _piece(3.0, 0.5, 10)], 3.0, 0.5),
    # Sums and means: bounds add up, then weigh by rows.
    ("sum", [_piece(10.0, 1.0, 10), _piece(30.0, 3.0, 30)], 40.0, 4.0),
    ("mean", [_piece(10.0, 1.0, 10), _piece(30.0, 3.0, 30)], 1.0, 0.1),
])
def test_combination_rules(func: str, pieces: list[Piece], value: float, bound: float) -> None:
    got = combine(func, pieces)
    assert got.value == value
    assert got.error_bound == pytest.approx(bound, rel=1e-9, abs=1e-12)


def test_variance_bound_holds_for_every_perturbation() -> None:
    """Files of exact values; pieces whose means and variances are moved by up to their
    bounds: the combined bound covers the exact variance each time."""
    rng = np.random.default_rng(11)
    files = [rng.normal(loc, 1.0, n) for loc, n in [(0.0, 50), (3.0, 80), (-2.0, 20)]]
    exact = float(np.var(np.concatenate(files)))
    for _ in range(200):
        pieces = []
        for v in files:
            b, beta = rng.uniform(0, 0.3), rng.uniform(0, 0.3)
            pieces.append(_piece(float(np.var(v)) + rng.uniform(-b, b), b, v.size,
                                 float(v.mean()) + rng.choice([-beta, beta]), beta))
        got = combine("variance", pieces)
        assert abs(got.value - exact) <= got.error_bound


# ---- directories of the native partitioned store ------------------------------------------

PARTITION_CDEF = """
typedef struct { double value; double error_bound; uint64_t rows_scanned;
                 double pct_data_read; double pct_algebraic; } kelva_result_t;
typedef struct { char name[64]; uint32_t type; uint32_t codec; double epsilon; } column_t;
typedef struct { char dir[512]; uint32_t granularity; column_t columns[64]; uint32_t num_cols;
                 double epsilon; uint32_t warm_max_blocks; double warm_max_memory_mb;
                 uint64_t max_part_rows; } config_t;
typedef struct kelva_partition kelva_partition_t;
int kelva_partition_open(kelva_partition_t **out, const config_t *config);
int kelva_partition_push(kelva_partition_t *part, int64_t ts, const double *values,
                         uint32_t num_values);
int kelva_partition_close(kelva_partition_t *part);
int kelva_partition_query_mean(kelva_partition_t *part, const char *column, int64_t t_start,
                               int64_t t_end, kelva_result_t *result);
int kelva_partition_query_max(kelva_partition_t *part, const char *column, int64_t t_start,
                              int64_t t_end, kelva_result_t *result);
int kelva_partition_query_count(kelva_partition_t *part, int64_t t_start, int64_t t_end,
                                kelva_result_t *result);
"""


def _native_partitions() -> Any:
    """The library's partitioned store, which the package does not publish, through the
    shared library the package ships."""
    cffi = pytest.importorskip("cffi")
    path = Path(kelva.__file__).parent / "libkelva_core.so"
    if not path.exists():
        pytest.skip("the package ships no shared library")
    ffi = cffi.FFI()
    ffi.cdef(PARTITION_CDEF)
    lib = ffi.dlopen(str(path))
    if not hasattr(lib, "kelva_partition_open"):
        pytest.skip("the library has no partitioned store")
    return ffi, lib


def _open_native(ffi: Any, lib: Any, directory: Path, columns: list[str], **config: Any
                 ) -> Any:
    cfg = ffi.new("config_t *")
    cfg.dir = str(directory).encode()
    cfg.granularity = config.get("granularity", 1)
    cfg.num_cols = len(columns)
    cfg.epsilon = config.get("epsilon", 0.0)
    cfg.max_part_rows = config.get("max_part_rows", 0)
    for i, name in enumerate(columns):
        cfg.columns[i].name = name.encode()
    out = ffi.new("kelva_partition_t **")
    assert lib.kelva_partition_open(out, cfg) == 0
    return out[0]


def test_directories_of_the_native_partitioned_store(tmp_path: Path) -> None:
    """A directory the native store wrote reads as a dataset that answers as the store
    does; a directory written here opens in the native store with the same answers."""
    ffi, lib = _native_partitions()
    hour = 3_600 * SECOND
    ts = T0 + np.arange(0, 30 * hour, 60 * SECOND, dtype=np.int64)
    rng = np.random.default_rng(2)
    values = np.column_stack([np.round(rng.normal(5, 1, ts.size), 2), np.arange(ts.size) / 7])
    native = tmp_path / "native"
    part = _open_native(ffi, lib, native, ["temp", "hum"], granularity=0, epsilon=0.01,
                        max_part_rows=0)
    for t, row in zip(ts, values):
        assert lib.kelva_partition_push(part, int(t), ffi.from_buffer("double[]", row), 2) == 0
    assert lib.kelva_partition_close(part) == 0
    ours = tmp_path / "ours"
    kelva.write_partitions(ours, ts, values, ["temp", "hum"], granularity="hour",
                           epsilon=0.01, max_part_rows=0)
    windows = [(0, 0), (int(ts[333]), int(ts[1234])), (int(ts[10]), int(ts[150]))]
    for d in (native, ours):
        ds = kelva.Dataset(d)
        assert ds.manifest is not None and ds.manifest.granularity == "hour"
        assert ds.rows == ts.size and len(ds.files) == len(ds.manifest.entries) >= 30
        part = _open_native(ffi, lib, d, ["temp", "hum"], granularity=0, epsilon=0.01,
                            max_part_rows=0)
        try:
            for lo, hi in windows:
                keep = (ts >= (lo or ts[0])) & (ts <= (hi or ts[-1]))
                res = ffi.new("kelva_result_t *")
                assert lib.kelva_partition_query_count(part, lo, hi, res) == 0
                assert ds.count(lo or None, hi or None) == res.rows_scanned == keep.sum()
                for column, c in (("temp", 0), ("hum", 1)):
                    mean = ds.mean(column, lo or None, hi or None)
                    assert lib.kelva_partition_query_mean(part, column.encode(), lo, hi,
                                                          res) == 0
                    exact = values[keep, c].mean()
                    assert abs(mean.value - exact) <= mean.error_bound + 1e-12
                    assert abs(res.value - exact) <= res.error_bound + 1e-12
                    assert lib.kelva_partition_query_max(part, column.encode(), lo, hi,
                                                         res) == 0
                    top = ds.max(column, lo or None, hi or None)
                    assert abs(top.value - values[keep, c].max()) <= top.error_bound
        finally:
            assert lib.kelva_partition_close(part) == 0
