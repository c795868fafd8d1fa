"""The ``kelva`` command line: inspect, verify, print and repair data files.

    kelva info FILE            columns, codecs, bytes per value, rows, time range, blocks
    kelva verify FILE          checks every block's CRC-32C
    kelva head FILE [-n N]     the first N rows as a table (default 10)
    kelva tail FILE [-n N]     the last N rows
    kelva repair SRC DST       rebuilds a complete file from the intact blocks of SRC

Exit status: 0 success; 1 the file is missing, unreadable or not a data file; 2 bad usage;
3 ``verify`` found damaged blocks.
"""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence, TextIO

import numpy as np

from . import files
from .errors import KelvaError
from .reader import Reader, info

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_DAMAGED = 3


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kelva", description="Inspect, verify, print and repair kelva data files.",
        epilog="Exit status: 0 success, 1 missing/unreadable/not a data file, 2 bad usage, "
               "3 damaged blocks found by verify.")
    parser.add_argument("--version", action="version",
                        version=f"kelva {files.library_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    p = sub.add_parser("info", help="columns, codecs, bytes per value, rows, time range")
    p.add_argument("file")
    p = sub.add_parser("verify", help="check every block's CRC-32C")
    p.add_argument("file")
    for name, where in (("head", "first"), ("tail", "last")):
        p = sub.add_parser(name, help=f"print the {where} rows as a table")
        p.add_argument("file")
        p.add_argument("-n", "--rows", type=int, default=10, metavar="N",
                       help="number of rows (default 10)")
        p.add_argument("-c", "--columns", default=None,
                       help="comma-separated column names (default: all)")
    p = sub.add_parser("repair", help="rebuild a complete file from the intact blocks")
    p.add_argument("src")
    p.add_argument("dst")
    return parser


def _table(stamps: np.ndarray, values: np.ndarray, columns: Sequence[str], out: TextIO) -> None:
    times = [str(t) for t in stamps.view("datetime64[ns]")]
    cells = [[f"{v:.10g}" for v in row] for row in values]
    widths = [max([4] + [len(t) for t in times])]
    for j, name in enumerate(columns):
        widths.append(max([len(name)] + [len(r[j]) for r in cells]))
    out.write("  ".join(h.rjust(w) for h, w in zip(["time", *columns], widths)) + "\n")
    for t, row in zip(times, cells):
        out.write("  ".join(c.rjust(w) for c, w in zip([t, *row], widths)) + "\n")


def _tail_start(r: Reader, n: int) -> Optional[int]:
    """The latest window start that still holds at least n rows (None: from the first)."""
    lo, hi = r.time_range
    if r.count() <= n:
        return None
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if (r.count(mid, None) if mid != 0 else r.count()) >= n:
            lo = mid
        else:
            hi = mid - 1
    return lo if lo != 0 else None


def _rows(args: argparse.Namespace, out: TextIO) -> int:
    if args.rows < 0:
        raise _Usage(f"-n must not be negative, not {args.rows}")
    with Reader(args.file) as r:
        columns = r.columns if args.columns is None else [
            c.strip() for c in args.columns.split(",") if c.strip()]
        if args.command == "head":
            stamps, values = r.scan(columns, limit=args.rows)
        else:
            start = _tail_start(r, args.rows)
            stamps, values = r.scan(columns, start=start)
            stamps, values = stamps[len(stamps) - args.rows:], values[len(values) - args.rows:]
            if args.rows == 0:
                stamps, values = stamps[:0], values[:0]
        _table(stamps, values, columns, out)
    return EXIT_OK


class _Usage(Exception):
    pass


def run(argv: Optional[Sequence[str]] = None, out: TextIO = sys.stdout,
        err: TextIO = sys.stderr) -> int:
    """Runs one command; returns the exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:
        return int(stop.code or 0)
    try:
        if args.command == "info":
            out.write(str(info(args.file)) + "\n")
            return EXIT_OK
        if args.command == "verify":
            report = files.verify(args.file)
            good = report.blocks_checked - report.blocks_corrupt
            out.write(f"{report.path}: {report.blocks} blocks, {good} good, "
                      f"{report.blocks_corrupt} corrupt")
            unread = report.blocks - report.blocks_checked
            out.write(f", {unread} unreadable\n" if unread else "\n")
            return EXIT_OK if report.ok else EXIT_DAMAGED
        if args.command in ("head", "tail"):
            return _rows(args, out)
        repaired = files.repair(args.src, args.dst)
        out.write(f"{repaired.dst}: kept {repaired.blocks_kept} blocks, "
                  f"{repaired.rows_kept} rows of {repaired.src}\n")
        return EXIT_OK
    except _Usage as e:
        err.write(f"kelva: {e}\n")
        return EXIT_USAGE
    except (KelvaError, OSError) as e:
        err.write(f"kelva: {e}\n")
        return EXIT_ERROR


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the ``kelva`` console script and of ``python -m kelva``."""
    return run(argv)
