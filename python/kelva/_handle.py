"""Lifetime of a library handle held by a Python object."""

from __future__ import annotations

from types import TracebackType
from typing import Any, Callable, Optional, Protocol, TypeVar, cast

from . import _native
from ._native import closed_error, ffi
from ._times import TimeLike, window
from .results import Result

_H = TypeVar("_H", bound="Handle")

_results = _native.results
_take_result, _give_result = _results.take, _results.give
_unpack_result = _native.RESULT.unpack_from
_new_record = tuple.__new__
_counts = _native.counts
_take_count, _give_count = _counts.take, _counts.give


class Handle:
    """Owns one library handle: closes it once, in ``close()``, ``__exit__`` or when the
    object is garbage collected, and refuses use after close."""

    _kind = "handle"
    _ptr: Optional[Any] = None

    def _own(self, raw: Any, close: Callable[[Any], int]) -> None:
        # The destructor runs if the object is collected without close().
        self._ptr = ffi.gc(raw, close)
        self._close_fn = close

    def _handle(self) -> Any:
        ptr = self._ptr
        if ptr is None:
            closed_error(self._kind)
        return ptr

    def _release(self) -> Optional[int]:
        """Closes the handle now; returns the close status, None if already closed."""
        ptr = self._ptr
        if ptr is None:
            return None
        self._ptr = None
        ffi.gc(ptr, None)  # detach the destructor: closed exactly once, here
        return int(self._close_fn(ptr))

    @property
    def closed(self) -> bool:
        """True once the handle is closed."""
        return self._ptr is None

    def _where(self) -> str:
        """What error messages about this handle name (a path, or the kind of handle)."""
        return self._kind

    def close(self) -> None:
        """Closes the handle (a writer first writes its last block and footer, a store syncs);
        further use raises :class:`KelvaError`. Idempotent."""
        status = self._release()
        if status:
            _native.check(status, self._where())

    def __enter__(self: _H) -> _H:
        self._handle()
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.close()


class ColumnHandle(Handle):
    """A handle whose queries name columns: keeps the names as C strings for the calls."""

    _columns: tuple[str, ...] = ()
    _names: dict[str, Any] = {}

    def _name(self, column: str) -> Any:
        try:
            return self._names[column]
        except (KeyError, TypeError):
            _native.unknown_column(str(column), self._columns)

    def _target(self, column: str, start: Optional[TimeLike], end: Optional[TimeLike]
                ) -> tuple[Any, Any, int, int]:
        """(handle, column name, t_start, t_end) of a query of one column over a window,
        checked in that order."""
        ptr = self._handle()
        name = self._name(column)
        lo, hi = window(start, end)
        return ptr, name, lo, hi


def result_params() -> tuple[Any, bytearray]:
    """A ``kelva_result_t *`` out-parameter, to be read by :func:`take_result`."""
    try:
        return _take_result()
    except IndexError:
        return _results.make()


def take_result(params: tuple[Any, bytearray]) -> Result:
    """The Result a call wrote to ``params``; hands ``params`` back for reuse."""
    result = _new_record(Result, _unpack_result(params[1]))
    _give_result(params)
    return result


def count_rows(fn: Any, ptr: Any, lo: int, hi: int, where: str) -> int:
    """The rows of a window that ``fn`` (handle, t_start, t_end, count) counts."""
    try:
        out = _take_count()
    except IndexError:
        out = _counts.make()
    status = fn(ptr, lo, hi, out[0])
    if status:
        _native.check(status, where)
    rows: int = out[0][0]
    _give_count(out)
    return rows


class SingleQuery(Protocol):
    """An aggregate of one column over a window, as a method of a handle."""

    def __call__(self, column: str, start: Optional[TimeLike] = None,
                 end: Optional[TimeLike] = None) -> Result: ...


def single_query(fn: Any, qualname: str, doc: str) -> SingleQuery:
    """The method that answers an aggregate through ``fn``, the library's call
    (handle, column, t_start, t_end, result)."""

    # One frame for the whole call, with _target() and the out-parameter helpers inlined:
    # a whole-file aggregate takes about a tenth of a microsecond in the library, so each
    # step here is a visible share of the call.
    def query(self: ColumnHandle, column: str, start: Optional[TimeLike] = None,
              end: Optional[TimeLike] = None) -> Result:
        ptr = self._ptr
        if ptr is None:
            closed_error(self._kind)
        try:
            name = self._names[column]
        except (KeyError, TypeError):
            _native.unknown_column(str(column), self._columns)
        if start is None and end is None:
            lo = hi = 0
        else:
            lo, hi = window(start, end)
        try:
            params = _take_result()
        except IndexError:
            params = _results.make()
        status = fn(ptr, name, lo, hi, params[0])
        if status:
            _native.check(status, f"{self._where()}: {column!r}")
        result = _new_record(Result, _unpack_result(params[1]))
        _give_result(params)
        return result

    query.__name__ = qualname.rpartition(".")[2]
    query.__qualname__ = qualname
    query.__doc__ = doc
    return cast(SingleQuery, query)
