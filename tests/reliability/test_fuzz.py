"""Hostile arguments against every public name, each batch in its own process so that a
crash or an abort fails the test with the call that caused it instead of ending the run."""

import json
import os
import pathlib
import resource
import subprocess
import sys

import pytest

import kelvarin

HERE = pathlib.Path(__file__).resolve().parent
SANITIZED = bool(os.environ.get("KELVARIN_SANITIZED"))
CALLS_PER_NAME = 60 if SANITIZED else 600
SEEDS = [1, 2] if SANITIZED else [1, 2, 3]

BATCHES = {
    "list_and_number": kelvarin.__all__[:21],
    "clustering_and_linalg": kelvarin.__all__[21:26],
    "activations": kelvarin.__all__[26:39],
    "formulas": kelvarin.__all__[39:50],
    "classes": ["Tensor", "KelvHashMap"],
}


def cap_address_space():
    # A call that really tries a huge buffer gets MemoryError (reported) rather than
    # pushing the machine into swap. The sanitizer reserves terabytes of address space.
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def run_batch(seed, names, tmp_path, calls=CALLS_PER_NAME, env=None):
    progress = tmp_path / f"progress-{seed}.txt"
    proc = subprocess.run(
        [sys.executable, str(HERE / "fuzz_worker.py"), str(seed), str(calls), str(progress), *names],
        capture_output=True, text=True, timeout=300, preexec_fn=cap_address_space,
        env={**os.environ, **(env or {})})
    last = progress.read_text().splitlines()[-1:] if progress.exists() else ["<nothing>"]
    return proc, last


def test_batches_cover_every_public_name():
    assert sorted(sum(BATCHES.values(), [])) == sorted(kelvarin.__all__)
    assert len(kelvarin.__all__) == 52


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("batch", sorted(BATCHES))
def test_hostile_arguments_raise_only_documented_exceptions(batch, seed, tmp_path):
    proc, last = run_batch(seed, BATCHES[batch], tmp_path)
    assert proc.returncode >= 0, f"fuzz process died with signal {-proc.returncode} during: {last[0]}\n" \
                                 f"{proc.stderr[-3000:]}"
    violations = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    assert not violations, "\n".join(f"{v['call']} -> {v['error']}" for v in violations[:20])
    assert proc.returncode == 0, f"after {last[0]}:\n{proc.stderr[-3000:]}"


def test_batches_also_survive_on_a_single_worker(tmp_path):
    proc, last = run_batch(7, kelvarin.__all__[26:50] + ["Tensor"], tmp_path, calls=CALLS_PER_NAME // 3,
                           env={"KELVARIN_NUM_THREADS": "1"})
    assert proc.returncode == 0, f"{last[0]}\n{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}"


REENTRANT = r"""
import numpy as np, kelvarin as k

class Key:
    def __init__(self, m, action):
        self.m, self.action = m, action
    def __index__(self):
        self.action(self.m)
        return 5

m = k.KelvHashMap()
m.insert(1, 1)
for action, expected in [(lambda m: m.get(1), "Already mutably borrowed"),
                         (lambda m: m.insert(2, 2), "Already borrowed"),
                         (lambda m: len(m), "Already mutably borrowed")]:
    try:
        m.insert(Key(m, action), 0)
        print("no error")
    except RuntimeError as exc:
        print(str(exc) == expected)
print(m.items() == [(1, 1)])
# A conversion hook that faults inside the module: the fault comes back out of the outer call.
class Divides:
    def __index__(self):
        k.mod_pow(2, 2, 0)
try:
    k.gcd(Divides(), 1)
except BaseException as exc:
    print(type(exc).__name__, exc)
print(k.gcd(4, 6))
"""


def test_hooks_that_reenter_the_module_get_the_documented_errors(run_python):
    r = run_python(REENTRANT)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.splitlines() == ["True", "True", "True", "True",
                                     "PanicException attempt to calculate the remainder with a divisor of zero", "2"]


SUBINTERPRETERS = r"""
import _xxsubinterpreters as si
import kelvarin
for isolated in (False, True):
    iid = si.create(isolated=isolated)
    try:
        si.run_string(iid, "import kelvarin")
        print("imported")
    except si.RunFailedError as exc:
        print("ImportError" in str(exc))
    si.destroy(iid)
print(kelvarin.gcd(12, 18))
"""


def test_second_interpreter_is_refused_without_harm(run_python):
    r = run_python(SUBINTERPRETERS)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["True", "True", "6"]
