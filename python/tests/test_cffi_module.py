"""The published module kelva._kelva_cffi: its declarations and calling conventions."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from kelva._kelva_cffi import ffi, lib


# Every published function with its number of parameters.
ARITY = {
    "kelva_status_str": 1,
    "kelva_writer_open": 5,
    "kelva_writer_add_row": 4,
    "kelva_writer_close": 1,
    "kelva_reader_open": 1,
    "kelva_reader_close": 1,
    "kelva_verify": 3,
    "kelva_inspect": 2,
    "kelva_query_mean": 5,
    "kelva_query_sum": 5,
    "kelva_query_min": 5,
    "kelva_query_max": 5,
    "kelva_query_variance": 5,
    "kelva_query_count": 4,
    "kelva_query_mean_where": 7,
    "kelva_query_downsample": 7,
    "kelva_query_value_at": 7,
    "kelva_query_scan": 10,
    "kelva_store_create": 4,
    "kelva_store_open": 2,
    "kelva_store_push": 4,
    "kelva_store_sync": 1,
    "kelva_store_close": 1,
    "kelva_store_query_mean": 5,
    "kelva_store_query_min": 5,
    "kelva_store_query_max": 5,
    "kelva_store_query_count": 4,
}

ENUMERATORS = {
    "KELVA_OK": (0, "OK"),
    "KELVA_ERR_IO": (-1, "I/O error"),
    "KELVA_ERR_FORMAT": (-2, "format error"),
    "KELVA_ERR_MEMORY": (-3, "out of memory"),
    "KELVA_ERR_PARAM": (-4, "invalid parameter"),
    "KELVA_ERR_CODEC": (-5, "codec error"),
    "KELVA_ERR_QUERY": (-6, "query error"),
    "KELVA_ERR_NOTFOUND": (-7, "not found"),
    "KELVA_ERR_NOTIMPL": (-8, "not implemented"),
    "KELVA_ERR_CORRUPT": (-9, "data corruption (CRC mismatch)"),
    "KELVA_ERR_VERSION": (-10, "unsupported format version"),
}
OTHER_CONSTANTS = {
    "KELVA_COL_FLOAT64": 0, "KELVA_COL_FLOAT32": 1, "KELVA_COL_INT64": 2,
    "KELVA_COL_INT32": 3, "KELVA_CMP_GT": 0, "KELVA_CMP_GTE": 1, "KELVA_CMP_LT": 2,
    "KELVA_CMP_LTE": 3, "KELVA_CMP_EQ": 4,
}


def test_publishes_exactly_the_curated_declarations() -> None:
    assert set(dir(lib)) == set(ARITY) | set(ENUMERATORS) | set(OTHER_CONSTANTS)
    for name in ("kelva_opts_t", "kelva_result_t", "kelva_file_info_t",
                 "kelva_store_opts_t"):
        assert ffi.typeof(name).kind == "struct"
    for handle in ("kelva_writer_t", "kelva_reader_t", "kelva_store_t"):
        with pytest.raises(ffi.error):
            ffi.sizeof(handle)  # opaque: Python only ever holds pointers


@pytest.mark.parametrize("name,value", sorted(OTHER_CONSTANTS.items()))
def test_enumerators_of_types_and_operators(name: str, value: int) -> None:
    assert getattr(lib, name) == value


@pytest.mark.parametrize("name,expected", sorted(ENUMERATORS.items()))
def test_status_values_and_messages(name: str, expected: tuple[int, str]) -> None:
    value, message = expected
    assert getattr(lib, name) == value
    assert ffi.string(lib.kelva_status_str(value)) == message.encode()


@pytest.mark.parametrize("status", [1, -12, 2147483647, -2147483648])
def test_status_outside_the_table_is_unknown(status: int) -> None:
    assert ffi.string(lib.kelva_status_str(status)) == b"unknown error"


@pytest.mark.parametrize("name,arity", sorted(ARITY.items()))
def test_wrong_argument_count_is_refused_before_the_library(name: str, arity: int) -> None:
    fn = getattr(lib, name)
    # Null handles and pointers would reach the library as PARAM if the count were
    # accepted; the interpreter refuses the call first.
    for count in (arity - 1, arity + 1):
        with pytest.raises(TypeError, match=rf"expected {arity} arguments|exactly one argument"):
            fn(*([ffi.NULL] * count))


def test_query_mean_with_four_arguments(tmp_path: Path) -> None:
    path = _write_with_lists(tmp_path / "a.kelva", ffi.NULL)
    reader = lib.kelva_reader_open(str(path).encode())
    try:
        with pytest.raises(TypeError, match="expected 5 arguments, got 4"):
            lib.kelva_query_mean(reader, b"a", 0, 0)
    finally:
        assert lib.kelva_reader_close(reader) == lib.KELVA_OK


def _write_with_lists(path: Path, opts: object, rows: int = 5000) -> Path:
    names = [ffi.new("char[]", b"a"), ffi.new("char[]", b"b")]
    writer = lib.kelva_writer_open(str(path).encode(), names, [lib.KELVA_COL_FLOAT64,
                                                               lib.KELVA_COL_INT32], 2, opts)
    assert writer != ffi.NULL
    for i in range(1, rows + 1):
        assert lib.kelva_writer_add_row(writer, i * 1000, [i * 0.5, float(i % 7)], 2) == 0
    assert lib.kelva_writer_close(writer) == lib.KELVA_OK
    return path


def test_none_options_write_the_file_of_a_zero_record(tmp_path: Path) -> None:
    with_none = _write_with_lists(tmp_path / "none.kelva", None)
    with_zeros = _write_with_lists(tmp_path / "zeros.kelva", ffi.new("kelva_opts_t *"))
    assert with_none.read_bytes() == with_zeros.read_bytes()


def test_byte_strings_and_lists_as_arguments(tmp_path: Path) -> None:
    path = _write_with_lists(tmp_path / "lists.kelva", None)
    reader = lib.kelva_reader_open(str(path).encode())  # char * from bytes
    assert reader != ffi.NULL
    try:
        values = ffi.new("double[2]")
        bounds = ffi.new("double[2]")
        cols = ffi.new("uint32_t *")
        names = [ffi.new("char[]", b"b"), ffi.new("char[]", b"a")]  # char ** from a list
        assert lib.kelva_query_value_at(reader, names, 2, 7000, values, bounds, cols) == 0
        assert cols[0] == 2
        assert (values[0], values[1]) == (0.0, 3.5)

        result = ffi.new("kelva_result_t *")
        assert lib.kelva_query_mean(reader, b"a", 0, 0, result) == lib.KELVA_OK
        assert result.value == pytest.approx(np.mean(np.arange(1, 5001) * 0.5),
                                             abs=result.error_bound + 1e-9)
        assert result.rows_scanned == 5000
        assert lib.kelva_query_mean(reader, b"zz", 0, 0, result) == lib.KELVA_ERR_NOTFOUND
        # Integers out of range for their width are refused by the interpreter.
        count = ffi.new("uint64_t *")
        with pytest.raises(OverflowError):
            lib.kelva_query_count(reader, 2**63, 0, count)
        with pytest.raises(OverflowError):
            lib.kelva_query_downsample(reader, b"a", 0, 0, -1, ffi.NULL, ffi.NULL)
    finally:
        lib.kelva_reader_close(reader)


def test_verify_and_inspect_fill_cffi_records(tmp_path: Path) -> None:
    path = str(_write_with_lists(tmp_path / "v.kelva", None, rows=9000)).encode()
    checked, corrupt = ffi.new("uint32_t *"), ffi.new("uint32_t *")
    assert lib.kelva_verify(path, checked, corrupt) == lib.KELVA_OK
    assert (checked[0], corrupt[0]) == (3, 0)
    assert lib.kelva_verify(path, ffi.NULL, None) == lib.KELVA_OK
    info = ffi.new("kelva_file_info_t *")
    assert lib.kelva_inspect(path, info) == lib.KELVA_OK
    assert (info.num_blocks, info.total_rows, info.num_cols) == (3, 9000, 2)
    assert ffi.string(info.col_names[1]) == b"b"
    assert (info.ts_min, info.ts_max) == (1000, 9_000_000)


def test_threads_query_distinct_readers_at_once(tmp_path: Path) -> None:
    paths = [_write_with_lists(tmp_path / f"t{i}.kelva", None, rows=20_000) for i in range(4)]
    expected = {}
    for p in paths:
        r = lib.kelva_reader_open(str(p).encode())
        res = ffi.new("kelva_result_t *")
        assert lib.kelva_query_mean(r, b"a", 3_000_000, 17_000_000, res) == 0
        expected[p] = res.value
        lib.kelva_reader_close(r)
    results: dict[tuple[Path, int], float] = {}
    barrier = threading.Barrier(len(paths))

    def run(p: Path) -> None:
        r = lib.kelva_reader_open(str(p).encode())
        res = ffi.new("kelva_result_t *")
        barrier.wait()
        for k in range(200):
            assert lib.kelva_query_mean(r, b"a", 3_000_000, 17_000_000, res) == 0
            results[(p, k)] = res.value
        lib.kelva_reader_close(r)

    threads = [threading.Thread(target=run, args=(p,)) for p in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 200 * len(paths)
    assert all(v == expected[p] for (p, _), v in results.items())


_OVERLAP = r"""
import os, sys, threading
from kelva._kelva_cffi import ffi, lib

fifo_a, fifo_b = sys.argv[1], sys.argv[2]
out = {}

def open_reader(name, path):
    out[name] = lib.kelva_reader_open(path.encode())

a = threading.Thread(target=open_reader, args=("a", fifo_a))
a.start()
# Thread a is now blocked inside kelva_reader_open, opening a FIFO that has no writer.
# This thread runs on only because the call released the interpreter lock, and a second
# thread enters the library too:
b = threading.Thread(target=lambda: out.__setitem__("b", lib.kelva_verify(
    fifo_b.encode(), ffi.NULL, ffi.NULL)))
b.start()
fd_b = os.open(fifo_b, os.O_WRONLY)  # returns once b is inside kelva_verify's open
# Both threads are inside the library now: a is still waiting for a writer on fifo_a.
assert a.is_alive()
os.close(fd_b)
fd_a = os.open(fifo_a, os.O_WRONLY)
os.close(fd_a)
# The reader may open the path twice (mapping, then buffered reads).
def unblock(path, thread):
    while thread.is_alive():
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
        thread.join(0.01)
unblock(fifo_a, a)
unblock(fifo_b, b)
assert out["a"] == ffi.NULL and out["b"] != 0
print("overlapped")
"""


def test_calls_release_the_interpreter_lock(tmp_path: Path) -> None:
    fifos = [tmp_path / "a.fifo", tmp_path / "b.fifo"]
    for f in fifos:
        os.mkfifo(f)
    done = subprocess.run([sys.executable, "-c", _OVERLAP, *map(str, fifos)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "overlapped"
