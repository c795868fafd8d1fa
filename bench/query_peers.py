"""Kelva queries from Python beside the real peers on the same rows, in one run.

    python bench/query_peers.py [--rows 2097152] [--shapes smooth,noisy,...]

Needs the kelva package (``make python``), numpy and tsdownsample in the same environment
(for example a scratch venv with ``pip install numpy tsdownsample`` and the package
installed from this tree). Every series is 2,097,152 rows sampled at 1 kHz, written at
eps = 0 (the writer's own choice) and eps = 1e-3 of its range. Each query is timed from
Python against its peer on the in-memory numpy array:

  - whole-file mean, min, max: ``a.mean()``, ``a.min()``, ``a.max()``;
  - windows of 10 % and 50 % (ends between rows): ``np.searchsorted`` on the timestamps for
    both ends, then the slice's ``mean()``, ``min()`` or ``max()``;
  - conditional mean (value > median): ``a[a > m].mean()``;
  - 1000 buckets (count, mean, min, max per bucket) and the 1000-bucket extreme-keeping
    downsampler: tsdownsample's ``M4Downsampler`` over (timestamps, values) with 4000 points
    out, and numpy taking the 4000 rows it picks by index; the same without ``x`` (buckets of
    equal row counts, which on evenly spaced rows are the same buckets);
  - value_at at rows spread over the file: ``np.searchsorted`` and one load;
  - 1000 rows from a time on (``scan(limit=1000)``) and a window of 1000 rows
    (``scan(start, end)``): ``np.searchsorted`` and copies of the 1000 timestamps and values;
  - the first conditional mean and the first bucket query on a freshly opened reader (the
    per-column summary index is built then), beside the repeated call.

Before it is timed, every answer is checked against numpy's on the same rows: within the
bound the library reports (plus float rounding for sums), the same row counts, and M4's points
are rows of the series holding each bucket's first, smallest, largest and last value. Each
figure is the best of five rounds of at least 20 ms; ``x`` is peer time / kelva time.
"""

from __future__ import annotations

import argparse
import importlib
import os
import tempfile
import time
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

import kelva

if TYPE_CHECKING:
    import numpy.typing as npt

START = 1_700_000_000 * 1_000_000_000
STEP = 1_000_000  # 1 kHz


def make_values(shape: str, n: int) -> "npt.NDArray[np.float64]":
    rng = np.random.default_rng(41)
    t = np.arange(n, dtype=np.float64)
    if shape == "smooth":
        return np.asarray(20 + 5 * np.sin(t / 5000) + np.sin(t / 300), dtype=np.float64)
    if shape == "noisy":
        return np.asarray(20 + 5 * np.sin(t / 5000) + 0.5 * rng.standard_normal(n),
                          dtype=np.float64)
    if shape == "stepped":
        i = np.arange(n)
        return ((i // 900 + i // 3700) % 6).astype(np.float64)
    if shape == "decimal":
        steps = np.zeros(n, dtype=np.int64)
        steps[::3] = np.rint(rng.standard_normal((n + 2) // 3) * 4).astype(np.int64)
        return (10000 + np.cumsum(steps)) / 100.0
    if shape == "walk":
        return np.cumsum(rng.standard_normal(n))
    raise ValueError(shape)


def per_call(fn: Callable[[], object], rounds: int = 5, min_round: float = 0.02) -> float:
    """Best seconds per call over rounds of at least min_round seconds."""
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_round:
            break
        calls *= 2
    best = elapsed / calls
    for _ in range(rounds - 1):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def once(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def agree(what: str, got: float, want: float, bound: float, scale: float = 0.0) -> None:
    """Fails unless got is within bound of want, beyond float rounding of a sum over values
    of magnitude up to scale."""
    if not abs(got - want) <= bound + 1e-12 * max(abs(want), scale):
        raise AssertionError(f"{what}: {got!r} is not within {bound!r} of {want!r}")


def check_result(what: str, res: "kelva.Result", want: float, rows: int, scale: float) -> None:
    agree(what, res.value, want, res.error_bound, scale)
    if res.rows != rows:
        raise AssertionError(f"{what}: {res.rows} rows, not {rows}")


def check_buckets(b: "np.ndarray", ts: "np.ndarray", a: "np.ndarray", scale: float) -> None:
    """Each bucket's count, mean, min and max against numpy over the rows of its times."""
    lo = np.searchsorted(ts, b["t_start"], side="left")
    hi = np.searchsorted(ts, b["t_end"], side="right")
    if not np.array_equal(b["count"], (hi - lo).astype(np.uint64)):
        raise AssertionError("buckets: counts differ from the rows of their times")
    full = hi > lo
    sums = np.add.reduceat(a, lo[full])
    mins = np.minimum.reduceat(a, lo[full])
    maxs = np.maximum.reduceat(a, lo[full])
    # reduceat runs to the next start: the buckets tile the rows, so that is the bucket's end.
    if not np.array_equal(hi[full][:-1], lo[full][1:]) or hi[full][-1] != len(a):
        raise AssertionError("buckets do not tile the rows")
    tol = 1e-12 * scale
    for field, want in (("mean", sums / (hi - lo)[full]), ("min", mins), ("max", maxs)):
        got = b[field][full]
        if not np.all(np.abs(got - want) <= b[field + "_bound"][full] + tol):
            raise AssertionError(f"buckets: {field} not within its bound")


def check_m4(stamps: "np.ndarray", values: "np.ndarray", b: "np.ndarray", ts: "np.ndarray",
             a: "np.ndarray", bound: float) -> None:
    """M4's points are rows of the series, in time order, and each bucket's points hold its
    first and last row and its smallest and largest value (within the column's bound)."""
    at = np.searchsorted(ts, stamps)
    if not (np.all(ts[at] == stamps) and np.all(np.diff(at) > 0)):
        raise AssertionError("M4: points are not rows in time order")
    if not np.all(np.abs(values - a[at]) <= bound):
        raise AssertionError("M4: values not within the bound of their rows")
    lo = np.searchsorted(ts, b["t_start"], side="left")
    hi = np.searchsorted(ts, b["t_end"], side="right")
    pos = np.searchsorted(at, lo)
    end = np.searchsorted(at, hi)
    for k in np.flatnonzero(hi > lo):
        mine = at[pos[k]:end[k]]
        rows = a[lo[k]:hi[k]]
        if (mine[0] != lo[k] or mine[-1] != hi[k] - 1
                or abs(values[pos[k]:end[k]].min() - rows.min()) > 2 * bound
                or abs(values[pos[k]:end[k]].max() - rows.max()) > 2 * bound):
            raise AssertionError(f"M4: bucket {k} misses its extremes")


def report(shape: str, eps: str, query: str, kelva_s: float, peer_s: float, peer: str) -> None:
    print(f"{shape:<8} {eps:<5} {query:<26} {kelva_s * 1e6:12.1f} {peer_s * 1e6:12.1f} "
          f"{peer_s / kelva_s:9.1f}  {peer}", flush=True)


def run_shape(shape: str, eps_fraction: float, rows: int, work: str) -> None:
    # tsdownsample ships no type hints: its downsampler is used through Any.
    M4Downsampler: Any = importlib.import_module("tsdownsample").M4Downsampler

    ts = START + np.arange(rows, dtype=np.int64) * STEP
    a = make_values(shape, rows)
    eps = eps_fraction * float(a.max() - a.min())
    path = os.path.join(work, f"{shape}_{eps_fraction}.kelva")
    with kelva.Writer(path, ["v"], epsilon=eps) as w:
        w.write_many(ts, a.reshape(-1, 1))
    label = "1e-3" if eps_fraction > 0 else "0"
    m4 = M4Downsampler()
    median = float(np.median(a))

    # First calls on a fresh reader: the summary index is built by the first query that
    # cuts a block.
    with kelva.Reader(path) as fresh:
        first_where = once(lambda: fresh.mean_where("v", ">", median))
    with kelva.Reader(path) as fresh:
        first_buckets = once(lambda: fresh.buckets("v", 1000))

    scale = float(np.abs(a).max())
    with kelva.Reader(path) as r:
        for name, q, np_q in (("mean", r.mean, np.mean), ("min", r.min, np.min),
                              ("max", r.max, np.max)):
            check_result(f"whole {name}", q("v"), float(np_q(a)), rows, scale)
            report(shape, label, f"whole {name}", per_call(lambda: q("v")),
                   per_call(lambda: np_q(a)), f"a.{name}()")
        for pct in (10, 50):
            lo = rows * 3 // 10 + 123
            hi = lo + rows * pct // 100
            t0, t1 = int(ts[lo]) - 1, int(ts[hi - 1]) + 1
            for name, q, np_q in (("mean", r.mean, np.mean), ("min", r.min, np.min),
                                  ("max", r.max, np.max)):
                def peer(np_q: Callable[..., object] = np_q) -> object:
                    i0, i1 = np.searchsorted(ts, [t0, t1 + 1])
                    return np_q(a[i0:i1])

                check_result(f"{pct}% {name}", q("v", t0, t1), float(np_q(a[lo:hi])),
                             hi - lo, scale)
                report(shape, label, f"{pct}% {name}", per_call(lambda: q("v", t0, t1)),
                       per_call(peer), f"searchsorted + a[i:j].{name}()")
        passing = a[a > median]
        where = r.mean_where("v", ">", median)
        check_result("mean where", where, float(passing.mean()),
                     len(passing) if eps == 0 else where.rows, scale)
        where_s = per_call(lambda: r.mean_where("v", ">", median))
        report(shape, label, "mean where > median", where_s,
               per_call(lambda: a[a > median].mean()), "a[a > m].mean()")
        report(shape, label, "  first call (index)", first_where, where_s, "repeated call")
        b = r.buckets("v", 1000)
        check_buckets(b, ts, a, scale)
        m4_s = per_call(lambda: m4.downsample(ts, a, n_out=4000))
        buckets_s = per_call(lambda: r.buckets("v", 1000))
        report(shape, label, "1000 buckets", buckets_s, m4_s, "tsdownsample M4")
        report(shape, label, "  first call (index)", first_buckets, buckets_s, "repeated call")
        def m4_points() -> object:
            picked = m4.downsample(ts, a, n_out=4000)
            return ts[picked], a[picked]

        stamps, values = r.downsample_m4("v", 1000)
        check_m4(stamps, values, b, ts, a, r.epsilon)
        m4_kelva = per_call(lambda: r.downsample_m4("v", 1000))
        report(shape, label, "1000-bucket M4", m4_kelva, per_call(m4_points),
               "tsdownsample M4 + take")

        def m4_points_no_x() -> object:
            picked = m4.downsample(a, n_out=4000)
            return ts[picked], a[picked]

        report(shape, label, "  without x", m4_kelva, per_call(m4_points_no_x),
               "tsdownsample M4(y) + take")

        # Row reads at rows spread over the file, the same rows for both sides.
        spread = (np.arange(4096, dtype=np.int64) * 7919 + 1000003) % rows
        picks = [int(t) for t in ts[spread]]
        for t in picks[:64]:
            row = r.value_at(t, ["v"])
            agree("value_at", row["v"], float(a[(t - START) // STEP]), row.bound("v"))
        turn = iter(range(1 << 62))

        def value_at() -> object:
            return r.value_at(picks[next(turn) & 4095], ["v"])

        def value_at_peer() -> object:
            t = picks[next(turn) & 4095]
            return a[np.searchsorted(ts, t)]

        report(shape, label, "value_at", per_call(value_at), per_call(value_at_peer),
               "searchsorted + a[i]")
        starts = [int(t) for t in ts[spread % (rows - 1000)]]
        for t in starts[:16]:
            got_ts, got_v = r.scan(["v"], start=t, limit=1000)
            i = (t - START) // STEP
            if not np.array_equal(got_ts, ts[i:i + 1000]):
                raise AssertionError("scan: timestamps differ")
            if not np.all(np.abs(got_v[:, 0] - a[i:i + 1000]) <= r.epsilon):
                raise AssertionError("scan: values not within the bound")
            got_ts, got_v = r.scan(["v"], t, t + 999 * STEP)
            if len(got_ts) != 1000 or got_ts[0] != t:
                raise AssertionError("scan of a window: rows differ")

        def scan_peer() -> object:
            t = starts[next(turn) & 4095]
            i = np.searchsorted(ts, t)
            return ts[i:i + 1000].copy(), a[i:i + 1000].reshape(-1, 1).copy()

        def scan_window_peer() -> object:
            t = starts[next(turn) & 4095]
            i, j = np.searchsorted(ts, [t, t + 999 * STEP + 1])
            return ts[i:j].copy(), a[i:j].reshape(-1, 1).copy()

        peer_s = per_call(scan_peer)
        report(shape, label, "scan 1000 rows (limit)",
               per_call(lambda: r.scan(["v"], start=starts[next(turn) & 4095], limit=1000)),
               peer_s, "searchsorted + copies")

        def scan_window() -> object:
            t = starts[next(turn) & 4095]
            return r.scan(["v"], t, t + 999 * STEP)

        report(shape, label, "scan 1000 rows (window)", per_call(scan_window),
               per_call(scan_window_peer), "2 searchsorted + copies")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=512 * 4096)
    parser.add_argument("--shapes", default="smooth,noisy,stepped,decimal,walk")
    args = parser.parse_args()
    print(f"{'shape':<8} {'eps':<5} {'query':<26} {'kelva_us':>12} {'peer_us':>12} {'x':>9}  peer")
    with tempfile.TemporaryDirectory(prefix="kelva_query_peers_") as work:
        for shape in args.shapes.split(","):
            for eps_fraction in (0.0, 1e-3):
                run_shape(shape, eps_fraction, args.rows, work)


if __name__ == "__main__":
    main()
