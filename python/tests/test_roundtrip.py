"""numpy and pandas in and out, within the bounds the library reports."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import kelva
from conftest import SECOND, T0, day_series

EPS = 0.01


def test_scan_returns_every_row_within_its_bound(day_file: tuple) -> None:
    path, ts, series = day_file
    with kelva.Reader(path) as r:
        assert r.columns == tuple(series)
        stamps, values = r.scan()
        np.testing.assert_array_equal(stamps, ts)
        assert values.shape == (ts.size, len(series))
        for j, (name, truth) in enumerate(series.items()):
            assert np.max(np.abs(values[:, j] - truth)) <= EPS * (1 + 1e-9), name


@pytest.mark.parametrize("query", ["mean", "sum", "min", "max", "variance"])
@pytest.mark.parametrize("window", [(None, None), (T0 + 1234 * SECOND, T0 + 8765 * SECOND),
                                    (T0 + 4096 * SECOND, None), (None, T0 + 17 * SECOND)])
def test_aggregates_hold_their_error_bound(day_file: tuple, query: str,
                                           window: tuple) -> None:
    path, ts, series = day_file
    lo = ts[0] if window[0] is None else window[0]
    hi = ts[-1] if window[1] is None else window[1]
    inside = (ts >= lo) & (ts <= hi)
    exact = {"mean": np.mean, "sum": np.sum, "min": np.min, "max": np.max,
             "variance": np.var}[query]
    with kelva.Reader(path) as r:
        for name, truth in series.items():
            result = getattr(r, query)(name, *window)
            if query not in ("min", "max"):  # these report every row of the file
                assert result.rows == inside.sum()
            want = exact(truth[inside])
            slack = 1e-9 * max(1.0, abs(want))
            assert abs(result.value - want) <= result.error_bound + slack, (name, result)


def test_columns_stored_exactly_under_a_bound_answer_with_rounding_bounds(
        tmp_path: Path) -> None:
    # Counts and two-decimal prices written with epsilon 0.05 are kept exactly: every
    # answer on them, the variance's too, is exact up to rounding, not within epsilon.
    rows = 12_000
    rng = np.random.default_rng(4)
    ts = T0 + np.arange(rows, dtype=np.int64) * 5 * SECOND
    counts = rng.poisson(30, rows).astype(np.float64)
    path = tmp_path / "counts.kelva"
    with kelva.Writer(path, ["requests"], epsilon=0.05) as w:
        w.write_many(ts, counts)
    with kelva.Reader(path) as r:
        np.testing.assert_array_equal(r.scan()[1][:, 0], counts)
        assert r.value_at(ts[7]).bound("requests") == 0.0
        for lo, hi in [(None, None), (ts[100], ts[9000]), (ts[4096], ts[4200])]:
            inside = counts[(ts >= (lo or ts[0])) & (ts <= (hi or ts[-1]))]
            for query, exact in (("mean", np.mean), ("variance", np.var), ("max", np.max)):
                result = getattr(r, query)("requests", lo, hi)
                want = exact(inside)
                assert abs(result.value - want) <= result.error_bound + 1e-12 * want
                assert result.error_bound <= 1e-9 * want, (query, lo, hi, result)


def test_lossless_columns_read_back_bit_for_bit(tmp_path: Path) -> None:
    # Idle stretches of signed zeros (run-length blocks), subnormals and infinities among a
    # few values, and full-precision noise of one sign: a file without a bound gives back
    # every value's bits. (Noise that crosses zero may be stored within 0.5e-6 instead, the
    # bound the segment codec derives when a column has none.)
    rows = 3 * 4096
    rng = np.random.default_rng(8)
    ts = T0 + np.arange(rows, dtype=np.int64) * SECOND
    zeros = np.where(rng.random(rows) < 0.3, -0.0, 0.0)
    zeros[5000:5100] = 1.0
    special = rng.choice(np.array([5e-324, -2.5e-310, np.inf, -np.inf, 1.0, -0.0]), rows)
    noise = rng.normal(100.0, 3.0, rows)
    columns = {"zeros": zeros, "special": special, "noise": noise}
    path = tmp_path / "exact.kelva"
    with kelva.Writer(path, list(columns)) as w:
        w.write_many(ts, np.column_stack(list(columns.values())))
    with kelva.Reader(path) as r:
        stamps, values = r.scan()
    np.testing.assert_array_equal(stamps, ts)
    for j, (name, written) in enumerate(columns.items()):
        np.testing.assert_array_equal(values[:, j].view(np.uint64), written.view(np.uint64),
                                      err_msg=name)


@pytest.mark.parametrize("op,keep", [(">", np.greater), (">=", np.greater_equal),
                                     ("<", np.less), ("<=", np.less_equal),
                                     ("==", np.equal)])
def test_mean_where_on_a_lossless_column(day_file: tuple, op: str, keep: np.ufunc) -> None:
    path, ts, series = day_file
    state = series["state"]  # few levels: stored without loss
    with kelva.Reader(path) as r:
        result = r.mean_where("state", op, 2.0)
    chosen = state[keep(state, 2.0)]
    assert result.rows == chosen.size
    assert result.value == pytest.approx(chosen.mean(), abs=result.error_bound + 1e-9)


def test_mean_where_past_an_infinite_threshold_is_the_mean_of_the_numbers(
        tmp_path: Path) -> None:
    # Every number passes ">= -inf": the answer is numpy's nanmean, within the values' bound.
    rows = 9_000
    ts = T0 + np.arange(rows, dtype=np.int64) * SECOND
    temp = day_series(rows)["temp"] + np.random.default_rng(3).normal(0.0, 0.05, rows)
    temp[100:110] = np.nan
    path = tmp_path / "gaps.kelva"
    with kelva.Writer(path, ["temp"], epsilon=EPS) as w:
        w.write_many(ts, temp)
    with kelva.Reader(path) as r:
        for op, threshold in ((">=", -np.inf), ("<=", np.inf), (">", -np.inf), ("<", np.inf)):
            for lo, hi in ((None, None), (ts[50], ts[5000])):
                inside = temp[(ts >= (lo or ts[0])) & (ts <= (hi or ts[-1]))]
                result = r.mean_where("temp", op, threshold, lo, hi)
                assert result.rows == np.count_nonzero(~np.isnan(inside))
                assert result.error_bound <= EPS * 1.01, (op, lo, result)
                assert abs(result.value - np.nanmean(inside)) <= result.error_bound


def test_count_value_at_and_downsample(day_file: tuple) -> None:
    path, ts, series = day_file
    with kelva.Reader(path) as r:
        assert r.count() == len(r) == ts.size
        assert r.count(ts[100], ts[199]) == 100
        row = r.value_at(ts[4321])
        assert list(row) == list(series)
        for name, truth in series.items():
            assert abs(row[name] - truth[4321]) <= EPS * (1 + 1e-9)
        assert list(r.value_at(ts[7], ["price", "temp"])) == ["price", "temp"]
        stamps, values = r.downsample("ramp", 11)
        assert stamps[0] == ts[0] and stamps[-1] == ts[-1]
        rows = (stamps - ts[0]) // SECOND
        np.testing.assert_allclose(values, series["ramp"][rows], atol=0.25 + EPS)


def test_value_at_gives_each_value_with_its_bound(day_file: tuple, tmp_path: Path) -> None:
    path, ts, series = day_file
    exact = tmp_path / "exact.kelva"  # no bound given: lossless and restored columns
    with kelva.Writer(exact, list(series)) as w:
        w.write_many(ts, np.column_stack(list(series.values())))
    names = list(series)
    for file in (path, exact):
        with kelva.Reader(file) as r:
            for row_index in (0, 4095, 4096, 7777, ts.size - 1):
                for columns in (None, ["price", "temp", "price"]):
                    row = r.value_at(ts[row_index], columns)
                    want = names if columns is None else columns
                    assert isinstance(row, kelva.RowValues) and isinstance(row, dict)
                    assert row.columns == tuple(want) and list(row) == list(dict.fromkeys(want))
                    assert row.array.dtype == np.float64 and row.bounds.shape == (len(want),)
                    np.testing.assert_array_equal(np.asarray(row), row.array)
                    assert list(row.values()) == [row[name] for name in dict.fromkeys(want)]
                    for i, name in enumerate(want):
                        truth = series[name][row_index]
                        assert row.array[i] == row[name]
                        assert row.bounds[i] == row.bound(name) >= 0
                        assert abs(row.array[i] - truth) <= row.bounds[i] * (1 + 1e-9) + 1e-12
                        if file == path:
                            assert row.bounds[i] <= EPS * (1 + 1e-9)
    with kelva.Reader(exact) as r:
        # Values stored exactly say so; fitted rows are restored within half a millionth.
        row = r.value_at(ts[10])
        assert np.all(row.bounds <= 1e-6)
        assert "RowValues({'" in repr(row)
        with pytest.raises(KeyError):
            row.bound("nope")
    with kelva.Dataset([path]) as d:
        row = d.value_at(ts[123], ["temp"])
        assert isinstance(row, kelva.RowValues) and row.bound("temp") <= EPS * (1 + 1e-9)


def test_scan_with_columns_window_and_limit(day_file: tuple) -> None:
    path, ts, series = day_file
    with kelva.Reader(path) as r:
        stamps, values = r.scan(["price", "ramp"], start=ts[5000], limit=7)
        np.testing.assert_array_equal(stamps, ts[5000:5007])
        np.testing.assert_allclose(values[:, 1], series["ramp"][5000:5007], atol=EPS)
        stamps, values = r.scan("temp", start=ts[-1] + 1)
        assert stamps.shape == (0,) and values.shape == (0, 1)


def test_bulk_writes_take_datetime64_and_any_layout(tmp_path: Path) -> None:
    rows = 6000
    truth = np.column_stack([np.arange(rows) * 0.5, np.arange(rows) % 5.0])
    stamps = (T0 + np.arange(rows, dtype=np.int64) * SECOND).astype("datetime64[ns]")
    path = tmp_path / "dt.kelva"
    with kelva.Writer(path, ["a", "b"], skip=["a", "b"]) as w:
        # Microsecond datetime64 and a Fortran-ordered float32 array are converted.
        w.write_many(stamps[:3000].astype("datetime64[us]"),
                     np.asfortranarray(truth[:3000].astype(np.float32)))
        w.write_many(stamps[3000:], truth[3000:])
    with kelva.Reader(path) as r:
        got_ts, got = r.scan()
    np.testing.assert_array_equal(got_ts, stamps.view(np.int64))
    np.testing.assert_array_equal(got, truth)  # raw columns are lossless


@pytest.mark.parametrize("tz", [None, "UTC", "Europe/Berlin", "America/New_York"])
def test_pandas_round_trip(tmp_path: Path, tz: str | None) -> None:
    rows = 5000
    series = day_series(rows, seed=3)
    index = pd.date_range("2024-03-30 22:00", periods=rows, freq="s", tz=tz, name="time")
    df = pd.DataFrame(series, index=index)
    path = tmp_path / "frame.kelva"
    with kelva.Writer(path, list(series), epsilon=EPS) as w:
        w.write_dataframe(df)
    with kelva.Reader(path) as r:
        back = r.to_pandas(tz=tz)
        assert r.time_range == (index[0].value, index[-1].value)
    pd.testing.assert_index_equal(back.index, df.index.as_unit("ns"), check_freq=False)
    assert list(back.columns) == list(df.columns)
    assert np.max(np.abs(back.to_numpy() - df.to_numpy())) <= EPS * (1 + 1e-9)


def test_pandas_gives_integer_columns_their_declared_type(tmp_path: Path) -> None:
    # A column declared int64 or int32 comes back in that dtype when every value read is a
    # whole number (a NaN, or a fraction under a bound, keeps it float64).
    rows = 3000
    ts = T0 + np.arange(rows, dtype=np.int64) * SECOND
    volume = np.random.default_rng(2).integers(1, 500, rows) * 100.0
    gaps = volume.copy()
    gaps[7] = np.nan
    price = np.round(100 + np.cumsum(np.random.default_rng(3).normal(0, 0.01, rows)), 2)
    path = tmp_path / "ticks.kelva"
    with kelva.Writer(path, ["price", "volume", "trades", "gaps"],
                      types=["float64", "int64", "int32", "int64"]) as w:
        w.write_many(ts, np.column_stack([price, volume, volume / 100, gaps]))
    with kelva.Reader(path) as r, kelva.Dataset([path]) as ds:
        assert r.types == ("float64", "int64", "int32", "int64")
        for df in (r.to_pandas(), ds.to_pandas(), r.to_pandas(["volume"], limit=5)):
            want = {"price": np.float64, "volume": np.int64, "trades": np.int32,
                    "gaps": np.float64}
            assert {c: df[c].dtype for c in df.columns} == {c: np.dtype(want[c])
                                                            for c in df.columns}
            np.testing.assert_array_equal(df["volume"].to_numpy(), volume[:len(df)])
        assert r.to_pandas(["gaps"])["gaps"].isna().sum() == 1


def test_dataframe_columns_are_matched_by_name(tmp_path: Path) -> None:
    index = pd.date_range("2024-01-01", periods=10, freq="min")
    df = pd.DataFrame({"b": np.arange(10.0), "a": -np.arange(10.0)}, index=index)
    path = tmp_path / "order.kelva"
    with kelva.Writer(path, ["a", "b"], skip=["a", "b"]) as w:
        w.write_dataframe(df)
        with pytest.raises(KeyError, match="lacks the columns"):
            w.write_dataframe(df[["a"]])
        with pytest.raises(TypeError, match="DatetimeIndex"):
            w.write_dataframe(df.reset_index(drop=True))
    with kelva.Reader(path) as r:
        np.testing.assert_array_equal(r.to_pandas()["a"].to_numpy(), -np.arange(10.0))


def test_info_describes_the_file(day_file: tuple) -> None:
    path, ts, series = day_file
    info = kelva.info(path)
    assert info.column_names == tuple(series)
    assert (info.rows, info.blocks) == (ts.size, 3)
    assert (info.start, info.end) == (ts[0], ts[-1])
    assert info.epsilon == EPS
    assert info.file_bytes == path.stat().st_size < info.raw_bytes
    for column in info.columns:
        assert column.codec in {"pla_linear", "pla_cheb3", "raw_stats", "rle", "decimal",
                                "quant8", "quant16", "grid"}
    text = str(info)
    assert all(name in text for name in series) and "bytes/value" in text


def test_plot_draws_the_series_with_its_band(day_file: tuple, tmp_path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    path, ts, series = day_file
    with kelva.Reader(path) as r:
        ax = r.plot("temp", points=200)
        line = ax.get_lines()[0]
        assert len(line.get_xdata()) == 200
        assert len(ax.collections) == (1 if r.max("temp").error_bound > 0 else 0)
        ax.figure.savefig(tmp_path / "temp.png")
    assert (tmp_path / "temp.png").stat().st_size > 0


def test_plot_leaves_a_gap_between_readings_empty(tmp_path: Path) -> None:
    # A day without readings inside one block: the downsampled points there take rows from
    # around the gap, which the plot must not draw at times no row has.
    import matplotlib

    matplotlib.use("Agg")
    day = 86_400 * SECOND
    ts = np.concatenate([T0 + np.arange(1000, dtype=np.int64) * SECOND,
                         T0 + day + np.arange(1000, dtype=np.int64) * SECOND])
    path = tmp_path / "gap.kelva"
    with kelva.Writer(path, ["temp"], epsilon=EPS) as w:
        w.write_many(ts, 20 + np.sin(np.arange(2000) / 50))
    with kelva.Reader(path) as r:
        line = r.plot("temp", points=200).get_lines()[0]
    x = np.asarray(line.get_xdata()).astype("datetime64[ns]").astype(np.int64)
    y = np.asarray(line.get_ydata(), dtype=np.float64)
    assert x.size == 200
    inside = (x > ts[999] + 60 * SECOND) & (x < ts[1000] - 60 * SECOND)
    assert inside.sum() > 150 and np.isnan(y[inside]).all()
    assert np.isfinite(y[~inside]).sum() >= 2


@pytest.mark.parametrize("buckets,window", [(24, (None, None)), (7, (T0 + 999 * SECOND,
                                                                       T0 + 5555 * SECOND))])
def test_buckets_hold_their_bounds(day_file: tuple, buckets: int, window: tuple) -> None:
    path, ts, series = day_file
    with kelva.Reader(path) as r:
        for name, truth in series.items():
            out = r.buckets(name, buckets, *window)
            assert out.shape == (buckets,)
            assert out["count"].sum() == r.count(*window)
            for b in out:
                inside = (ts >= b["t_start"]) & (ts <= b["t_end"])
                assert b["count"] == inside.sum()
                if b["count"] == 0:
                    continue
                vals = truth[inside]
                for field, exact in (("mean", vals.mean()), ("min", vals.min()),
                                     ("max", vals.max())):
                    slack = 1e-9 * max(1.0, abs(exact))
                    assert abs(b[field] - exact) <= b[field + "_bound"] + slack, (name, field)


def test_downsample_m4_keeps_the_extremes(day_file: tuple) -> None:
    path, ts, series = day_file
    with kelva.Reader(path) as r:
        stamps, values = r.downsample_m4("noise", 50)
    assert 50 < stamps.size <= 200 and np.all(np.diff(stamps) > 0)
    assert abs(values.max() - series["noise"].max()) <= EPS * (1 + 1e-9)
    assert abs(values.min() - series["noise"].min()) <= EPS * (1 + 1e-9)


def test_models_only_files_are_smaller_and_within_the_bound(tmp_path: Path) -> None:
    rows = 20_000
    truth = 20.0 + 5.0 * np.sin(np.arange(rows) / 900.0)
    stamps = T0 + np.arange(rows, dtype=np.int64) * SECOND
    sizes = {}
    for models_only in (False, True):
        path = tmp_path / f"m{models_only}.kelva"
        with kelva.Writer(path, ["temp"], epsilon=EPS, models_only=models_only) as w:
            w.write_many(stamps, truth)
        sizes[models_only] = path.stat().st_size
        with kelva.Reader(path) as r:
            assert np.max(np.abs(r.scan()[1][:, 0] - truth)) <= EPS * (1 + 1e-9)
    assert sizes[True] < sizes[False]


def test_fast_reads_files_keep_format_version_4_and_read_the_same(tmp_path: Path) -> None:
    rows = 20_000
    rng = np.random.default_rng(5)
    stamps = T0 + np.arange(rows, dtype=np.int64) * SECOND
    truth = np.column_stack([20.0 + 5.0 * np.sin(np.arange(rows) / 900.0),
                             np.round(100.0 + np.cumsum(rng.normal(0, 0.04, rows)), 2)])
    read, sizes = {}, {}
    for fast_reads in (False, True):
        path = tmp_path / f"f{fast_reads}.kelva"
        with kelva.Writer(path, ["temp", "price"], fast_reads=fast_reads) as w:
            w.write_many(stamps, truth)
        # The header's version: entropy-coded grid frames need 5, bit-packed ones 4.
        version = int.from_bytes(path.read_bytes()[6:8], "little")
        assert version == (4 if fast_reads else 5)
        with kelva.Reader(path) as r:
            read[fast_reads] = (r.scan()[1], r.value_at(stamps[12_345]))
        sizes[fast_reads] = path.stat().st_size
    assert sizes[True] > sizes[False]
    assert np.array_equal(read[True][0], truth)
    assert np.array_equal(read[True][0], read[False][0])
    assert read[True][1] == read[False][1]
