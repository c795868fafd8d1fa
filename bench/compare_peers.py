"""Size and speed of Kelva files beside general and floating-point compressors.

Every series is stored with timestamps (1 s apart, in ns) and one value column, at error
bounds of 0, 1e-3 and 1e-2 of the series' range. Kelva's figures come from
``kelva_series_writer`` (built from bench/series_writer.cpp), which writes the series and
reads every row back; the peers' from their Python packages, each given the timestamps as
delta + zstd-3 so that both sides count them. Every lossy result's largest error is
checked against the bound, and the script fails when one exceeds it. The column "framing"
is the part of Kelva's file outside the value column's entries (header, block framing,
timestamps, index and footer): some 200 bytes for a file of one block, which on a short
series weighs more than the values do.

    python bench/compare_peers.py --writer build/kelva_series_writer [--rows 65536]
                                  [--ecg ecg.dat]

Needs numpy, zstandard, pcodec, blosc2 and zfpy; the real series come from data files
shipped inside scipy (an electrocardiogram: scipy/misc/ecg.dat, shipped up to scipy 1.9;
--ecg takes that file from elsewhere, e.g. unpacked from such a wheel) and statsmodels
(CO2, sunspots); a series whose data is missing is skipped, and said so. Beside the peers,
without a bound: the size of an XOR scheme with leading- and trailing-zero packing (its
decoding speed is in bench/xor_compare_bench.cpp).
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[np.float64]

FRACTIONS: Tuple[float, ...] = (0.0, 1e-3, 1e-2)


@dataclasses.dataclass(frozen=True)
class Series:
    """One column of values with its name."""

    name: str
    values: Array


@dataclasses.dataclass
class Outcome:
    """Bytes a compressor took for a series at a bound, and what came back."""

    bytes_total: int
    max_error: float
    encode_s: float
    decode_s: float
    value_bytes: Optional[int] = None  # Kelva only: the value column's entries


def generated_series(rows: int, seed: int = 7) -> List[Series]:
    """The six generated shapes: smooth, noisy, random walk, stepped, prices, integers."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=np.float64)
    smooth = 20.0 + 5.0 * np.sin(t * 0.002) + 1.5 * np.cos(t * 0.0071)
    noisy = smooth + rng.normal(0.0, 0.5, rows)
    walk = 100.0 + np.cumsum(rng.normal(0.0, 0.1, rows))
    stepped = np.floor(t / 700.0) % 9 * 2.5
    prices = np.round(100.0 + np.cumsum(rng.normal(0.0, 0.05, rows)), 2)
    integers = np.round(500.0 + 200.0 * np.sin(t * 0.001) + rng.normal(0.0, 20.0, rows))
    return [
        Series("smooth", smooth),
        Series("noisy", noisy),
        Series("random walk", walk),
        Series("stepped", stepped),
        Series("prices 2dp", prices),
        Series("integers", integers),
    ]


def ecg_file(given: Optional[str]) -> Optional[pathlib.Path]:
    """The electrocardiogram's data file: the one given, else the one scipy.misc ships."""
    if given:
        return pathlib.Path(given)
    try:
        import scipy.misc  # type: ignore[import-untyped]
    except ImportError:
        return None
    return pathlib.Path(scipy.misc.__file__).parent / "ecg.dat"


def real_series(ecg: Optional[str] = None) -> Tuple[List[Series], List[str]]:
    """Measured series shipped inside PyPI packages, and the names of those skipped because
    their package or data file is missing."""
    out: List[Series] = []
    skipped: List[str] = []
    try:
        path = ecg_file(ecg)
        if path is None:
            raise OSError("no scipy")
        with np.load(path) as data:
            values = (data["ecg"].astype(np.int64) - 1024) / 200.0
        out.append(Series("ECG (scipy)", values.astype(np.float64)))
    except (OSError, KeyError, ValueError):
        skipped.append("ECG (scipy): needs scipy 1.9 or older, or --ecg")
    try:
        import statsmodels.api as sm  # type: ignore[import-untyped]

        co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate().bfill().to_numpy()
        out.append(Series("CO2 weekly (statsmodels)", co2.astype(np.float64)))
        spots = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()
        out.append(Series("sunspots (statsmodels)", spots.astype(np.float64)))
    except ImportError:
        skipped.append("CO2 weekly and sunspots (statsmodels): needs statsmodels")
    return out, skipped


def timestamps(rows: int) -> npt.NDArray[np.int64]:
    """Regular timestamps, one second apart, in nanoseconds."""
    return 1_700_000_000_000_000_000 + np.arange(rows, dtype=np.int64) * 1_000_000_000


def zstd(data: bytes, level: int) -> bytes:
    import zstandard

    return zstandard.ZstdCompressor(level=level).compress(data)


def unzstd(data: bytes) -> bytes:
    import zstandard

    return zstandard.ZstdDecompressor().decompress(data)


def timestamp_bytes(ts: npt.NDArray[np.int64]) -> int:
    """What the peers pay for the timestamps: first value, deltas, zstd-3."""
    deltas = np.diff(ts, prepend=np.int64(0))
    return len(zstd(deltas.tobytes(), 3))


def timed(fn: Callable[[], object]) -> Tuple[object, float]:
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def run_zstd(values: Array, eps: float, level: int) -> Optional[Outcome]:
    if eps > 0:
        return None
    raw = values.tobytes()
    packed, enc = timed(lambda: zstd(raw, level))
    back, dec = timed(lambda: np.frombuffer(unzstd(packed), dtype=np.float64))  # type: ignore[arg-type]
    err = float(np.max(np.abs(back - values)))  # type: ignore[operator]
    return Outcome(len(packed), err, enc, dec)  # type: ignore[arg-type]


def run_pcodec(values: Array, eps: float) -> Optional[Outcome]:
    if eps > 0:
        return None
    from pcodec import ChunkConfig, standalone

    packed, enc = timed(lambda: standalone.simple_compress(values, ChunkConfig()))
    back, dec = timed(lambda: standalone.simple_decompress(packed))  # type: ignore[arg-type]
    err = float(np.max(np.abs(np.asarray(back) - values)))
    return Outcome(len(packed), err, enc, dec)  # type: ignore[arg-type]


def run_blosc2(values: Array, eps: float) -> Optional[Outcome]:
    if eps > 0:
        return None
    import blosc2

    def pack() -> bytes:
        return bytes(
            blosc2.compress2(
                values,
                codec=blosc2.Codec.ZSTD,
                clevel=5,
                filters=[blosc2.Filter.BYTEDELTA],
                filters_meta=[0],
                typesize=8,
            )
        )

    packed, enc = timed(pack)
    back, dec = timed(lambda: np.frombuffer(blosc2.decompress2(packed), dtype=np.float64))  # type: ignore[arg-type]
    err = float(np.max(np.abs(back - values)))  # type: ignore[operator]
    return Outcome(len(packed), err, enc, dec)  # type: ignore[arg-type]


def run_zfp(values: Array, eps: float) -> Optional[Outcome]:
    if eps <= 0:
        return None
    import zfpy

    packed, enc = timed(lambda: zfpy.compress_numpy(values, tolerance=eps))
    back, dec = timed(lambda: zfpy.decompress_numpy(packed))  # type: ignore[arg-type]
    err = float(np.max(np.abs(np.asarray(back) - values)))
    return Outcome(len(packed), err, enc, dec)  # type: ignore[arg-type]


def run_grid_zstd(values: Array, eps: float) -> Optional[Outcome]:
    """Round to a grid of step 2 eps, delta, zstd-3: the baseline a user would write."""
    if eps <= 0:
        return None
    step = 2.0 * eps

    def pack() -> bytes:
        q = np.round(values / step).astype(np.int64)
        return zstd(np.diff(q, prepend=np.int64(0)).tobytes(), 3)

    packed, enc = timed(pack)

    def unpack() -> Array:
        q = np.cumsum(np.frombuffer(unzstd(packed), dtype=np.int64))  # type: ignore[arg-type]
        return q.astype(np.float64) * step

    back, dec = timed(unpack)
    err = float(np.max(np.abs(back - values)))  # type: ignore[operator]
    return Outcome(len(packed), err, enc, dec)  # type: ignore[arg-type]


def xor_bits(values: Array) -> int:
    """Bits of the XOR scheme with leading- and trailing-zero packing (as in
    bench/xor_compare_bench.cpp): the first value whole; then per value one bit for an XOR
    with the previous value of zero, else two bits and the meaningful bits inside the
    previous window, or two bits, a new window (5 + 6 bits) and its bits."""
    words = values.view(np.uint64)
    xors = (words[1:] ^ words[:-1]).tolist()
    bits = 64
    lead, trail = 65, 0
    for x in xors:
        if x == 0:
            bits += 1
            continue
        lz = min(64 - x.bit_length(), 31)
        tz = (x & -x).bit_length() - 1
        if lead <= 64 and lz >= lead and tz >= trail:
            bits += 2 + 64 - lead - trail
            continue
        bits += 2 + 5 + 6 + 64 - lz - tz
        lead, trail = lz, tz
    return bits


def run_xor(values: Array, eps: float) -> Optional[Outcome]:
    """The XOR scheme's size (lossless by construction), for the lossless comparison."""
    if eps > 0:
        return None
    bits, enc = timed(lambda: xor_bits(values))
    return Outcome((int(bits) + 7) // 8, 0.0, enc, 0.0)  # type: ignore[call-overload]


def run_kelva(writer: str, values: Array, ts: npt.NDArray[np.int64], eps: float) -> Outcome:
    with tempfile.TemporaryDirectory() as tmp:
        series = os.path.join(tmp, "series.bin")
        with open(series, "wb") as f:
            f.write(np.uint64(len(values)).tobytes())
            f.write(ts.astype("<i8").tobytes())
            f.write(values.astype("<f8").tobytes())
        out = os.path.join(tmp, "series.kelva")
        line = subprocess.run(
            [writer, series, out, repr(eps)], check=True, capture_output=True, text=True
        ).stdout.split()
    size, err, enc, dec = int(line[0]), float(line[1]), float(line[2]), float(line[3])
    return Outcome(size, err, enc, dec, int(line[4]))


PEERS: Dict[str, Callable[[Array, float], Optional[Outcome]]] = {
    "zstd-3": lambda v, e: run_zstd(v, e, 3),
    "zstd-19": lambda v, e: run_zstd(v, e, 19),
    "pcodec": run_pcodec,
    "blosc2": run_blosc2,
    "zfp": run_zfp,
    "grid+zstd": run_grid_zstd,
    "xor": run_xor,
}


def check_targets(eps: float, rows: int, kelva: float, peers: Dict[str, float]) -> List[str]:
    """Which of the targets this series misses, as short texts (sizes in bytes a row)."""
    misses: List[str] = []
    allowance = 0.05
    if eps > 0:
        base = peers.get("grid+zstd")
        if base is not None and kelva > 1.2 * base and kelva - base > allowance:
            misses.append(f"{kelva / base:.2f}x grid+zstd")
        zfp = peers.get("zfp")
        if zfp is not None and kelva >= zfp:
            misses.append(f"{kelva / zfp:.2f}x zfp")
    else:
        z3 = peers.get("zstd-3")
        if z3 is not None and kelva > z3 and kelva - z3 > allowance:
            misses.append(f"{kelva / z3:.2f}x zstd-3")
        pco = peers.get("pcodec")
        if pco is not None and kelva > 1.3 * pco and kelva - pco > allowance:
            misses.append(f"{kelva / pco:.2f}x pcodec")
    return misses


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--writer", default="build/kelva_series_writer")
    parser.add_argument("--rows", type=int, default=16 * 4096)
    parser.add_argument("--ecg", help="the electrocardiogram's ecg.dat, if scipy lacks it")
    args = parser.parse_args(argv)

    measured, skipped = real_series(args.ecg)
    series = generated_series(args.rows) + measured
    names = ["kelva", "framing"] + list(PEERS)
    print(f"bytes per row, timestamps included ({args.rows} rows for the generated series)")
    for why in skipped:
        print(f"  skipped {why}")
    print(f"{'series':26s} {'bound':>8s} " + " ".join(f"{n:>10s}" for n in names) + "  misses")
    failures = 0
    missed: List[str] = []
    speeds: List[Tuple[str, float, float]] = []
    for s in series:
        values = np.ascontiguousarray(s.values, dtype=np.float64)
        rows = len(values)
        ts = timestamps(rows)
        ts_bytes = timestamp_bytes(ts)
        span = float(np.max(values) - np.min(values))
        for fraction in FRACTIONS:
            eps = fraction * span
            kelva = run_kelva(args.writer, values, ts, eps)
            per_row: Dict[str, float] = {}
            framing = kelva.bytes_total - (kelva.value_bytes or 0)
            cells = [f"{kelva.bytes_total / rows:10.3f}", f"{framing / rows:10.3f}"]
            if kelva.max_error > eps * (1 + 1e-12) and not (eps == 0 and kelva.max_error < 1e-6):
                print(f"  kelva error {kelva.max_error} above bound {eps} on {s.name}")
                failures += 1
            if fraction == 0.0:
                speeds.append((s.name, rows / kelva.encode_s, rows / kelva.decode_s))
            for name, run in PEERS.items():
                got = run(values, eps)
                if got is None:
                    cells.append(f"{'-':>10s}")
                    continue
                if got.max_error > eps * (1 + 1e-9):
                    print(f"  {name} error {got.max_error} above bound {eps} on {s.name}")
                    failures += 1
                per_row[name] = (got.bytes_total + ts_bytes) / rows
                cells.append(f"{per_row[name]:10.3f}")
            misses = check_targets(eps, rows, kelva.bytes_total / rows, per_row)
            label = "0" if fraction == 0 else f"{fraction:g}r"
            print(f"{s.name:26s} {label:>8s} " + " ".join(cells) + "  " + ", ".join(misses))
            missed += [f"{s.name} at {label}: {m}" for m in misses]
    print()
    print("kelva write and read-back rates (rows/s) at bound 0, one column:")
    for name, write_rate, read_rate in speeds:
        print(f"  {name:26s} write {write_rate / 1e6:7.2f} M  read {read_rate / 1e6:7.2f} M")
    print()
    print("targets missed: " + ("; ".join(missed) if missed else "none"))
    if failures:
        print(f"{failures} results exceeded their bound")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
