"""A month of multi-sensor readings in a partition directory, queried as one dataset.

Writes 30 days of 1 Hz readings from several sensors into daily partition files with their
manifest, then answers a few questions with :class:`kelva.Dataset` and with
:mod:`kelva.dask`, printing each answer and its time beside pandas on the same rows held in
memory.

Run: python examples/dataset_month.py [--out DIR] [--days 30] [--sensors 6]
"""

from __future__ import annotations

import argparse
import shutil
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pandas as pd

import kelva

SECOND = 1_000_000_000
DAY = 86_400 * SECOND
# 2024-03-01T00:00:00Z
START = 1_709_251_200 * SECOND


def readings(days: int, sensors: int, seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """1 Hz timestamps and (rows, sensors) readings: daily cycles, drifts and noise, to
    two decimals as the sensors report them."""
    rng = np.random.default_rng(seed)
    n = days * 86_400
    ts = START + np.arange(n, dtype=np.int64) * SECOND
    t = np.arange(n) / 86_400.0
    cols = []
    for s in range(sensors):
        cycle = (4.0 + s) * np.sin(2 * np.pi * (t + s / sensors))
        drift = np.cumsum(rng.normal(0.0, 0.002, n))
        cols.append(np.round(18.0 + 2 * s + cycle + drift + rng.normal(0.0, 0.05, n), 2))
    return ts, np.column_stack(cols)


def timed(fn: Callable[[], Any], repeat: int = 3) -> tuple[Any, float]:
    best = float("inf")
    out: Any = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return out, best


def show(question: str, kelva_fn: Callable[[], Any], pandas_fn: Callable[[], Any]) -> None:
    got, t_k = timed(kelva_fn)
    ref, t_p = timed(pandas_fn)
    print(f"{question}\n    kelva : {got}   [{t_k * 1e3:8.2f} ms]\n"
          f"    pandas: {ref}   [{t_p * 1e3:8.2f} ms]   ({t_p / t_k:.1f}x)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/dataset_month", help="partition directory")
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--sensors", type=int, default=6)
    args = parser.parse_args()

    out = Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    ts, values = readings(args.days, args.sensors)
    names = [f"s{i}" for i in range(args.sensors)]
    t = time.perf_counter()
    ds = kelva.write_partitions(out, ts, values, names, granularity="day", epsilon=0.01)
    took = time.perf_counter() - t
    size = sum(p.stat().st_size for p in out.glob("*.kelva"))
    print(f"wrote {ts.size:,} rows x {len(names)} sensors into {len(ds.files)} daily files "
          f"in {took:.2f} s: {size / 2**20:.1f} MiB ({size / values.nbytes:.1%} of raw)\n")

    df = pd.DataFrame(values, index=pd.DatetimeIndex(ts.view("datetime64[ns]"), name="time"),
                      columns=names)
    week = (START + 7 * DAY, START + 14 * DAY - 1)
    noon = (START + 10 * DAY + 12 * 3_600 * SECOND, START + 12 * DAY)
    iso = [pd.Timestamp(x, unit="ns") for x in (*week, *noon)]

    show("Mean of s0 over the month", lambda: ds.mean("s0"), lambda: df["s0"].mean())
    show("Largest s2 in the second week", lambda: ds.max("s2", *week),
         lambda: df["s2"].loc[iso[0]:iso[1]].max())
    show("Variance of s3 from noon of day 11 to the end of day 12",
         lambda: ds.variance("s3", *noon),
         lambda: df["s3"].loc[iso[2]:iso[3]].var(ddof=0))
    show("Mean of s1 when above 25", lambda: ds.mean_where("s1", ">", 25.0),
         lambda: df["s1"][df["s1"] > 25.0].mean())
    show("Daily means of s0 (first three)",
         lambda: np.round(ds.buckets("s0", args.days)["mean"][:3], 4),
         lambda: np.round(df["s0"].resample("1D").mean().to_numpy()[:3], 4))
    show("Rows in the second week", lambda: ds.count(*week),
         lambda: len(df.loc[iso[0]:iso[1]]))

    try:
        import kelva.dask as kd
    except ImportError:
        print("\n(dask is not installed: pip install kelva[dask] for the Dask part)")
        return
    print()
    show("Dask: mean of s4 over the month, from the files' answers",
         lambda: kd.aggregate(out, "s4", "mean"), lambda: df["s4"].mean())
    frame = kd.read_kelva(out, ["s5"])
    print(f"Dask frame: {frame.npartitions} partitions, divisions known: "
          f"{frame.known_divisions}")
    show("Dask: largest s5 in the second week, reading only its files",
         lambda: frame.loc[iso[0]:iso[1]]["s5"].max().compute(),
         lambda: df["s5"].loc[iso[0]:iso[1]].max())


if __name__ == "__main__":
    main()
