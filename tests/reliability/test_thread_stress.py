"""Eight threads released together on shared arrays, a shared tensor and a shared hash map:
no crash, no deadlock (the child process has a time limit), correct results, borrow
conflicts only as the documented refusals, and no torn values."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from support import SANITIZED

HERE = pathlib.Path(__file__).resolve().parent
ITERATIONS = 20 if SANITIZED else 150
LIMIT_SECONDS = 600 if SANITIZED else 180


def run_stress(threads, env=None):
    try:
        proc = subprocess.run([sys.executable, str(HERE / "stress_worker.py"), str(ITERATIONS), str(threads)],
                              capture_output=True, text=True, timeout=LIMIT_SECONDS,
                              env={**os.environ, **(env or {})})
    except subprocess.TimeoutExpired:
        pytest.fail(f"stress run with {threads} threads did not finish: deadlock or livelock")
    assert proc.returncode == 0, f"stress process ended with {proc.returncode}\n{proc.stderr[-4000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("workers", [None, "1"])
def test_eight_threads_behind_a_barrier(workers):
    report = run_stress(8, env={"KELVARIN_NUM_THREADS": workers} if workers else None)
    assert report["errors"] == []
    stats = report["stats"]
    assert stats["calls"] == 8 * ITERATIONS
    # Writers really ran, so the final-state checks covered something.
    assert stats["param_steps"] > 0 and stats["bias_adds"] > 0


EXIT_WHILE_BUSY = r"""
import threading, time
import numpy as np
import kelvarin as k
x = np.linspace(-1, 1, 2_000_000)
ints = list(range(300_000, 0, -1))
def busy(kind):
    while True:
        if kind == 0:
            k.sigmoid(x)                      # pool work with the lock released
        elif kind == 1:
            k.parallel_sort(ints)             # the sort's own threads
        elif kind == 2:
            k.Tensor.rand([1_000_000])        # per-thread generators on the pool
        else:
            k.sieve(5_000_000)                # lock released on the calling thread
for kind in range(4):
    threading.Thread(target=busy, args=(kind,), daemon=True).start()
time.sleep(0.3)
print("exiting")
"""


# A sanitizer report at exit may leave the status at 0, so its lines count as a failure too.
SANITIZER_REPORTS = ("runtime error", "AddressSanitizer", "UndefinedBehaviorSanitizer")


def test_interpreter_exit_while_daemon_threads_compute(run_python_ok):
    # The threads are ended inside our calls by a forced unwind, which must pass through every
    # guard of ours untouched. Under the sanitizers a guard that names the unwind by type was
    # reported in about one exit in eight, hence the many runs there.
    for _ in range(24 if SANITIZED else 3):
        run = run_python_ok(EXIT_WHILE_BUSY, timeout=LIMIT_SECONDS)
        assert run.stdout.strip() == "exiting"
        assert not any(report in run.stderr for report in SANITIZER_REPORTS), run.stderr[-4000:]
