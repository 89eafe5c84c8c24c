"""``python -m tolvane``: the command line (see tolvane.cli)."""
import sys

from .cli import main

sys.exit(main())
