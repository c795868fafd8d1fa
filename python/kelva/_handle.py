"""Lifetime of a library handle held by a Python object."""

from __future__ import annotations

from types import TracebackType
from typing import Any, Callable, Optional, TypeVar

from . import _native
from ._native import closed_error, ffi
from ._times import TimeLike, window
from .results import Result

_H = TypeVar("_H", bound="Handle")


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

    def _single(self, fn: Any, column: str, start: Optional[TimeLike],
                end: Optional[TimeLike]) -> Result:
        ptr = self._handle()
        name = self._name(column)
        lo, hi = window(start, end)
        result = ffi.new("kelva_result_t *")
        status = fn(ptr, name, lo, hi, result)
        if status:
            _native.check(status, f"{self._where()}: {column!r}")
        return Result._from_c(result)
