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
