"""Python layer against the C library on the same rows, in the same run.

    python bench/python_bench.py [--rows N] [--cols K]

Compiles bench/python_peer.c against the library the package ships (the same code the
Python layer calls), then reports:
  - rows/s of Writer.write_many and Writer.write_dataframe beside the C writer adding the
    same rows one kelva_writer_add_row call at a time, and their ratio;
  - the mean latency of a whole-file Reader.mean from Python, of the bare CFFI call, and of
    the C call, and the layer's overhead per call;
  - the same overhead for a few other short queries (a windowed mean, count, value_at, a
    scan of four rows) over their bare CFFI calls.
"""

from __future__ import annotations

import argparse
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable

import numpy as np

import kelva
from kelva import _native

ROOT = Path(__file__).resolve().parent.parent


def best_of(fn: Callable[[], object], repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def build_peer(work: Path) -> Path:
    package = Path(kelva.__file__).parent
    peer = work / "python_peer"
    subprocess.run(["cc", "-O2", "-std=c99", "-D_POSIX_C_SOURCE=199309L",
                    str(ROOT / "bench" / "python_peer.c"), f"-I{ROOT / 'include'}",
                    f"-L{package}", "-lkelva_core", f"-Wl,-rpath,{package}", "-o", str(peer)],
                   check=True)
    return peer


def rows(n: int, cols: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(1)
    ts = np.int64(1_717_200_000_000_000_000) + np.arange(n, dtype=np.int64) * 1_000_000_000
    t = np.arange(n, dtype=np.float64)
    values = np.column_stack([
        20 + 5 * np.sin(t / (900.0 + 100 * c)) + np.cumsum(rng.normal(0, 0.002, n))
        for c in range(cols)])
    return ts, np.ascontiguousarray(values)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    import pandas as pd

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        peer = build_peer(work)
        ts, values = rows(args.rows, args.cols)
        raw = work / "rows.bin"
        with open(raw, "wb") as f:
            f.write(ts.tobytes())
            f.write(values.tobytes())
        names = [f"c{i}" for i in range(args.cols)]
        frame = pd.DataFrame(values, index=pd.DatetimeIndex(ts.view("datetime64[ns]")),
                             columns=names)

        c_out = work / "c.kelva"
        c_seconds = float(subprocess.run(
            [str(peer), "write", str(raw), str(args.cols), str(c_out), str(args.repeats)],
            check=True, capture_output=True, text=True).stdout)
        py_out = work / "py.kelva"

        def write_many() -> None:
            with kelva.Writer(py_out, names, epsilon=0.01) as w:
                w.write_many(ts, values)

        def write_dataframe() -> None:
            with kelva.Writer(py_out, names, epsilon=0.01) as w:
                w.write_dataframe(frame)

        many = best_of(write_many, args.repeats)
        df = best_of(write_dataframe, args.repeats)
        assert py_out.read_bytes() == c_out.read_bytes(), "the two writers disagree"

        print(f"bulk writes: {args.rows} rows x {args.cols} columns, epsilon 0.01, "
              f"best of {args.repeats}")
        print(f"  C writer (add_row per row)   {args.rows / c_seconds:12,.0f} rows/s")
        for label, seconds in (("Writer.write_many", many), ("Writer.write_dataframe", df)):
            print(f"  {label:<28} {args.rows / seconds:12,.0f} rows/s   "
                  f"{c_seconds / seconds:5.2f}x the C writer")

        calls = 200_000
        c_mean = float(subprocess.run([str(peer), "mean", str(c_out), "c0", str(calls)],
                                      check=True, capture_output=True, text=True).stdout)
        ffi, lib = _native.ffi, _native.lib
        with kelva.Reader(c_out) as r:
            result = ffi.new("kelva_result_t *")
            handle, column = r._handle(), ffi.new("char[]", b"c0")
            def bare_calls() -> None:
                for _ in range(calls):
                    lib.kelva_query_mean(handle, column, 0, 0, result)

            def layer_calls() -> None:
                for _ in range(calls):
                    r.mean("c0")

            bare = best_of(bare_calls, 3) / calls
            layer = best_of(layer_calls, 3) / calls
        print(f"whole-file mean, {calls} calls")
        print(f"  C kelva_query_mean           {c_mean * 1e6:8.3f} µs")
        print(f"  CFFI lib.kelva_query_mean    {bare * 1e6:8.3f} µs   "
              f"{bare / c_mean:5.2f}x the C call")
        print(f"  Reader.mean                  {layer * 1e6:8.3f} µs   "
              f"{layer / c_mean:5.2f}x the C call, {(layer - c_mean) * 1e6:.3f} µs over it")
        short_queries(c_out, ts, args.cols, calls // 4)


def short_queries(path: Path, ts: np.ndarray, cols: int, calls: int) -> None:
    """Other short queries: the bare CFFI call, its out-parameters made once, beside the
    Reader method that makes the same call."""
    ffi, lib = _native.ffi, _native.lib
    t, lo, hi = int(ts[ts.size // 3]), int(ts[ts.size // 10]), int(ts[ts.size // 5])
    with kelva.Reader(path) as r:
        handle = r._handle()
        column = ffi.new("char[]", b"c0")
        names = [ffi.new("char[]", f"c{i}".encode()) for i in range(cols)]
        name_array = ffi.new("char *[]", names)
        result = ffi.new("kelva_result_t *")
        count = ffi.new("uint64_t *")
        values = ffi.new("double[]", 4 * cols)
        bounds = ffi.new("double[]", cols)
        stamps = ffi.new("int64_t[]", 4)
        got = ffi.new("uint32_t[2]")
        cases: list[tuple[str, Callable[[], object], Callable[[], object]]] = [
            ("mean over 10% of the rows", lambda: lib.kelva_query_mean(handle, column, lo, hi,
                                                                      result),
             lambda: r.mean("c0", lo, hi)),
            ("count()", lambda: lib.kelva_query_count(handle, 0, 0, count), r.count),
            ("value_at(t), every column",
             lambda: lib.kelva_query_value_at(handle, name_array, cols, t, values, bounds,
                                              got),
             lambda: r.value_at(t)),
            ("scan(start=t, limit=4)",
             lambda: lib.kelva_query_scan(handle, name_array, cols, t, 0, values, stamps, 4,
                                          got, got + 1),
             lambda: r.scan(None, t, None, 4)),
        ]
        print(f"short queries, {calls} calls")
        for label, bare_call, layer_call in cases:
            def bare_calls(call: Callable[[], object] = bare_call) -> None:
                for _ in range(calls):
                    call()

            def layer_calls(call: Callable[[], object] = layer_call) -> None:
                for _ in range(calls):
                    call()

            bare = best_of(bare_calls, 3) / calls
            layer = best_of(layer_calls, 3) / calls
            print(f"  {label:<28} CFFI {bare * 1e6:7.3f} µs   Reader {layer * 1e6:7.3f} µs   "
                  f"{(layer - bare) * 1e6:.3f} µs over the bare call")


if __name__ == "__main__":
    main()
