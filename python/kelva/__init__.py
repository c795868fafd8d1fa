"""kelva: compressed numeric time series whose queries are answered from the compressed
form, each answer with an error bound.

>>> import numpy as np, kelva
>>> ts = np.arange(1, 3601, dtype=np.int64) * 1_000_000_000      # one hour at 1 Hz
>>> temp = 20 + np.sin(np.arange(3600) / 600)
>>> with kelva.Writer("hour.kelva", ["temp"], epsilon=0.01) as w:  # doctest: +SKIP
...     w.write_many(ts, temp)
>>> with kelva.Reader("hour.kelva") as r:                          # doctest: +SKIP
...     print(r.mean("temp"), r.count())

The compiled modules are ``kelva._kelva_cffi`` (the library's published declarations,
``lib`` and ``ffi``) and ``kelva._kelva_ext`` (batch writes, last error, introspection,
repair).
"""

from __future__ import annotations

from ._times import to_ns
from .dataset import Dataset, DatasetResult, read_manifest, write_partitions
from .errors import (
    KelvaError,
    KelvaFileNotFoundError,
    KelvaKeyError,
    KelvaOSError,
    KelvaValueError,
    Status,
)
from .files import library_version, repair, verify
from .reader import Reader, info
from .results import ColumnInfo, FileInfo, RepairReport, Result, RowValues, VerifyReport
from .store import Store
from .writer import Writer

__version__ = "0.1.0"

__all__ = [
    "ColumnInfo",
    "Dataset",
    "DatasetResult",
    "FileInfo",
    "KelvaError",
    "KelvaFileNotFoundError",
    "KelvaKeyError",
    "KelvaOSError",
    "KelvaValueError",
    "Reader",
    "RepairReport",
    "Result",
    "RowValues",
    "Status",
    "Store",
    "VerifyReport",
    "Writer",
    "info",
    "library_version",
    "read_manifest",
    "repair",
    "to_ns",
    "verify",
    "write_partitions",
]
