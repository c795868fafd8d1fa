"""kelva._kelva_ext and the build-time checks of the generated modules."""

from __future__ import annotations

import importlib.util
import shutil
import subprocess
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import kelva
from kelva import Status
from kelva._kelva_cffi import ffi, lib
from kelva._kelva_ext import ffi as ext_ffi
from kelva._kelva_ext import lib as ext
from conftest import T0

ROOT = Path(__file__).resolve().parents[2]


def test_extension_shares_the_types_and_adds_its_entry_points(tmp_path: Path) -> None:
    assert ext_ffi.typeof("kelva_writer_t *") is ffi.typeof("kelva_writer_t *")
    assert ext.KELVA_ERR_FULL == Status.FULL == -11
    assert ffi.string(lib.kelva_status_str(-11)) == b"file is full"
    assert kelva.library_version() == kelva.__version__
    # A failing call leaves its message in this thread's last-error record.
    assert lib.kelva_reader_open(str(tmp_path / "absent.kelva").encode()) == ffi.NULL
    writer = lib.kelva_writer_open(str(tmp_path / "x.kelva").encode(),
                                   [ffi.new("char[]", b"a")], [0], 1, None)
    assert lib.kelva_writer_add_row(writer, 5, [1.0, 2.0], 2) == lib.KELVA_ERR_PARAM
    record = ext.kelva_last_error()
    assert record.status == lib.KELVA_ERR_PARAM and b"1 columns" in ffi.string(record.message)
    # A whole batch in one call through numpy buffers.
    stamps = np.arange(10, 20, dtype=np.int64)
    values = np.arange(10.0)
    stored = ffi.new("size_t *")
    assert ext.kelva_writer_add_rows(writer, ffi.from_buffer("int64_t[]", stamps),
                                     ffi.from_buffer("double[]", values), 10, 1, stored) == 0
    assert stored[0] == 10
    assert lib.kelva_writer_close(writer) == 0


def test_a_full_file_refuses_the_next_row(tmp_path: Path) -> None:
    rows = 512 * 4096
    stamps = T0 + np.arange(rows, dtype=np.int64)
    with kelva.Writer(tmp_path / "full.kelva", ["a"], skip=["a"]) as w:
        w.write_many(stamps, np.zeros(rows))
        with pytest.raises(kelva.KelvaError) as full:
            w.write(T0 + rows, [1.0])
        assert full.value.status == Status.FULL
    assert kelva.Reader(tmp_path / "full.kelva").count() == rows


def _generator():  # type: ignore[no-untyped-def]
    spec = importlib.util.spec_from_file_location("build_ffi", ROOT / "python" / "build_ffi.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
@pytest.mark.parametrize("change,message", [
    (None, None),
    (("uint32_t block_size;", "uint64_t block_size;"), "kelva_opts_t.block_size: width"),
    (("uint64_t rows_scanned;\n    double pct_data_read;",
      "double pct_data_read;\n    uint64_t rows_scanned;"), "rows_scanned: offset"),
    (("KELVA_ERR_CORRUPT = -9", "KELVA_ERR_CORRUPT = -12"), "KELVA_ERR_CORRUPT: value"),
    (("uint8_t col_codec[64];\n    uint64_t", "uint8_t col_codec[63];\n    uint64_t"),
     "kelva_file_info_t.col_codec: width"),
], ids=["as published", "wider field", "swapped fields", "enumerator", "shorter array"])
def test_generated_code_checks_each_record_against_the_header(
        tmp_path: Path, change: tuple[str, str] | None, message: str | None) -> None:
    gen = _generator()
    if change is not None:
        assert change[0] in gen.CORE_TYPES
        gen.CORE_TYPES = gen.CORE_TYPES.replace(*change)
    core, ext_builder = gen.builders()
    for name, builder in (("core", core), ("ext", ext_builder)):
        source = tmp_path / f"{name}.c"
        builder.emit_c_code(str(source))
        done = subprocess.run(
            ["cc", "-fsyntax-only", "-w", f"-I{ROOT / 'include'}",
             f"-I{sysconfig.get_paths()['include']}", str(source)],
            capture_output=True, text=True)
        if message is None:
            assert done.returncode == 0, done.stderr
        elif name == "core":
            assert done.returncode != 0 and message in done.stderr
