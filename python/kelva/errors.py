"""Exceptions raised by kelva, and the library's status codes.

Every failing call raises :class:`KelvaError` (or one of its subclasses) carrying the
library's status and its own message::

    >>> import kelva
    >>> try:
    ...     kelva.Reader("missing.kelva")
    ... except FileNotFoundError as err:
    ...     print(err.status.name)
    IO
"""

from __future__ import annotations

import enum
import errno
from typing import Optional, Union


class Status(enum.IntEnum):
    """Status codes of the library (``KELVA_OK`` and the ``KELVA_ERR_*`` values)."""

    OK = 0
    IO = -1
    FORMAT = -2
    MEMORY = -3
    PARAM = -4
    CODEC = -5
    QUERY = -6
    NOTFOUND = -7
    NOTIMPL = -8
    CORRUPT = -9
    VERSION = -10
    FULL = -11

    @classmethod
    def of(cls, value: int) -> Union["Status", int]:
        """The member for a status value, or the plain integer for an unknown one."""
        try:
            return cls(value)
        except ValueError:
            return value


class KelvaError(Exception):
    """A failure reported by the library, or a call it would refuse.

    ``status`` is the library's status code (a :class:`Status` member), ``message`` the
    text the library gave for it, with its context (path, column, row). A failed bulk write
    also tells ``rows_stored``, the rows of the batch that went in (0 when the batch was
    refused up front); it is None elsewhere.

    >>> err = KelvaError(Status.PARAM, "wrong number of values")
    >>> err.status, str(err)
    (<Status.PARAM: -4>, 'wrong number of values')
    """

    status: Union[Status, int]
    message: str
    rows_stored: Optional[int] = None

    def __init__(self, status: int, message: Optional[str] = None) -> None:
        self.status = Status.of(int(status))
        if message is None:
            message = _status_text(int(status))
        self.message = message
        super().__init__(message)

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> tuple[type, tuple[int, str]]:
        return (type(self), (int(self.status), self.message))


class KelvaOSError(KelvaError, OSError):
    """A file that cannot be read or written (status IO: a directory, a full disk, ...);
    also an :class:`OSError`."""

    _errno: Optional[int] = None  # not the library's status, which OSError would take for one

    def __init__(self, status: int, message: Optional[str] = None,
                 filename: Optional[str] = None) -> None:
        super().__init__(status, message)
        self.errno = self._errno
        self.strerror = self.message
        self.filename = filename


class KelvaFileNotFoundError(KelvaOSError, FileNotFoundError):
    """A file that does not exist; also a :class:`FileNotFoundError`."""

    _errno = errno.ENOENT


class KelvaKeyError(KelvaError, KeyError):
    """An unknown column or a missing row; also a :class:`KeyError`."""


class KelvaValueError(KelvaError, ValueError):
    """An argument the library refuses (wrong arity, bad operator, closed handle, ...);
    also a :class:`ValueError`."""


def _status_text(status: int) -> str:
    from ._native import status_message

    return status_message(status)
