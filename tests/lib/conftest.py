import os

import pytest


@pytest.fixture
def pin_processors():
    """pin(cpus) keeps this process on its first `cpus` processors (None: all of them),
    skipping the test where it has fewer; the old affinity comes back afterwards."""
    saved = os.sched_getaffinity(0)

    def pin(cpus):
        if cpus is None:
            return
        if len(saved) < cpus:
            pytest.skip(f"needs {cpus} processors")
        os.sched_setaffinity(0, sorted(saved)[:cpus])

    yield pin
    os.sched_setaffinity(0, saved)
