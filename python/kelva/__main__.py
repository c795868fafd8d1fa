"""``python -m kelva``: the command line for data files."""

import sys

from .cli import main

sys.exit(main())
