"""The tiered store through the Python layer."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import kelva
from kelva import Status
from conftest import SECOND, T0, day_series

def test_store_answers_over_every_pushed_row(tmp_path: Path) -> None:
    rows = 10_000
    series = day_series(rows)
    ts = T0 + np.arange(rows, dtype=np.int64) * SECOND
    cold = tmp_path / "cold.kelva"
    with kelva.Store(list(series), epsilon=0.01, warm_max_blocks=1, cold_path=cold) as s:
        values = np.column_stack(list(series.values()))
        s.push_many(ts[:9000], values[:9000])
        for i in range(9000, rows):
            s.push(int(ts[i]), values[i])
        assert s.count() == rows
        assert s.count(ts[10], ts[19]) == 10
        for name, truth in series.items():
            for query, exact in (("mean", np.mean), ("min", np.min), ("max", np.max)):
                result = getattr(s, query)(name)
                assert abs(result.value - exact(truth)) <= result.error_bound + 1e-9, name
        s.sync()
        with kelva.Reader(cold) as r:  # a complete data file after every sync
            assert r.columns == tuple(series) and r.count() == rows
    with kelva.Reader(cold) as r:
        assert r.count() == rows
        assert abs(r.mean("ramp").value - series["ramp"].mean()) <= r.mean("ramp").error_bound


def test_an_opened_store_appends_to_its_file(day_file: tuple) -> None:
    path, ts, series = day_file
    more = ts[-1] + (1 + np.arange(500, dtype=np.int64)) * SECOND
    with kelva.Store.open(path) as s:
        s.push_many(more, np.ones((500, len(series))))
        assert s.count() == ts.size + 500
    with kelva.Reader(path) as r:
        assert r.count() == ts.size + 500 and r.time_range == (ts[0], more[-1])


def test_store_from_a_dataframe_and_over_an_existing_file(day_file: tuple) -> None:
    path, ts, series = day_file
    with kelva.Store.open(path) as s:
        assert s.columns == tuple(series)
        with kelva.Reader(path) as r:
            assert s.mean("temp") == r.mean("temp")
            assert s.count() == r.count()
    frame = pd.DataFrame({"a": np.arange(50.0)},
                         index=pd.date_range("2024-01-01", periods=50, freq="s", tz="UTC"))
    with kelva.Store(["a"]) as s:
        s.push_dataframe(frame)
        assert s.count() == 50 and s.mean("a").value == pytest.approx(24.5)


def test_store_errors(tmp_path: Path) -> None:
    s = kelva.Store(["a", "b"])
    with pytest.raises(ValueError) as wrong:
        s.push(T0, [1.0, 2.0, 3.0])
    assert wrong.value.status == Status.PARAM  # type: ignore[attr-defined]
    s.push(T0, [1.0, 2.0])
    stamps = T0 + np.arange(5, dtype=np.int64)
    with pytest.raises(ValueError) as batch:
        s.push_many(stamps, np.ones((5, 3)))
    assert batch.value.status == Status.PARAM  # type: ignore[attr-defined]
    assert s.count() == 1
    with pytest.raises(KeyError, match="'a', 'b'"):
        s.mean("c")
    s.close()
    with pytest.raises(ValueError, match="closed Store"):
        s.count()
    with pytest.raises(FileNotFoundError):
        kelva.Store.open(tmp_path / "missing.kelva")
