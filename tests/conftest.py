import os
import subprocess
import sys

import pytest

from support import SANITIZED


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for process-wide state and crashes)."""

    def run(code, env=None, timeout=120):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=full_env, timeout=timeout)

    return run


@pytest.fixture
def run_python_ok(run_python):
    """run_python, asserting that the snippet exited with 0 (the end of its error output is
    the message); returns the finished process."""

    def run(code, env=None, timeout=120):
        r = run_python(code, env=env, timeout=timeout)
        assert r.returncode == 0, r.stderr[-4000:]
        return r

    return run


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "huge_allocation: asks for more memory than exists; the sanitizer's allocator aborts "
        "instead of failing the allocation, so these run only in the plain build")
    config.addinivalue_line(
        "markers",
        "forks: forks a process with threads; under the sanitizer it runs without the "
        "quarantine of freed blocks")


# The sanitizer runtime's fork handlers lock its allocator but not its quarantine of freed
# blocks, which every thread feeds as it ends: a fork at that moment leaves the child that
# lock held for ever, and its next large free waits on it. Tests that fork run without the
# quarantine (freed blocks are reused at once); every other check of the sanitizer stays.
@pytest.fixture(autouse=True)
def _fork_safe_sanitizer(request, monkeypatch):
    if SANITIZED and request.node.get_closest_marker("forks"):
        monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="the sanitizer's allocator cannot fail an allocation")
    for item in items:
        if "huge_allocation" in item.keywords:
            item.add_marker(skip)
