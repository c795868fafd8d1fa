# The compiled CFFI module: the library's published declarations.
from typing import Any

ffi: Any
lib: Any
