"""The WorkPool: its operations through a native driver built from the pool's own sources
(tests/native/work_pool_driver.cpp), and its settings, fork behaviour and concurrent
callers through the module."""

import os
import subprocess
import textwrap

import numpy as np
import pytest

import kelvarin
from support import assert_same_bits, native_driver, run_in_threads


@pytest.fixture(scope="module")
def harness():
    exe = native_driver("work_pool_driver")

    def run(env=None):
        full = {k: v for k, v in os.environ.items() if not k.startswith("KELVARIN_")}
        full.update(env or {})
        return subprocess.run([str(exe)], capture_output=True, text=True, env=full, timeout=300)

    return run


@pytest.mark.parametrize("workers", ["1", "4", None])
def test_pool_operations(harness, workers):
    r = harness({"KELVARIN_NUM_THREADS": workers} if workers else {})
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[-1] == "ALL OK"
    expected = int(workers) if workers else min(len(os.sched_getaffinity(0)), 65_535)
    assert lines[0] == f"WORKERS {expected}"


def worker_stack_sizes(output):
    line = next(l for l in output.splitlines() if l.startswith("STACKS"))
    return [int(v) for v in line.split()[1:]]


def test_thread_stack_size_setting(harness):
    # Only the pool's own workers are measured (the calling thread runs pieces too).
    assert worker_stack_sizes(harness({"KELVARIN_NUM_THREADS": "1"}).stdout) == []
    assert set(worker_stack_sizes(harness({"KELVARIN_NUM_THREADS": "4"}).stdout)) <= {2 << 20}
    big = {"KELVARIN_NUM_THREADS": "4", "KELVARIN_THREAD_STACK_SIZE": str(6 << 20)}
    assert set(worker_stack_sizes(harness(big).stdout)) <= {6 << 20}
    # A stack no system could map: the default instead.
    impossible = {"KELVARIN_NUM_THREADS": "4", "KELVARIN_THREAD_STACK_SIZE": str(1 << 40)}
    assert set(worker_stack_sizes(harness(impossible).stdout)) <= {2 << 20}


@pytest.mark.parametrize("value", ["0", "-3", "abc", ""])
def test_unusable_worker_count_falls_back_to_the_processor_count(harness, value):
    r = harness({"KELVARIN_NUM_THREADS": value})
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[0] == f"WORKERS {len(os.sched_getaffinity(0))}"


MODULE_SCRIPT = textwrap.dedent("""
    import os, numpy as np, kelvarin
    x = np.linspace(-30.0, 30.0, 1_000_003)
    before = len(os.listdir('/proc/self/task'))
    out = kelvarin.gelu(x)
    added = len(os.listdir('/proc/self/task')) - before
    print(added, out.view(np.uint64).sum(dtype=np.uint64), kelvarin.mse_loss(x, x * 0.5))
""")


def test_worker_counts_one_and_many_give_the_same_results(run_python_ok):
    results = {}
    for workers in ("1", "3"):
        r = run_python_ok(MODULE_SCRIPT, env={"KELVARIN_NUM_THREADS": workers})
        added, checksum, loss = r.stdout.split()
        results[workers] = (checksum, float(loss))
        assert 0 <= int(added) <= int(workers) - 1
    assert results["1"][0] == results["3"][0]
    assert results["1"][1] == pytest.approx(results["3"][1], rel=1e-12)


@pytest.mark.forks
def test_forked_child_runs_pooled_work_through_the_module(run_python_ok):
    code = textwrap.dedent("""
        import os, warnings, numpy as np, kelvarin
        warnings.simplefilter('ignore', DeprecationWarning)
        x = np.linspace(-5.0, 5.0, 1_000_000)
        expected = kelvarin.sigmoid(x)          # the pool exists before the fork
        pid = os.fork()
        if pid == 0:
            ok = np.array_equal(kelvarin.sigmoid(x), expected) and kelvarin.mse_loss(x, x) == 0.0
            os._exit(0 if ok else 7)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), np.array_equal(kelvarin.sigmoid(x), expected))
    """)
    r = run_python_ok(code, timeout=120)
    assert r.stdout.split() == ["0", "True"]


# Race: callers from several Python threads enter the pool at once (the lock is released
# during the work), each must get exactly its own result.
def test_concurrent_callers_share_the_pool():
    inputs = [np.random.default_rng(s).normal(size=200_000) for s in range(6)]
    expected = [kelvarin.tanh(x) for x in inputs]

    def worker(k):
        for _ in range(5):
            out = kelvarin.tanh(inputs[k])
        return out

    results = run_in_threads(len(inputs), worker)
    for got, want in zip(results, expected):
        assert_same_bits(got, want, any_nan=False)


STALL_SCRIPT = textwrap.dedent("""
    import threading, numpy as np, kelvarin
    t = kelvarin.Tensor(np.full(4_000_000, -1.0))
    x = np.linspace(-1.0, 1.0, 4_000_000)
    start = threading.Barrier(4)
    def work(k):
        start.wait()
        for _ in range(40):
            if k % 2:
                try:
                    t.relu_inplace()
                except RuntimeError:
                    pass
            else:
                kelvarin.sigmoid(x)
    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    print("done")
""")


# Regression (callers stalled in a shared arena): several Python threads entering the pool
# at once, in-place and mapping work mixed, must all finish; a stall ends in the timeout.
def test_mixed_concurrent_callers_all_finish(run_python_ok):
    r = run_python_ok(STALL_SCRIPT, timeout=300)
    assert r.stdout.strip() == "done"
