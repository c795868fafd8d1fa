"""Whole-file operations: verification and repair."""

from __future__ import annotations

import os

from . import _native
from ._native import ext, ffi, lib
from .results import RepairReport, VerifyReport


def verify(path: _native.PathLike) -> VerifyReport:
    """Reads every block of a data file once and checks its CRC-32C.

    >>> report = kelva.verify("day.kelva")                 # doctest: +SKIP
    >>> report.ok, report.blocks_checked, report.blocks_corrupt   # doctest: +SKIP
    (True, 22, 0)
    """
    p = _native.fspath(path)
    checked = ffi.new("uint32_t *")
    corrupt = ffi.new("uint32_t *")
    status = lib.kelva_verify(_native.encode_path(p), checked, corrupt)
    if status:
        if not os.path.exists(p):
            raise _native.open_error(p, "data file")
        _native.check(status, p)
    info = ffi.new("kelva_file_info_t *")
    blocks = int(checked[0])
    if lib.kelva_inspect(_native.encode_path(p), info) == 0:
        blocks = max(blocks, int(info.num_blocks))
    return VerifyReport(path=p, blocks_checked=int(checked[0]),
                        blocks_corrupt=int(corrupt[0]), blocks=blocks)


def repair(src: _native.PathLike, dst: _native.PathLike) -> RepairReport:
    """Writes to ``dst`` a complete data file made of every intact block of ``src`` (an
    incomplete or damaged file), and reports how many blocks and rows it kept.

    >>> kelva.repair("crashed.kelva", "recovered.kelva")  # doctest: +SKIP
    RepairReport(src='crashed.kelva', dst='recovered.kelva', blocks_kept=20, rows_kept=81920)
    """
    s, d = _native.fspath(src), _native.fspath(dst)
    blocks = ffi.new("uint32_t *")
    rows = ffi.new("uint64_t *")
    status = ext.kelva_repair(_native.encode_path(s), _native.encode_path(d), blocks, rows)
    if status:
        if not os.path.exists(s):
            raise _native.open_error(s, "data file")
        _native.check(status, f"repair {s} -> {d}")
    return RepairReport(src=s, dst=d, blocks_kept=int(blocks[0]), rows_kept=int(rows[0]))


def library_version() -> str:
    """Version of the compiled library, "MAJOR.MINOR.PATCH"."""
    v = int(ext.kelva_version())
    return f"{v // 10000}.{v // 100 % 100}.{v % 100}"
