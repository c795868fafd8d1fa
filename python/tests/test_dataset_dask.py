"""Datasets on Dask: lazy frames with known divisions, exact aggregates, and the same answers
on a cluster of worker processes."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kelva

dd = pytest.importorskip("dask.dataframe")
kd = pytest.importorskip("kelva.dask")

from conftest import SECOND, T0, day_series  # noqa: E402

CUTS = [0, 2_500, 4_096, 11_111, 15_000, 20_000]
COLUMNS = ["temp", "noise", "state"]


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    d = tmp_path_factory.mktemp("dask")
    rows = CUTS[-1]
    series = day_series(rows, seed=9)
    values = np.column_stack([series[c] for c in COLUMNS])
    ts = T0 + np.arange(rows, dtype=np.int64) * SECOND
    paths = []
    for k, (a, b) in enumerate(zip(CUTS, CUTS[1:])):
        path = d / f"{9 - k}.kelva"  # names sort against time order
        with kelva.Writer(path, COLUMNS, epsilon=0.01) as w:
            w.write_many(ts[a:b], values[a:b])
        paths.append(path)
    return {"dir": d, "paths": paths, "ts": ts, "values": values}


@pytest.mark.parametrize("window", [(None, None), (T0 + 3_000 * SECOND, T0 + 16_000 * SECOND),
                                    (T0 + 100 * SECOND, T0 + 200 * SECOND)])
def test_frame_equals_the_dataset_rows_with_known_divisions(files: dict[str, Any],
                                                           window: tuple) -> None:
    lo, hi = window
    df = kd.read_kelva(files["dir"], ["temp", "state"], lo, hi)
    ds = kelva.Dataset(files["dir"])
    assert df.known_divisions and df.npartitions == len(ds.select(lo, hi))
    got = df.compute()
    assert got.equals(ds.to_pandas(["temp", "state"], lo, hi))
    # Every partition's rows lie within its divisions.
    for i, part in enumerate(df.to_delayed()):
        index = part.compute().index
        if len(index):
            assert df.divisions[i] <= index[0]
            last = df.divisions[i + 1]
            assert index[-1] <= last if i == df.npartitions - 1 else index[-1] < last


def test_time_selection_prunes_files(files: dict[str, Any]) -> None:
    df = kd.read_kelva(files["paths"])
    t0 = kelva.to_ns(files["ts"][5_000])
    t1 = kelva.to_ns(files["ts"][9_000])
    import pandas as pd

    picked = df.loc[pd.Timestamp(t0, unit="ns"):pd.Timestamp(t1, unit="ns")]
    assert picked.npartitions == 1  # one file holds rows 4,096 to 11,110
    got = picked["noise"].compute()
    np.testing.assert_allclose(got.to_numpy(), files["values"][5_000:9_001, 1], atol=0.01)


def test_overlapping_files_leave_divisions_unknown(tmp_path: Path) -> None:
    ts = T0 + np.arange(100, dtype=np.int64) * SECOND
    for name, shift in (("a", 0), ("b", 50)):
        with kelva.Writer(tmp_path / f"{name}.kelva", ["x"]) as w:
            w.write_many(ts + shift * SECOND, np.arange(100.0))
    df = kd.read_kelva(tmp_path)
    assert not df.known_divisions
    got = df.compute().sort_index(kind="stable")
    expected = np.sort(np.concatenate([ts, ts + 50 * SECOND]))
    np.testing.assert_array_equal(got.index.asi8, expected)


WINDOWS = [(None, None), (T0 + 1_234 * SECOND, T0 + 17_777 * SECOND)]


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("func", ["count", "sum", "mean", "min", "max", "variance"])
def test_aggregate_matches_the_dataset(files: dict[str, Any], func: str, window: tuple
                                       ) -> None:
    lo, hi = window
    ds = kelva.Dataset(files["dir"])
    got = kd.aggregate(files["dir"], "noise", func, lo, hi, files_per_task=2)
    if func == "count":
        assert got == ds.count(lo, hi)
        return
    assert got == getattr(ds, func)("noise", lo, hi)
    assert got.files == len(ds.select(lo, hi))


def test_aggregate_conditional_mean_and_errors(files: dict[str, Any]) -> None:
    ds = kelva.Dataset(files["paths"])
    got = kd.aggregate(files["paths"], "temp", "mean_where", op=">=", threshold=21.0)
    assert got == ds.mean_where("temp", ">=", 21.0)
    with pytest.raises(KeyError, match="hum"):
        kd.aggregate(files["paths"], "hum", "mean")
    with pytest.raises(ValueError, match="op"):
        kd.aggregate(files["paths"], "temp", "mean_where", op="!=")
    lazy = kd.aggregate(files["dir"], "temp", "max", compute=False)
    assert lazy.compute() == ds.max("temp")


def test_core_package_imports_without_dask() -> None:
    code = ("import sys; sys.modules['dask'] = None; sys.modules['distributed'] = None\n"
            "import kelva\n"
            "assert 'kelva.dask' not in sys.modules and kelva.Dataset\n")
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.cluster
def test_local_cluster_of_two_worker_processes_agrees(files: dict[str, Any]) -> None:
    distributed = pytest.importorskip("distributed")
    lo, hi = T0 + 777 * SECOND, T0 + 18_000 * SECOND
    local = [kd.aggregate(files["dir"], "temp", f, lo, hi, files_per_task=1)
             for f in ("mean", "variance", "max")]
    frame = kd.read_kelva(files["dir"], ["state"], lo, hi).compute()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        remote = [kd.aggregate(files["dir"], "temp", f, lo, hi, files_per_task=1)
                  for f in ("mean", "variance", "max")]
        remote_frame = kd.read_kelva(files["dir"], ["state"], lo, hi).compute()
        mean_on_workers = kd.read_kelva(files["dir"], ["temp"]).temp.mean().compute()
    assert remote == local
    assert remote_frame.equals(frame)
    assert abs(mean_on_workers - files["values"][:, 0].mean()) <= 0.01
