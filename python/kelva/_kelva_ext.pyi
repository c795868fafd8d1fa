# The compiled CFFI module: batch writes, the last-error record, reader introspection, repair.
from typing import Any

ffi: Any
lib: Any
