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
from support import SANITIZED

HERE = pathlib.Path(__file__).resolve().parent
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


def test_hooks_that_reenter_the_module_get_the_documented_errors(run_python_ok):
    r = run_python_ok(REENTRANT)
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


def test_second_interpreter_is_refused_without_harm(run_python_ok):
    # 3.13 renamed the private module that makes sub-interpreters, and changed its calls.
    pytest.importorskip("_xxsubinterpreters")
    r = run_python_ok(SUBINTERPRETERS)
    assert r.stdout.split() == ["True", "True", "6"]


# The fuzz batches use small inputs; this drives the pool paths (at least 10,000 elements or
# rows) with NaN, infinities, signed zeros and extremes, strided, read-only and overlapping
# arrays, and a fault raised on a pool worker (the short k-means point).
POOL_PATHS = r"""
import numpy as np, kelvarin as k, math, warnings
warnings.simplefilter("ignore")
rng = np.random.default_rng(0)
n = 12_000
specials = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 5e-324, 1e308, -1e308])
x = rng.choice(specials, n)
out = []
def call(name, f):
    try:
        r = f(); out.append((name, "ok"))
    except BaseException as e:
        out.append((name, f"{type(e).__name__}: {str(e)[:80]}"))
for name in ["relu","relu_derivative","gelu","silu","silu_derivative","sigmoid","sigmoid_derivative","tanh","tanh_derivative"]:
    f = getattr(k, name)
    call(name, lambda: f(x)); call(name+"[::2]", lambda: f(np.tile(x, 2)[::2]))
    ro = x.copy(); ro.setflags(write=False); call(name+" ro", lambda: f(ro))
for name in ["mse_loss","mae_loss","bce_loss","categorical_cross_entropy"]:
    f = getattr(k, name); call(name, lambda: f(x, x[::-1].copy())); call(name+" same", lambda: f(x, x))
x2 = x.reshape(-1, 4)
call("softmax", lambda: k.softmax(x2))
call("sce", lambda: k.softmax_cross_entropy(x2, rng.integers(-1, 5, len(x2))))
call("sce ok", lambda: k.softmax_cross_entropy(x2, rng.integers(0, 4, len(x2))))
p = x.copy(); call("sgd", lambda: k.sgd_momentum_step(p, x, np.zeros(n), np.nan, np.inf))
call("sgd overlap", lambda: k.sgd_momentum_step(p, x, p[::-1], 0.1, 0.9))
call("adam", lambda: k.adam_step(x.copy(), x, np.zeros(n), np.zeros(n), 0.1, 0.9, 0.999, 0.0, 0))
call("adam t<0", lambda: k.adam_step(x.copy(), x, np.zeros(n), np.zeros(n), 0.1, 1.0, 1.0, 0.0, -5))
call("clip", lambda: k.clip_grad_norm(x.copy(), np.nan))
call("clip0", lambda: k.clip_grad_norm(x.copy(), 0.0))
call("dropout", lambda: k.dropout(x, 0.5))
pts = [[float(i % 7), float(i % 3)] for i in range(n)]
pts[10_500] = [1.0]
call("kmeans short point (pool)", lambda: k.kmeans(pts, 3, 2, 0.0))
pts[10_500] = [1.0, 2.0, 3.0]
call("kmeans long point", lambda: k.kmeans(pts, 3, 2, 0.0))
pts2 = [[float('nan'), 1.0]] * n
call("kmeans nan", lambda: k.kmeans(pts2, 3, 5, -1.0))
call("pairwise ragged", lambda: k.pairwise_manhattan([[1.0]*3, [1.0]] * 6000, [[], [1.0, 2.0]]))
call("cosine", lambda: k.pairwise_cosine([[0.0, 0.0]] * n, [[0.0, 0.0], [np.nan, 1.0]]))
t = k.Tensor(x.reshape(100, 120))
call("t ops", lambda: (t.add(t), t.sub(t), t.mul_elementwise(t), t.mul_scalar(np.nan), t.relu_derivative(), t.matmul(t, transpose_b=True)))
call("t inplace", lambda: (t.relu_inplace(), t.add_bias_inplace(np.full(120, np.inf))))
call("t matmul mismatch", lambda: t.matmul(t))
call("one_hot big", lambda: k.one_hot(rng.integers(0, 10, n), 10))
call("one_hot neg", lambda: k.one_hot(rng.integers(-1, 10, n), 10))
for name, r in out:
    if r != "ok": print(name, "->", r)
print("done", k.gcd(4, 6))
"""


def test_pool_paths_survive_special_values_and_worker_faults(run_python_ok):
    r = run_python_ok(POOL_PATHS, timeout=600 if SANITIZED else 180)
    assert r.stdout.splitlines() == [
        "sce -> ValueError: target class index out of range for logits.shape[1]",
        "sgd overlap -> PanicException: an operation that must succeed failed: AlreadyBorrowed",
        "kmeans short point (pool) -> PanicException: index out of bounds: the len is 1 but the index is 1",
        "t matmul mismatch -> ValueError: Dimension mismatch for multiplication: 120 vs 100.",
        "one_hot neg -> ValueError: class index out of range for num_classes",
        "done 2",
    ]
