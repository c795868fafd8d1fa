"""A day of sensor readings at 1 Hz, written under an error bound and queried from the
compressed file beside numpy's exact answers on the same data.

    python examples/demo.py [--out DIR]

Prints the file size against the raw size, each column's codec and bytes per value, and
for every query kind kelva's answer, its error bound, the share answered without decoding
and the time it took next to numpy's; writes a PNG of a downsampled column with its band.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np

import kelva

SECOND = 1_000_000_000
DAY = 86_400


def make_day(seed: int = 2024) -> tuple[np.ndarray, dict[str, np.ndarray]]:
    """One day at 1 Hz from 2024-06-01T00:00:00Z: weather, a machine's power and state."""
    rng = np.random.default_rng(seed)
    t = np.arange(DAY, dtype=np.float64)
    hours = t / 3600.0
    ts = np.int64(1_717_200_000) * SECOND + np.arange(DAY, dtype=np.int64) * SECOND
    temp = 16.0 + 6.0 * np.sin((hours - 9.0) / 24.0 * 2 * np.pi) + np.cumsum(
        rng.normal(0, 0.002, DAY))
    humidity = 70.0 - 1.8 * (temp - 16.0) + np.cumsum(rng.normal(0, 0.003, DAY))
    pressure = np.round(1013.0 + 2.0 * np.sin(hours / 24.0 * np.pi) +
                        np.cumsum(rng.normal(0, 0.0005, DAY)), 1)
    state = np.repeat(rng.integers(0, 3, DAY // 600), 600).astype(np.float64)
    power = np.where(state == 0, 0.0, 250.0 * state) + rng.normal(0, 4.0, DAY)
    return ts, {"temp": temp, "humidity": humidity, "pressure": pressure,
                "state": state, "power": power}


def timed(fn: Callable[[], Any], repeat: int = 5) -> tuple[Any, float]:
    """The result of fn and its best time over a few runs, in seconds."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def us(seconds: float) -> str:
    return f"{seconds * 1e6:9.1f} µs"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/demo", help="output directory")
    out = Path(parser.parse_args().out)
    out.mkdir(parents=True, exist_ok=True)
    path = out / "day.kelva"

    ts, series = make_day()
    names = list(series)
    values = np.column_stack([series[n] for n in names])
    bounds = {"temp": 0.01, "humidity": 0.05, "pressure": 0.0, "state": 0.0, "power": 1.0}
    _, write_time = timed(lambda: _write(path, ts, values, names, bounds), repeat=1)

    info = kelva.info(path)
    print(f"wrote {info.rows} rows x {len(names)} columns in {write_time * 1e3:.0f} ms: "
          f"{info.file_bytes:,} bytes, {info.raw_bytes / info.file_bytes:.1f}x smaller than "
          f"the {info.raw_bytes:,} raw bytes (int64 time + float64 values)\n")
    print(f"{'column':<10} {'bound':>6}  {'codec':<10} {'bytes/value':>11}")
    for column in info.columns:
        per = "?" if column.bytes_per_value is None else f"{column.bytes_per_value:.3f}"
        print(f"{column.name:<10} {bounds[column.name]:>6g}  {column.codec:<10} {per:>11}")

    noon, evening = ts[12 * 3600], ts[18 * 3600 + 1234]
    inside = (ts >= noon) & (ts <= evening)
    temp = series["temp"]
    print(f"\nqueries (window: 12:00:00 .. 18:20:34, {inside.sum()} rows); kelva vs numpy "
          "on the same rows\n")
    print(f"{'query':<28} {'kelva':>14} {'± bound':>10} {'algebraic':>9} {'time':>12}   "
          f"{'numpy':>14} {'time':>12}")
    with kelva.Reader(path) as r:
        rows: list[tuple[str, Callable[[], Any], Callable[[], Any]]] = [
            ("mean(temp)", lambda: r.mean("temp"), lambda: temp.mean()),
            ("mean(temp, window)", lambda: r.mean("temp", noon, evening),
             lambda: temp[inside].mean()),
            ("sum(power, window)", lambda: r.sum("power", noon, evening),
             lambda: series["power"][inside].sum()),
            ("min(humidity)", lambda: r.min("humidity"), lambda: series["humidity"].min()),
            ("max(temp, window)", lambda: r.max("temp", noon, evening),
             lambda: temp[inside].max()),
            ("variance(pressure)", lambda: r.variance("pressure"),
             lambda: series["pressure"].var()),
            ("mean_where(power > 300)", lambda: r.mean_where("power", ">", 300.0),
             lambda: series["power"][series["power"] > 300.0].mean()),
            ("count(window)", lambda: r.count(noon, evening), lambda: int(inside.sum())),
        ]
        for label, ours, theirs in rows:
            answer, t_ours = timed(ours)
            exact, t_theirs = timed(theirs)
            if isinstance(answer, kelva.Result):
                assert abs(answer.value - exact) <= answer.error_bound + 1e-9 * abs(exact)
                print(f"{label:<28} {answer.value:>14.6f} {answer.error_bound:>10.3g} "
                      f"{answer.pct_algebraic:>8.0f}% {us(t_ours)}   {exact:>14.6f} "
                      f"{us(t_theirs)}")
            else:
                print(f"{label:<28} {answer:>14d} {0:>10} {'':>9} {us(t_ours)}   "
                      f"{exact:>14d} {us(t_theirs)}")

        row, t_row = timed(lambda: r.value_at(int(ts[43_210])))
        print(f"{'value_at(12:00:10)':<28} temp={row['temp']:.4f} (exact "
              f"{temp[43_210]:.4f})  {us(t_row)}")
        (got_ts, got), t_scan = timed(lambda: r.scan(["temp", "power"], noon, evening))
        worst = np.max(np.abs(got[:, 0] - temp[inside]))
        print(f"{'scan(temp, power, window)':<28} {len(got_ts)} rows, largest temp error "
              f"{worst:.4g}  {us(t_scan)}")
        (ds_ts, ds), t_ds = timed(lambda: r.downsample("temp", 1000))
        print(f"{'downsample(temp, 1000)':<28} {len(ds)} points  {us(t_ds)}")

        import matplotlib

        matplotlib.use("Agg")
        ax = r.plot("temp", noon, noon + 1800 * SECOND, points=600)
        ax.set_title("temp, 12:00 to 12:30, downsampled from the compressed file")
        png = out / "temp.png"
        ax.figure.savefig(png, dpi=110, bbox_inches="tight")
    print(f"\nplot: {png}   verify: {'ok' if kelva.verify(path).ok else 'DAMAGED'}")


def _write(path: Path, ts: np.ndarray, values: np.ndarray, names: list[str],
           bounds: dict[str, float]) -> None:
    with kelva.Writer(path, names, col_epsilon=bounds) as w:
        w.write_many(ts, values)


if __name__ == "__main__":
    main()
