"""Means over many files: kelva's per-file algebraic answers beside reading the same rows
from Parquet, and the parallel speed-up of a Dataset's thread pool.

Writes ``--files`` files of ``--rows`` rows (two columns at 1 Hz, one file after another
in time) both as kelva files and as Parquet files, then times, side by side in this run
(best of ``--repeat``):

- a whole-dataset mean through ``kelva.dask.aggregate`` (dask's threaded scheduler),
  ``kelva.Dataset.mean``, ``dask.dataframe.read_parquet(...).mean()`` and
  ``pyarrow.parquet.read_table`` + ``pyarrow.compute.mean``;
- a mean over a window of a tenth of the rows, where kelva opens only the files the
  window meets and Parquet prunes row groups by the time column's statistics;
- Dataset queries that work in every file (variance, conditional mean, a scan of every
  row) on 1 and on ``--threads`` threads.

Every figure is a ratio against a baseline measured in the same run. The aggregate's cost
grows with the number of files (one open and footer read each), not with their rows, while
reading Parquet grows with the rows: at 1,000 files of 100,000 rows the Parquet side reads
five times the rows of the default run while kelva's per-file cost stays the same.

Run: python bench/dataset_bench.py [--files 200] [--rows 100000] [--dir DIR]
"""

from __future__ import annotations

import argparse
import os
import shutil
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np

import kelva

SECOND = 1_000_000_000
T0 = 1_700_000_000 * SECOND


def best(fn: Callable[[], Any], repeat: int) -> tuple[Any, float]:
    out: Any = None
    t_best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        t_best = min(t_best, time.perf_counter() - t)
    return out, t_best


def write(root: Path, files: int, rows: int) -> tuple[Path, Path, float]:
    import pandas as pd
    import pyarrow as pa
    import pyarrow.parquet as pq

    kdir, pdir = root / "kelva", root / "parquet"
    shutil.rmtree(root, ignore_errors=True)
    kdir.mkdir(parents=True)
    pdir.mkdir()
    rng = np.random.default_rng(3)
    exact = 0.0
    for f in range(files):
        ts = T0 + (f * rows + np.arange(rows, dtype=np.int64)) * SECOND
        i = np.arange(f * rows, (f + 1) * rows, dtype=np.float64)
        temp = np.round(20 + 5 * np.sin(i / 3_600) + rng.normal(0, 0.1, rows), 2)
        load = 50 + 10 * np.sin(i / 600) + 0.01 * i / rows
        exact += float(temp.sum())
        with kelva.Writer(kdir / f"{f:05d}.kelva", ["temp", "load"], epsilon=0.01) as w:
            w.write_many(ts, np.column_stack([temp, load]))
        table = pa.table({"time": pd.DatetimeIndex(ts.view("datetime64[ns]")),
                          "temp": temp, "load": load})
        pq.write_table(table, pdir / f"{f:05d}.parquet")
    return kdir, pdir, exact / (files * rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default="build/dataset_bench")
    args = parser.parse_args()

    import dask
    import dask.dataframe as dd
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    import kelva.dask as kd

    t = time.perf_counter()
    kdir, pdir, exact = write(Path(args.dir), args.files, args.rows)
    ksize = sum(p.stat().st_size for p in kdir.iterdir())
    psize = sum(p.stat().st_size for p in pdir.iterdir())
    total = args.files * args.rows
    print(f"{args.files} files x {args.rows:,} rows = {total:,} rows, written in "
          f"{time.perf_counter() - t:.1f} s; kelva {ksize / 2**20:.1f} MiB, "
          f"Parquet {psize / 2**20:.1f} MiB; {os.cpu_count()} cores\n")

    dask.config.set(scheduler="threads")
    print("whole-dataset mean of temp                    seconds   vs aggregate  files opened")
    agg, t_agg = best(lambda: kd.aggregate(kdir, "temp", "mean"), args.repeat)
    ds = kelva.Dataset(kdir, threads=args.threads)
    dsm, t_ds = best(lambda: ds.mean("temp"), args.repeat)
    ddm, t_dd = best(lambda: dd.read_parquet(pdir, columns=["temp"])["temp"].mean().compute(),
                     args.repeat)
    pam, t_pa = best(lambda: pc.mean(pq.read_table(pdir, columns=["temp"])["temp"]).as_py(),
                     args.repeat)
    rows = [("kelva.dask.aggregate", t_agg, agg.files),
            ("kelva.Dataset.mean (4 threads)", t_ds, dsm.files),
            ("dask read_parquet().mean()", t_dd, args.files),
            ("pyarrow read_table + mean", t_pa, args.files)]
    for name, sec, opened in rows:
        print(f"  {name:<42} {sec:8.4f}  {sec / t_agg:10.1f}x  {opened:8d}")
    for name, value, bound in [("aggregate", agg.value, agg.error_bound),
                               ("Dataset", dsm.value, dsm.error_bound),
                               ("dask/parquet", ddm, 0.0), ("pyarrow", pam, 0.0)]:
        assert abs(value - exact) <= bound + 1e-9 * abs(exact), (name, value, exact)

    lo = T0 + int(0.45 * total) * SECOND
    hi = T0 + int(0.55 * total) * SECOND
    print("\nmean of temp over a tenth of the rows          seconds   vs aggregate  files opened")
    wagg, tw_agg = best(lambda: kd.aggregate(kdir, "temp", "mean", lo, hi), args.repeat)
    import pandas as pd

    window = [("time", ">=", pd.Timestamp(lo, unit="ns")), ("time", "<=", pd.Timestamp(hi, unit="ns"))]
    _, tw_dd = best(lambda: dd.read_parquet(pdir, columns=["temp"], filters=window)["temp"]
                    .mean().compute(), args.repeat)
    _, tw_pa = best(lambda: pc.mean(pq.read_table(pdir, columns=["temp"], filters=window)
                                    ["temp"]).as_py(), args.repeat)
    for name, sec, opened in [("kelva.dask.aggregate", tw_agg, str(wagg.files)),
                              ("dask read_parquet(filters=...)", tw_dd, "stats"),
                              ("pyarrow read_table(filters=...)", tw_pa, "stats")]:
        print(f"  {name:<42} {sec:8.4f}  {sec / tw_agg:10.1f}x  {opened:>8}")

    print(f"\nDataset on 1 and {args.threads} threads                   1 thread   "
          f"{args.threads} threads  speed-up")
    one = kelva.Dataset(kdir, threads=1)
    many = kelva.Dataset(kdir, threads=args.threads)
    cases: list[tuple[str, Callable[[kelva.Dataset], Any]]] = [
        ("variance of load (every block)", lambda d: d.variance("load")),
        ("mean of load where > 55", lambda d: d.mean_where("load", ">", 55.0)),
        ("mean of temp, window ends inside files",
         lambda d: d.mean("temp", T0 + 12_345 * SECOND, T0 + (total - 54_321) * SECOND)),
        ("scan of every row of temp", lambda d: d.scan(["temp"])[1].shape),
    ]
    for name, fn in cases:
        a, t1 = best(lambda: fn(one), args.repeat)
        b, tn = best(lambda: fn(many), args.repeat)
        assert a == b, (name, a, b)
        print(f"  {name:<42} {t1:8.4f}  {tn:9.4f}  {t1 / tn:7.2f}x")


if __name__ == "__main__":
    main()
