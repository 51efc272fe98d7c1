"""What the project-level tests share: a scratch directory, and the report
of their failures."""

import contextlib
import shutil
import sys
import tempfile
from pathlib import Path


@contextlib.contextmanager
def scratch_dir(prefix):
    """A new directory, removed with everything in it at the end."""
    path = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def report(test, failures):
    """Prints each failure and exits 1 when there is any."""
    for failure in failures:
        print(f"{test}: FAILED: {failure}")
    sys.exit(1 if failures else 0)
