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
    out, and numpy taking the 4000 rows it picks by index;
  - the first conditional mean and the first bucket query on a freshly opened reader (the
    per-column summary index is built then), beside the repeated call.

Each figure is the best of five rounds of at least 20 ms; ``x`` is peer time / kelva time.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from typing import Callable

import numpy as np

import kelva

START = 1_700_000_000 * 1_000_000_000
STEP = 1_000_000  # 1 kHz


def make_values(shape: str, n: int) -> "np.ndarray":
    rng = np.random.default_rng(41)
    t = np.arange(n, dtype=np.float64)
    if shape == "smooth":
        return 20 + 5 * np.sin(t / 5000) + np.sin(t / 300)
    if shape == "noisy":
        return 20 + 5 * np.sin(t / 5000) + 0.5 * rng.standard_normal(n)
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


def report(shape: str, eps: str, query: str, kelva_s: float, peer_s: float, peer: str) -> None:
    print(f"{shape:<8} {eps:<5} {query:<26} {kelva_s * 1e6:12.1f} {peer_s * 1e6:12.1f} "
          f"{peer_s / kelva_s:9.1f}  {peer}", flush=True)


def run_shape(shape: str, eps_fraction: float, rows: int, work: str) -> None:
    from tsdownsample import M4Downsampler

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

    with kelva.Reader(path) as r:
        for name, q, np_q in (("mean", r.mean, np.mean), ("min", r.min, np.min),
                              ("max", r.max, np.max)):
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

                report(shape, label, f"{pct}% {name}", per_call(lambda: q("v", t0, t1)),
                       per_call(peer), f"searchsorted + a[i:j].{name}()")
        where_s = per_call(lambda: r.mean_where("v", ">", median))
        report(shape, label, "mean where > median", where_s,
               per_call(lambda: a[a > median].mean()), "a[a > m].mean()")
        report(shape, label, "  first call (index)", first_where, where_s, "repeated call")
        m4_s = per_call(lambda: m4.downsample(ts, a, n_out=4000))
        buckets_s = per_call(lambda: r.buckets("v", 1000))
        report(shape, label, "1000 buckets", buckets_s, m4_s, "tsdownsample M4")
        report(shape, label, "  first call (index)", first_buckets, buckets_s, "repeated call")
        def m4_points() -> object:
            picked = m4.downsample(ts, a, n_out=4000)
            return ts[picked], a[picked]

        report(shape, label, "1000-bucket M4", per_call(lambda: r.downsample_m4("v", 1000)),
               per_call(m4_points), "tsdownsample M4 + take")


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
