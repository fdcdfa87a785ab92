"""Every public name called 10^4 times on typical and on failing arguments: the reference
counts of the arguments and of the result (or exception) type stay as they were, the
resident size stays flat (where a lost native buffer would show), and so does Python
memory under tracemalloc. Inputs are large enough that losing one result or scratch buffer
per call adds up to tens of megabytes."""

import gc
import math
import os
import sys
import tracemalloc

import numpy as np
import pytest

import kelvarin
from support import SANITIZED, is_panic

CALLS = 1_000 if SANITIZED else 10_000
WARMUP = 200
PAGE = os.sysconf("SC_PAGE_SIZE")

T = kelvarin.Tensor
M = kelvarin.KelvHashMap


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def ro(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def vec(n=1000, seed=0):
    return np.random.default_rng(seed).uniform(-2, 2, n)


def probs(n=1000):
    return np.random.default_rng(1).uniform(0.05, 0.95, n)


def filled_map():
    m = M()
    for i in range(50):
        m.insert(i, i * i)
    return m


class ReenterMap:
    """A key whose conversion meets the map's own exclusive hold."""

    def __init__(self, m):
        self.m = m

    def __index__(self):
        self.m.get(1)
        return 1


ILIST = list(range(300, 0, -1))
FLIST = [float(v) for v in ILIST]
MAT = [[float((i * 7 + j) % 11) + (i == j) * 20 for j in range(12)] for i in range(12)]
RAGGED = [[1.0, 2.0], [3.0]]
NAN = math.nan

# name: (callable, typical arguments, failing arguments, expected exception of the failure)
CASES = {
    "quicksort": (kelvarin.quicksort, (ILIST,), ([1] * 400 + ["x"],), TypeError),
    "quicksort_f64": (kelvarin.quicksort_f64, (FLIST,), (FLIST + [None],), TypeError),
    "mergesort": (kelvarin.mergesort, (ILIST,), (ILIST + [2**63],), OverflowError),
    "parallel_sort": (kelvarin.parallel_sort, (ILIST,), (ILIST + [1.5],), TypeError),
    "binary_search": (kelvarin.binary_search, (sorted(ILIST), 250), (sorted(ILIST), "x"), TypeError),
    "kth_smallest": (kelvarin.kth_smallest, (ILIST, 10), (ILIST, 10**6), IndexError),
    "top_k": (kelvarin.top_k, (ILIST, 10), (ILIST, -1), OverflowError),
    "dedup": (kelvarin.dedup, (ILIST,), (ILIST + [None],), TypeError),
    "levenshtein": (kelvarin.levenshtein, ("kitten" * 20, "sitting" * 20), ("abc", "\ud800"), UnicodeEncodeError),
    "gcd": (kelvarin.gcd, (2**40, 6**10), (2**63, 1), OverflowError),
    "lcm": (kelvarin.lcm, (12, 18), (-2**63, 7), "PanicException"),
    "mod_pow": (kelvarin.mod_pow, (3, 2**40, 10**9 + 7), (3, 4, 0), "PanicException"),
    "is_prime": (kelvarin.is_prime, (2**61 - 1,), (-1,), OverflowError),
    "sieve": (kelvarin.sieve, (3_000,), (2**63 - 1,), "PanicException"),
    "fibonacci": (kelvarin.fibonacci, (2**64 - 1,), (1.5,), TypeError),
    "mean": (kelvarin.mean, (FLIST,), (FLIST + ["x"],), TypeError),
    "median": (kelvarin.median, (FLIST,), (FLIST + [NAN],), "PanicException"),
    "variance": (kelvarin.variance, (FLIST,), (None,), TypeError),
    "std_dev": (kelvarin.std_dev, (FLIST,), ([[1.0]],), TypeError),
    "dot_product": (kelvarin.dot_product, (FLIST, FLIST), (FLIST, FLIST[:-1]), ValueError),
    "matmul": (kelvarin.matmul, (MAT, MAT), ([[1.0, 2.0], [3.0]], [[1.0], [1.0]]), "PanicException"),
    "kmeans": (kelvarin.kmeans, (MAT, 3, 5, 0.0), ([[1.0, 2.0], [3.0]], 2, 3, 0.0), "PanicException"),
    "pairwise_manhattan": (kelvarin.pairwise_manhattan, (MAT, MAT), (MAT, [[1.0, "x"]]), TypeError),
    "pairwise_cosine": (kelvarin.pairwise_cosine, (MAT, MAT), (None, MAT), TypeError),
    "determinant": (kelvarin.determinant, (MAT,), (RAGGED,), ValueError),
    "matrix_inverse": (kelvarin.matrix_inverse, (MAT,), ([[1.0, 2.0], [2.0, 4.0]],), ValueError),
    "softmax": (kelvarin.softmax, (vec().reshape(100, 10),), (vec()[::2].reshape(50, 10),), ValueError),
    "softmax_cross_entropy": (kelvarin.softmax_cross_entropy,
                              (vec().reshape(100, 10), np.arange(100, dtype=np.int64) % 10),
                              (vec().reshape(100, 10), np.full(100, 10, dtype=np.int64)), ValueError),
    "one_hot": (kelvarin.one_hot, (np.arange(100, dtype=np.int64) % 10, 10),
                (np.arange(3, dtype=np.int64), 2**62), "PanicException"),
    "mse_loss": (kelvarin.mse_loss, (vec(), vec(seed=1)), (vec(), vec(999)), ValueError),
    "categorical_cross_entropy": (kelvarin.categorical_cross_entropy, (probs(), probs()),
                                  (probs(), probs(10)), ValueError),
    "mae_loss": (kelvarin.mae_loss, (vec(), vec(seed=1)), (vec(), None), TypeError),
    "bce_loss": (kelvarin.bce_loss, (probs(), probs()), (probs(), probs()[::2]), ValueError),
    "sgd_momentum_step": (kelvarin.sgd_momentum_step, (vec(), vec(), np.zeros(1000), 1e-9, 0.9),
                          (ro(vec()), vec(), np.zeros(1000), 0.1, 0.9), "PanicException"),
    "adam_step": (kelvarin.adam_step, (vec(), vec(), np.zeros(1000), np.zeros(1000)),
                  (vec(), vec(), np.zeros(1000), np.zeros(1000), 0.1, 0.9, 0.999, 1e-8, 2**31), OverflowError),
    "clip_grad_norm": (kelvarin.clip_grad_norm, (vec(), 1e9), (ro(vec()), 1.0), "PanicException"),
    "dropout": (kelvarin.dropout, (vec(), 0.5, 3), (vec(), 1.5, None), ValueError),
    "Tensor": (T, (vec().reshape(10, 100),), (np.ones(3, dtype=np.float32),), TypeError),
    "Tensor.add": (T(vec()).add, (T(vec()),), (T(vec(10)),), ValueError),
    "Tensor.sub": (T(vec()).sub, (T(vec()),), (vec(),), TypeError),
    "Tensor.mul_elementwise": (T(vec()).mul_elementwise, (T(vec()),), (T(np.ones((2, 500))),), ValueError),
    "Tensor.mul_scalar": (T(vec()).mul_scalar, (2.5,), ("x",), TypeError),
    "Tensor.reshape": (T(vec()).reshape, ([10, 100],), ([7, 7],), ValueError),
    "Tensor.matmul": (T(vec().reshape(20, 50)).matmul, (T(vec().reshape(50, 20)),),
                      (T(vec().reshape(20, 50)),), ValueError),
    "Tensor.to_list": (T(vec(200)).to_list, (), (1,), TypeError),
    "Tensor.rand": (T.rand, ([1000],), ([2**32, 2**32],), "PanicException"),
    "Tensor.randn": (T.randn, ([10, 100], 7), ([-1],), OverflowError),
    "Tensor.add_bias_inplace": (T(np.zeros((10, 100))).add_bias_inplace, (np.zeros(100),),
                                (np.zeros(99),), ValueError),
    "Tensor.relu_inplace": (lambda t, *extra: t.relu_inplace(*extra), (T(vec().reshape(10, 100)),),
                            (T(vec()), 1), TypeError),
    "Tensor.relu_derivative": (T(vec()).relu_derivative, (), (None,), TypeError),
    "Tensor.data": (lambda t: t.data, (T(vec()),), (T(np.ones((2, 2))),), None),
    "KelvHashMap": (M, (), (1,), TypeError),
    "KelvHashMap.insert": (filled_map().insert, (7, 9), (2**63, 1), OverflowError),
    "KelvHashMap.get": (filled_map().get, (7,), ("7",), TypeError),
    "KelvHashMap.remove": (filled_map().remove, (1000,), (None,), TypeError),
    "KelvHashMap.contains": (filled_map().contains, (7,), (1.5,), TypeError),
    "KelvHashMap.keys": (filled_map().keys, (), (1,), TypeError),
    "KelvHashMap.values": (filled_map().values, (), (1,), TypeError),
    "KelvHashMap.items": (filled_map().items, (), (1,), TypeError),
    "KelvHashMap.__len__": (filled_map().__len__, (), (1,), TypeError),
}
_reentrant_map = filled_map()
CASES["KelvHashMap.insert(reentrant key)"] = (_reentrant_map.insert, (3, 3), (ReenterMap(_reentrant_map), 1),
                                              RuntimeError)
for _name in ("relu", "relu_derivative", "gelu", "silu", "silu_derivative", "sigmoid",
              "sigmoid_derivative", "tanh", "tanh_derivative"):
    CASES[_name] = (getattr(kelvarin, _name), (vec(),), (vec().astype(np.float32),), TypeError)
for _name in ("leaky_relu", "leaky_relu_derivative", "elu", "elu_derivative"):
    CASES[_name] = (getattr(kelvarin, _name), (vec(), 0.2), (vec(), "x"), TypeError)


def test_cases_cover_every_public_name():
    covered = {name.split(".")[0].split("(")[0] for name in CASES}
    assert covered == set(kelvarin.__all__)


def matches(exc, expected):
    if expected == "PanicException":
        return is_panic(exc)
    return expected is not None and isinstance(exc, expected)


def call_many(func, args, expected, count):
    outcome = None
    for _ in range(count):
        try:
            outcome = func(*args)
        except BaseException as exc:                                  # noqa: BLE001
            if not matches(exc, expected):
                raise
            outcome = exc
    if expected is not None:
        assert matches(outcome, expected), f"expected {expected}, got {outcome!r}"
    return outcome


def watched_objects(args, outcome):
    objs = list(args) + [type(outcome)]
    for a in args:
        if isinstance(a, (list, tuple)):
            objs.extend(a[:3])
    return objs


@pytest.mark.parametrize("failing", [False, True], ids=["typical", "failing"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_repeated_calls_leak_nothing(name, failing):
    func, good, bad, error = CASES[name]
    args = bad if failing else good
    expected = error if failing else None
    if failing and error is None:
        pytest.skip("no failing form")
    outcome = call_many(func, args, expected, WARMUP)
    watched = watched_objects(args, outcome)
    del outcome
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    rss_before = rss()
    outcome = call_many(func, args, expected, CALLS)
    del outcome
    gc.collect()
    rss_growth = rss() - rss_before
    assert [sys.getrefcount(o) for o in watched] == counts
    if not SANITIZED:
        assert rss_growth < 16 * 1024 * 1024, f"resident size grew by {rss_growth} bytes"
    # Python objects lost per call show in tracemalloc; it slows every allocation, so it
    # watches a fifth of the calls: one lost float per call would still be 48 KB.
    tracemalloc.start()
    try:
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0]
        outcome = call_many(func, args, expected, CALLS // 5)
        del outcome
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()
    assert traced_growth < 32 * 1024, f"Python memory grew by {traced_growth} bytes"


CHURN_SCRIPT = r"""
import gc, os, threading
import numpy as np
import kelvarin

os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(os.environ["CHURN_CPUS"])]))
PAGE = os.sysconf("SC_PAGE_SIZE")
x_small, x_pooled = np.ones(64), np.ones(20_000)
ints = list(range(300, 0, -1))


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def use():
    kelvarin.relu(x_pooled)                  # a pooled call from a thread that then ends
    kelvarin.dropout(x_small, 0.5)           # per-thread generator (unseeded: through the pool)
    kelvarin.Tensor.rand([1])
    kelvarin.quicksort(ints)                 # per-thread pivot generator


def churn(count):
    for _ in range(count):
        t = threading.Thread(target=use)
        t.start()
        t.join()
    gc.collect()
    return rss()


counts = [int(c) for c in os.environ["CHURN_COUNTS"].split()]
start = churn(200)
marks = [churn(c) for c in counts]
print(" ".join(str(m - start) for m in marks))
"""


# A thread's per-thread state (generators, pivot state and whatever the pool keeps for a
# calling thread) must go when the thread ends, however few processors the process has:
# a small machine once kept the pool's per-caller records of every thread that had ended.
@pytest.mark.parametrize("cpus, workers", [(1, None), (2, None), (2, "8")])
def test_short_lived_threads_release_their_per_thread_state(run_python_ok, cpus, workers):
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.skip(f"needs {cpus} logical processors")
    short, long = (300, 900) if SANITIZED else (3000, 9000)
    env = {"CHURN_CPUS": str(cpus), "CHURN_COUNTS": f"{short} {long}"}
    if workers:
        env["KELVARIN_NUM_THREADS"] = workers
    r = run_python_ok(CHURN_SCRIPT, env=env, timeout=900)
    after_short, after_both = (int(v) for v in r.stdout.split())
    if not SANITIZED:
        # A lost record of ~600 bytes per thread would be ~5 MB over 9,000 threads.
        assert after_short < 2 * 1024 * 1024, f"grew {after_short} bytes over {short} threads"
        assert after_both - after_short <= max(after_short, 0) + 1024 * 1024, (after_short, after_both)
