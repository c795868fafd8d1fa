"""The two compiled modules and the helpers every handle class shares.

``lib``/``ffi`` are ``kelva._kelva_cffi`` (the published declarations); ``ext`` is
``kelva._kelva_ext`` (batch writes, last error, reader introspection, repair).
"""

from __future__ import annotations

import glob
import os
import struct
from typing import Any, Iterable, NoReturn, Optional, Sequence, Union

from . import _kelva_ext
from ._kelva_cffi import ffi as ffi
from ._kelva_cffi import lib as lib
from .errors import KelvaError as KelvaError
from .errors import (KelvaFileNotFoundError, KelvaKeyError, KelvaOSError, KelvaValueError,
                     Status)

ext = _kelva_ext.lib
ext_ffi = _kelva_ext.ffi  # knows the extension's records besides the shared ones

PathLike = Union[str, "os.PathLike[str]"]

MAX_COLUMNS = 64
MAX_NAME_BYTES = 63

# Codec bytes stored with every column of every block.
CODEC_NAMES = {
    0: "pla_linear",
    1: "pla_cheb3",
    3: "raw_stats",
    6: "rle",
    7: "decimal",
    8: "quant8",
    9: "quant16",
    10: "grid",
    255: "unknown",  # no block of the column could be read, or the file has no blocks
}

COLUMN_TYPES = {"float64": 0, "float32": 1, "int64": 2, "int32": 3}
COLUMN_TYPE_NAMES = {v: k for k, v in COLUMN_TYPES.items()}


def status_message(status: int) -> str:
    text: bytes = ffi.string(lib.kelva_status_str(int(status)))
    return text.decode("utf-8", "replace")


def last_error(expected: Optional[int] = None,
               mentions: Optional[str] = None) -> tuple[int, Optional[str]]:
    """This thread's last failure as (status, message). The record outlives successful
    calls, so it is taken only when its status is ``expected`` and its message names
    ``mentions`` (when given); otherwise the message is None."""
    record = ext.kelva_last_error()
    status = int(record.status)
    message = ffi.string(record.message).decode("utf-8", "replace")
    if (status == 0 or not message or (expected is not None and status != expected)
            or (mentions is not None and mentions not in message)):
        return (expected if expected is not None else Status.IO, None)
    return status, message


def fspath(path: PathLike) -> str:
    return os.fspath(path)


def encode_path(path: str) -> bytes:
    return os.fsencode(path)


def error(status: int, context: str = "", *, cls: Optional[type] = None) -> KelvaError:
    """The exception for a failed call: the library's message when it recorded one,
    else the status text, prefixed by ``context``."""
    status, message = last_error(status)
    if message is None:
        message = status_message(status)
        if context:
            message = f"{context}: {message}"
    err: KelvaError = (cls or error_class(status))(status, message)
    return err


def error_class(status: int) -> type:
    """The exception class of a status: also a ValueError for a refused argument, also an
    OSError for a failed read or write."""
    if status == Status.PARAM:
        return KelvaValueError
    return KelvaOSError if status == Status.IO else KelvaError


def check(status: int, context: str = "") -> None:
    """Raises the matching :class:`KelvaError` for a failing status."""
    if status != 0:
        raise error(status, context)


def open_error(path: str, what: str) -> KelvaError:
    """The exception for an open that returned no handle."""
    if not os.path.exists(path):
        status, message = last_error(Status.IO, path)
        message = message or f"{path}: no such file"
        # A writer builds its file beside the path until it closes: after a crash, that is
        # where the rows are.
        left = sorted(glob.glob(glob.escape(path) + ".tmp-*"))
        if left:
            message += (f"; an unfinished or interrupted writer left {left[-1]!r}, which "
                        f"kelva.repair({left[-1]!r}, {path!r}) makes a complete file")
        return KelvaFileNotFoundError(Status.IO, message, filename=path)
    status, message = last_error(None, path)
    err: KelvaError = error_class(status)(status, message or f"{path}: cannot open as a {what}")
    return err


def create_error(path: Optional[str], fallback: str) -> KelvaError:
    """The exception for a create that returned no handle: a FileNotFoundError when the
    directory it was to go in does not exist, as open() raises."""
    status, message = last_error()
    message = message or fallback
    if (status == Status.IO and path is not None
            and not os.path.isdir(os.path.dirname(os.path.abspath(path)))):
        return KelvaFileNotFoundError(status, message, filename=path)
    err: KelvaError = error_class(status)(status, message)
    return err


def param_error(message: str) -> NoReturn:
    raise KelvaValueError(Status.PARAM, message)


def closed_error(kind: str) -> NoReturn:
    raise KelvaValueError(Status.PARAM, f"operation on a closed {kind}")


def no_columns() -> NoReturn:
    param_error("the column list is empty: name at least one column, or pass None for every "
                "column")


def unknown_column(name: str, columns: Sequence[str]) -> NoReturn:
    offered = ", ".join(repr(c) for c in columns)
    raise KelvaKeyError(Status.NOTFOUND, f"no column {name!r}; the columns are {offered}")


class NameArray:
    """Zero-terminated names as a ``char *[]`` that keeps its strings alive."""

    def __init__(self, names: Iterable[str]) -> None:
        self.strings = [ffi.new("char[]", n.encode("utf-8")) for n in names]
        self.array = ffi.new("char *[]", self.strings)

    def __len__(self) -> int:
        return len(self.strings)


def check_names(columns: Sequence[str]) -> list[str]:
    """Validates the column names of a new file or store."""
    names = list(columns)
    if isinstance(columns, (str, bytes)):
        raise TypeError("columns must be a sequence of names, not a single string")
    if not 1 <= len(names) <= MAX_COLUMNS:
        param_error(f"a file has 1 to {MAX_COLUMNS} columns, not {len(names)}")
    for name in names:
        if not isinstance(name, str) or not name:
            raise TypeError(f"column names are non-empty strings, not {name!r}")
        if len(name.encode("utf-8")) > MAX_NAME_BYTES:
            param_error(f"column name {name!r} is longer than {MAX_NAME_BYTES} bytes")
        if "\0" in name:
            param_error(f"column name {name!r} holds a zero byte")
    if len(set(names)) != len(names):
        param_error(f"column names repeat: {names}")
    return names


def error_bound(value: Any, what: str = "epsilon") -> float:
    """An error bound as the library takes it: a finite float of at least 0."""
    try:
        bound = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} is an error bound, a number, not {value!r}") from None
    if not 0.0 <= bound < float("inf"):
        param_error(f"{what} must be a finite error bound of at least 0, not {value!r}")
    return bound


def column_types(types: Optional[Sequence[Union[str, int]]], count: int) -> list[int]:
    if types is None:
        return [0] * count
    result = []
    for t in types:
        if isinstance(t, str):
            if t not in COLUMN_TYPES:
                param_error(f"column type {t!r} is not one of {sorted(COLUMN_TYPES)}")
            result.append(COLUMN_TYPES[t])
        else:
            result.append(int(t))
    if len(result) != count:
        param_error(f"{len(result)} column types for {count} columns")
    return result


def new(cdecl: str, init: Any = None) -> Any:
    return ffi.new(cdecl, init)


class OutParams:
    """Out-parameters of one C type kept for reuse, since allocating one costs about as
    much as a short query: a call takes one with ``take()`` (or makes one with ``make()``
    when none is spare) and hands it back with ``give()`` once it has read it.

    Taking from and giving back to a list are single atomic steps, so calls in other
    threads (the library releases the GIL) and code that runs between two steps of the
    same thread (a finaliser, a signal handler) never share one. Each is a pair: a cdata
    array of ``length`` items and the bytearray behind it, for
    :meth:`struct.Struct.unpack_from`.
    """

    __slots__ = ("_cdecl", "_size", "take", "give")

    def __init__(self, ctype: str, length: int = 1) -> None:
        spare: list[tuple[Any, bytearray]] = []
        self._cdecl = ctype + "[]"
        self._size = ffi.sizeof(ctype) * length
        self.take = spare.pop
        self.give = spare.append

    def make(self) -> tuple[Any, bytearray]:
        data = bytearray(self._size)
        return ffi.from_buffer(self._cdecl, data), data


# kelva_result_t read in one step: value, error_bound, rows_scanned, pct_data_read,
# pct_algebraic.
RESULT = struct.Struct("=ddQdd")
assert RESULT.size == ffi.sizeof("kelva_result_t")
assert [ffi.offsetof("kelva_result_t", f) for f in
        ("value", "error_bound", "rows_scanned", "pct_data_read", "pct_algebraic")] == \
    [0, 8, 16, 24, 32]
results = OutParams("kelva_result_t")
counts = OutParams("uint64_t")
