"""The same computations in fresh processes with the worker-count setting at 1 and at the
processor count: element-wise results agree to the bit, parallel sums within rounding, and
seeded draws (which never use the pool) exactly."""

import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support import SANITIZED, skip_if_sanitized


COMPUTE = textwrap.dedent(r"""
    import pickle, sys
    import numpy as np
    import kelvarin as k

    rng = np.random.default_rng(17)
    n = 20_000                                   # every array routine takes its pool path
    x = rng.standard_normal(n)
    y = rng.standard_normal(n)
    p = rng.uniform(0.01, 0.99, n)
    q = rng.uniform(0.01, 0.99, n)
    rows = rng.standard_normal((12_000, 4))
    labels = rng.integers(0, 4, 12_000)
    out = {}
    for name in ["relu", "relu_derivative", "gelu", "silu", "silu_derivative", "sigmoid",
                 "sigmoid_derivative", "tanh", "tanh_derivative"]:
        out[name] = getattr(k, name)(x)
    for name in ["leaky_relu", "leaky_relu_derivative", "elu", "elu_derivative"]:
        out[name] = getattr(k, name)(x, 0.3)
    out["softmax"] = k.softmax(rows)
    out["softmax_cross_entropy"] = k.softmax_cross_entropy(rows, labels)
    out["one_hot"] = k.one_hot(labels, 4)
    out["sums"] = [k.mse_loss(x, y), k.mae_loss(x, y), k.bce_loss(p, q), k.categorical_cross_entropy(p, q)]
    params, vel = x.copy(), np.zeros(n)
    k.sgd_momentum_step(params, y, vel, 0.1, 0.9)
    out["sgd"] = (params, vel)
    params, m, v = x.copy(), np.zeros(n), np.zeros(n)
    k.adam_step(params, y, m, v, 0.01, 0.9, 0.999, 1e-8, 3)
    out["adam"] = (params, m, v)
    grads = y.copy()
    out["clip_norm"] = k.clip_grad_norm(grads, 0.5)
    out["clipped"] = grads
    out["dropout_seeded"] = k.dropout(x, 0.3, 99)
    out["rand_seeded"] = k.Tensor.rand([n], 5).to_list()
    out["randn_seeded"] = k.Tensor.randn([100, 200], 5).to_list()
    t = k.Tensor(x.reshape(100, 200))
    u = k.Tensor(y.reshape(100, 200))
    out["tensor_ops"] = [t.add(u).to_list(), t.sub(u).to_list(), t.mul_elementwise(u).to_list(),
                         t.mul_scalar(1.5).to_list(), t.relu_derivative().to_list(),
                         t.matmul(u, transpose_b=True).to_list()]
    w = k.Tensor(x.reshape(100, 200))
    w.add_bias_inplace(y[:200])
    w.relu_inplace()
    out["tensor_inplace"] = w.to_list()
    pts = rows[:, :2].tolist()
    out["kmeans"] = k.kmeans(pts, 5, 8, 0.0)
    out["pairwise"] = (k.pairwise_manhattan(pts[:10_000], pts[:3]), k.pairwise_cosine(pts[:10_000], pts[:3]))
    out["parallel_sort"] = k.parallel_sort(rng.integers(-10**9, 10**9, 60_000).tolist())
    out["unseeded_dropout_shape"] = k.dropout(x, 0.5).shape
    sys.stdout.buffer.write(pickle.dumps(out))
""")


def compute(workers):
    proc = subprocess.run([sys.executable, "-c", COMPUTE], capture_output=True, timeout=300,
                          env={**os.environ, "KELVARIN_NUM_THREADS": str(workers)})
    assert proc.returncode == 0, proc.stderr.decode()[-3000:]
    return pickle.loads(proc.stdout)


@pytest.fixture(scope="module")
def results():
    counts = [1, len(os.sched_getaffinity(0))]
    if not SANITIZED:
        counts.append(3)                         # a count that divides nothing evenly
    return {c: compute(c) for c in counts}


SUMMED = {"sums", "clip_norm", "clipped", "softmax_cross_entropy", "kmeans"}


def test_element_wise_and_seeded_results_match_to_the_bit(results):
    one, *others = results.values()
    for other in others:
        for key in one:
            if key in SUMMED:
                continue
            assert pickle.dumps(one[key]) == pickle.dumps(other[key]), key


def test_parallel_sums_agree_within_rounding(results):
    one, *others = results.values()
    for other in others:
        np.testing.assert_allclose(other["sums"], one["sums"], rtol=1e-12)
        assert other["clip_norm"] == pytest.approx(one["clip_norm"], rel=1e-12)
        np.testing.assert_allclose(other["clipped"], one["clipped"], rtol=1e-12)
        loss_one, grad_one = one["softmax_cross_entropy"]
        loss, grad = other["softmax_cross_entropy"]
        assert loss == pytest.approx(loss_one, rel=1e-12)
        assert np.array_equal(grad, grad_one)
        (cent_one, lab_one), (cent, lab) = one["kmeans"], other["kmeans"]
        assert lab == lab_one
        np.testing.assert_allclose(cent, cent_one, rtol=1e-12)


SETTINGS_SCRIPT = textwrap.dedent(r"""
    import numpy as np
    import kelvarin as k
    x = np.linspace(-1.0, 1.0, 20_000)
    ints = list(range(60_000, 0, -1))
    for _ in range(3):
        assert np.array_equal(k.sigmoid(x), k.sigmoid(x[:20_000].copy()))
        assert k.parallel_sort(ints) == sorted(ints)
    print("ok")
""")


@pytest.mark.parametrize("workers", ["0", "-3", "abc", "", " 4", "2.5", "18446744073709551617"])
def test_unreadable_worker_count_settings_fall_back(run_python_ok, workers):
    assert run_python_ok(SETTINGS_SCRIPT, env={"KELVARIN_NUM_THREADS": workers}).stdout.strip() == "ok"


@pytest.mark.parametrize("stack", ["0", "abc", "16384", str(64 << 20)])
def test_thread_stack_size_settings_keep_the_process_alive(run_python_ok, stack):
    assert run_python_ok(SETTINGS_SCRIPT, env={"KELVARIN_THREAD_STACK_SIZE": stack}).stdout.strip() == "ok"


STARVED_SCRIPT = textwrap.dedent(r"""
    import resource, numpy as np, kelvarin as k
    # Room for a few 256 MiB worker stacks but not for 64: some workers start, later ones fail.
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    x = np.linspace(-1.0, 1.0, 200_000)
    outcomes = set()
    for _ in range(20):
        try:
            k.sigmoid(x)
            outcomes.add("ok")
        except BaseException as exc:
            outcomes.add(type(exc).__name__)
    print(sorted(outcomes))
""")


@skip_if_sanitized("the sanitizer needs far more address space than the cap leaves")
def test_worker_thread_start_failure_does_not_abort_the_process(run_python_ok):
    # The pool used to ask for workers the system could not start; the refusal then met a
    # worker thread, where it ended the process.
    r = run_python_ok(STARVED_SCRIPT, env={"KELVARIN_NUM_THREADS": "64",
                                           "KELVARIN_THREAD_STACK_SIZE": str(256 << 20)})
    assert set(eval(r.stdout.strip())) <= {"ok", "PanicException"}


TOLERANT_SCRIPT = textwrap.dedent(r"""
    import os
    import numpy as np
    import kelvarin as k
    x = np.linspace(-1.0, 1.0, 20_000)
    ints = list(range(60_000, 0, -1))
    # Below the pool threshold the pieces run on the calling thread: the same bits.
    sequential = np.concatenate([k.sigmoid(x[i:i + 5_000].copy()) for i in range(0, 20_000, 5_000)])
    before = len(os.listdir("/proc/self/task"))
    outcomes = set()
    for call, check in [(lambda: k.sigmoid(x), lambda r: np.array_equal(r, sequential)),
                        (lambda: k.parallel_sort(ints), lambda r: r == sorted(ints))] * 3:
        try:
            outcomes.add("ok" if check(call()) else "wrong")
        except BaseException as exc:
            outcomes.add(type(exc).__name__)
    # parallel_sort joins its threads before it returns, but a thread just joined can stay
    # listed for a moment: the fewest seen over a few milliseconds.
    import time
    def listed():
        time.sleep(0.001)
        return len(os.listdir("/proc/self/task"))
    after = min(listed() for _ in range(20))
    print(after - before, " ".join(sorted(outcomes)))
""")


# A stack the system would refuse: below its minimum the setting is raised to it; one it
# could never map falls back to the default. Either way the pool keeps its workers and
# parallel_sort its threads, so every call succeeds.
@pytest.mark.parametrize("stack", ["1", "4096", str(1 << 63), str(1 << 40)],
                         ids=["1", "4096", "2^63", "1TiB"])
def test_stack_sizes_the_system_cannot_give_still_run_in_parallel(run_python_ok, stack):
    r = run_python_ok(TOLERANT_SCRIPT, env={"KELVARIN_THREAD_STACK_SIZE": stack, "KELVARIN_NUM_THREADS": "3"})
    assert r.stdout.split() == ["2", "ok"]
