"""Shared fixtures: small data files written through the library."""

from __future__ import annotations

from pathlib import Path
from typing import Callable

import numpy as np
import pytest

import kelva

SECOND = 1_000_000_000
# A day's start, far from the epoch (0 ns is "unbounded" in the library's windows).
T0 = 1_700_000_000 * SECOND


def day_series(rows: int, seed: int = 7) -> dict[str, np.ndarray]:
    """Columns of distinct character: smooth, ramp, noisy, few levels, decimals."""
    rng = np.random.default_rng(seed)
    i = np.arange(rows, dtype=np.float64)
    return {
        "temp": 20.0 + 5.0 * np.sin(i / 900.0),
        "ramp": 0.25 * i,
        "noise": rng.normal(0.0, 3.0, rows),
        "state": rng.integers(0, 4, rows).astype(np.float64),
        "price": np.round(100.0 + np.cumsum(rng.normal(0, 0.05, rows)), 2),
    }


@pytest.fixture
def timestamps() -> Callable[[int], np.ndarray]:
    def make(rows: int) -> np.ndarray:
        return T0 + np.arange(rows, dtype=np.int64) * SECOND
    return make


@pytest.fixture
def day_file(tmp_path: Path) -> tuple[Path, np.ndarray, dict[str, np.ndarray]]:
    """A 10,000-row, five-column file at 1 Hz written with epsilon 0.01."""
    rows = 10_000
    series = day_series(rows)
    ts = T0 + np.arange(rows, dtype=np.int64) * SECOND
    path = tmp_path / "day.kelva"
    with kelva.Writer(path, list(series), epsilon=0.01) as w:
        w.write_many(ts, np.column_stack(list(series.values())))
    return path, ts, series
