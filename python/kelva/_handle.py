"""Lifetime of a library handle held by a Python object."""

from __future__ import annotations

from typing import Any, Callable, Optional

from ._native import closed_error, ffi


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
