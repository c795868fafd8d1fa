"""The command line on a good, a damaged and a missing file."""

from __future__ import annotations

import io
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from kelva import cli


def run(*args: str) -> tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    code = cli.run(list(args), out=out, err=err)
    return code, out.getvalue(), err.getvalue()


def damaged_copy(path: Path, tmp_path: Path) -> Path:
    """A copy of the file with one byte of its second block flipped."""
    bad = tmp_path / "damaged.kelva"
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x40
    bad.write_bytes(bytes(data))
    return bad


def test_info_lists_columns_codecs_and_bytes(day_file: tuple) -> None:
    path, ts, series = day_file
    code, out, err = run("info", str(path))
    assert (code, err) == (0, "")
    assert f"rows:       {ts.size}" in out and "blocks:     3" in out
    assert str(np.datetime64(int(ts[0]), "ns")) in out
    table = out.split("bytes/value")[1]
    assert [line.split()[0] for line in table.strip().splitlines()] == list(series)


def test_verify_good_and_damaged(day_file: tuple, tmp_path: Path) -> None:
    path, _, _ = day_file
    assert run("verify", str(path)) == (0, f"{path}: 3 blocks, 3 good, 0 corrupt\n", "")
    bad = damaged_copy(path, tmp_path)
    code, out, err = run("verify", str(bad))
    assert code == cli.EXIT_DAMAGED
    assert "1 corrupt" in out


@pytest.mark.parametrize("command,rows", [("head", 3), ("tail", 4), ("head", 0),
                                          ("tail", 20_000)])
def test_head_and_tail_print_rows(day_file: tuple, command: str, rows: int) -> None:
    path, ts, series = day_file
    code, out, err = run(command, str(path), "-n", str(rows), "-c", "ramp,state")
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert lines[0].split() == ["time", "ramp", "state"]
    shown = min(rows, ts.size)
    assert len(lines) == 1 + shown
    picked = range(shown) if command == "head" else range(ts.size - shown, ts.size)
    for line, i in zip(lines[1:], picked):
        time, ramp, state = line.split()
        assert time == str(np.datetime64(int(ts[i]), "ns"))
        assert abs(float(ramp) - series["ramp"][i]) <= 0.01 + 1e-9
        assert float(state) == series["state"][i]


@pytest.mark.parametrize("command", ["info", "verify", "head", "tail"])
def test_missing_file_is_exit_1_with_the_path(tmp_path: Path, command: str) -> None:
    missing = str(tmp_path / "missing.kelva")
    code, out, err = run(command, missing)
    assert (code, out) == (cli.EXIT_ERROR, "")
    assert err.startswith("kelva: ") and missing in err


def test_not_a_data_file_and_bad_usage(tmp_path: Path, day_file: tuple) -> None:
    junk = tmp_path / "junk.kelva"
    junk.write_bytes(b"not a data file at all" * 10)
    for command in ("info", "verify", "head"):
        code, out, err = run(command, str(junk))
        assert code == cli.EXIT_ERROR and err.startswith("kelva: "), command
    path, _, _ = day_file
    assert run("head", str(path), "-c", "nope")[0] == cli.EXIT_ERROR
    assert run("head", str(path), "-n", "-2")[0] == cli.EXIT_USAGE
    assert run("frobnicate", str(path))[0] == cli.EXIT_USAGE
    assert run()[0] == cli.EXIT_USAGE


def test_repair_keeps_the_intact_blocks(day_file: tuple, tmp_path: Path) -> None:
    path, ts, _ = day_file
    bad = damaged_copy(path, tmp_path)
    fixed = tmp_path / "fixed.kelva"
    code, out, err = run("repair", str(bad), str(fixed))
    assert (code, err) == (0, "")
    assert "kept 2 blocks" in out
    assert run("verify", str(fixed))[0] == 0
    assert run("repair", str(tmp_path / "missing.kelva"), str(fixed))[0] == cli.EXIT_ERROR


def test_module_and_console_script(day_file: tuple) -> None:
    path, _, _ = day_file
    done = subprocess.run([sys.executable, "-m", "kelva", "verify", str(path)],
                          capture_output=True, text=True)
    assert done.returncode == 0 and "0 corrupt" in done.stdout
    script = shutil.which("kelva", path=str(Path(sys.executable).parent))
    assert script is not None
    done = subprocess.run([script, "head", str(path), "-n", "1"], capture_output=True,
                          text=True)
    assert done.returncode == 0 and len(done.stdout.splitlines()) == 2
    done = subprocess.run([script, "info", str(path) + ".missing"], capture_output=True,
                          text=True)
    assert done.returncode == 1 and "missing" in done.stderr
