"""Tensor.rand and Tensor.randn: seeded reproducibility, argument errors, unseeded draws."""

import numpy as np
import pytest
import scipy.stats

import kelvarin
from reference.random_draws import rand_values, randn_values
from support import native_driver, outputs_at_worker_counts, panic_message, run_in_threads

Tensor = kelvarin.Tensor
SEED0_UNIFORM = [0.7311134158637046, 0.7734601843532382, 0.025844634233355035, 0.5841592619362002]
SEED42_NORMAL = [0.06942791836196335, 0.13293812199412544, 0.2625763573739537, -0.22530087839099155]
METHODS = [Tensor.rand, Tensor.randn]


# --- seeded -------------------------------------------------------------------------------

def test_rand_2x2_seed_0():
    t = Tensor.rand([2, 2], seed=0)
    assert t.shape == [2, 2] and t.strides == [2, 1]
    assert t.to_list() == [SEED0_UNIFORM[:2], SEED0_UNIFORM[2:]]


def test_randn_4_seed_42():
    assert Tensor.randn([4], 42).to_list() == SEED42_NORMAL


@pytest.mark.parametrize("method", METHODS)
def test_values_depend_on_seed_and_count_not_on_the_split(method):
    flat = method([4], seed=7).data.tolist()
    assert method([2, 2], seed=7).data.tolist() == flat
    assert method([1, 4, 1], seed=7).data.tolist() == flat
    assert method([3], seed=7).data.tolist() == flat[:3]


def test_zero_dimensional_tensor_with_seed_0():
    t = Tensor.rand([], seed=0)
    assert t.shape == [] and t.strides == []
    assert t.to_list() == SEED0_UNIFORM[0]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("seed", [None, 3])
def test_empty_shape_with_a_zero(method, seed):
    t = method([0, 5], seed=seed)
    assert t.shape == [0, 5] and t.strides == [5, 1]
    assert t.data.size == 0 and t.to_list() == []


@pytest.mark.parametrize("method", METHODS)
def test_zero_size_beside_huge_sizes_is_empty(method):
    t = method([2**32, 2**32, 0], seed=1)
    assert t.shape == [2**32, 2**32, 0]
    assert t.data.size == 0


@pytest.mark.parametrize("method, reference", [(Tensor.rand, rand_values), (Tensor.randn, randn_values)])
@pytest.mark.parametrize("n", [9_999, 10_000])
def test_seeded_values_around_the_parallel_threshold(method, reference, n):
    assert method([n], seed=5).data.tolist() == reference(5, n)


def test_seeded_values_do_not_depend_on_worker_count(run_python_ok):
    code = (
        "import hashlib, kelvarin\n"
        "a = kelvarin.Tensor.rand([300_000], seed=8).data\n"
        "b = kelvarin.Tensor.randn([300_000], seed=8).data\n"
        "print(hashlib.sha256(a.tobytes() + b.tobytes()).hexdigest())\n"
    )
    one, four = outputs_at_worker_counts(run_python_ok, code, ["1", "4"])
    assert one == four


def test_callable_on_an_instance_without_touching_it():
    t = Tensor.rand([2], seed=1)
    assert t.rand([2], seed=0).data.tolist() == SEED0_UNIFORM[:2]
    assert t.randn(shape=[1], seed=42).to_list() == SEED42_NORMAL[:1]
    assert t.data.tolist() == rand_values(1, 2)


def test_result_is_a_new_tensor_each_call():
    a = Tensor.rand([3], seed=0)
    b = Tensor.rand([3], seed=0)
    assert a is not b and a.data.tolist() == b.data.tolist()


# --- argument errors ----------------------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"shape": [2], "seed": -1}, OverflowError, None),
        ({"shape": [2], "seed": 2**64}, OverflowError, None),
        ({"shape": [2], "seed": 1.5}, TypeError, r"^argument 'seed': "),
        ({"shape": [2], "seed": "1"}, TypeError, r"^argument 'seed': "),
        ({"shape": [-1]}, OverflowError, None),
        ({"shape": "ab"}, TypeError, r"^argument 'shape': "),
        ({"shape": 3}, TypeError, r"^argument 'shape': "),
        ({"shape": [1.0]}, TypeError, r"^argument 'shape': "),
        ({"seed": 1}, TypeError, None),
        ({"shape": [1], "size": 1}, TypeError, None),
    ],
)
def test_argument_errors(method, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        method(**kwargs)


def test_shape_is_converted_before_seed():
    with pytest.raises(OverflowError):
        Tensor.rand([-1], seed=1.5)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("seed", [None, 0])
@pytest.mark.parametrize("shape", [[2**32, 2**32], [2**60], [2**62, 4], [2**31, 2**31]])
def test_capacity_overflow(method, seed, shape):
    assert panic_message(lambda: method(shape, seed=seed)) == "capacity overflow"


def test_docs():
    assert Tensor.rand.__text_signature__ == "($cls, shape, seed=None)"
    assert Tensor.randn.__text_signature__ == "($cls, shape, seed=None)"


# --- unseeded -----------------------------------------------------------------------------

@pytest.mark.parametrize("seed_kwargs", [{}, {"seed": None}])
def test_unseeded_rand_in_range_and_fresh(seed_kwargs):
    a = Tensor.rand([1000], **seed_kwargs).data
    b = Tensor.rand([1000], **seed_kwargs).data
    assert a.min() >= 0.0 and a.max() < 1.0
    assert not np.array_equal(a, b)


@pytest.mark.parametrize("n", [1, 2, 9_999, 10_000])
def test_unseeded_small_and_threshold_sizes(n):
    a = Tensor.rand([n]).data
    b = Tensor.randn([n]).data
    assert a.shape == (n,) and b.shape == (n,)
    assert np.all((a >= 0.0) & (a < 1.0)) and np.all(np.isfinite(b))


def test_unseeded_zero_and_one_element():
    assert Tensor.rand([0]).data.size == 0
    assert Tensor.randn([]).shape == []
    one = {Tensor.rand([1]).to_list()[0] for _ in range(4)}
    assert len(one) == 4


def test_unseeded_uniform_moments():
    v = Tensor.rand([1_000_000]).data
    # Standard errors: mean 2.9e-4, variance 7.5e-5.
    assert abs(v.mean() - 0.5) < 0.003
    assert abs(v.var() - 1.0 / 12.0) < 0.001


def test_unseeded_normal_moments():
    v = Tensor.randn([1_000_000]).data
    assert abs(v.mean()) < 0.006
    assert abs(v.var() - 1.0) < 0.01
    assert abs(np.mean(v**3)) < 0.03
    assert abs(np.mean(v**4) - 3.0) < 0.1
    # The tail beyond R holds about 2.6e-4 of the mass.
    assert 100 < np.count_nonzero(np.abs(v) > 3.654152885361009) < 420


def test_seeded_normal_matches_the_normal_distribution():
    v = Tensor.randn([200_000], seed=99).data
    assert scipy.stats.kstest(v, "norm").pvalue > 1e-4


def test_unseeded_draws_differ_between_python_threads():
    # Race: two threads must never share a per-thread generator (same stream twice).
    results = run_in_threads(4, lambda k: (Tensor.rand([1]).to_list()[0], Tensor.randn([5000]).data))
    firsts = [r[0] for r in results]
    assert len(set(firsts)) == 4
    for i in range(4):
        for j in range(i + 1, 4):
            assert not np.array_equal(results[i][1], results[j][1])


@pytest.mark.forks
@pytest.mark.parametrize("workers", ["1", "3"])
def test_forked_child_differs_from_parent(run_python_ok, workers):
    code = (
        "import os, kelvarin\n"
        "kelvarin.Tensor.rand([50_000])\n"  # the parent's generators exist and hold buffered words
        "r, w = os.pipe()\n"
        "pid = os.fork()\n"
        "vals = kelvarin.Tensor.rand([1]).data.tolist() + kelvarin.Tensor.rand([20_000]).data.tolist()[:8]\n"
        "line = repr(vals)\n"
        "if pid == 0:\n"
        "    os.write(w, line.encode()); os._exit(0)\n"
        "os.waitpid(pid, 0)\n"
        "child = os.read(r, 1 << 20).decode()\n"
        "print(child != line)\n"
        "print(sorted(set(eval(child)) & set(vals)))\n"
    )
    r = run_python_ok(code, env={"KELVARIN_NUM_THREADS": workers})
    assert r.stdout.split("\n")[:2] == ["True", "[]"]


def test_large_unseeded_draw_spans_many_rekeys():
    # Each thread rekeys every 64 KiB (8192 values); a long draw must stay well spread.
    v = Tensor.rand([2_000_000]).data
    counts, _ = np.histogram(v, bins=16, range=(0.0, 1.0))
    assert counts.min() > 120_000 and counts.max() < 130_000
    assert np.unique(v).size > 1_999_000


# --- entropy failures ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def getrandom_shim():
    return str(native_driver("libgetrandom_shim.so"))


def run_with_failing_entropy(run_python_ok, shim, body, workers="1"):
    import os

    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), shim) if p)
    code = (
        "import os, kelvarin\n"
        "def attempt(f):\n"
        "    try:\n"
        "        f()\n"
        "    except BaseException as e:\n"
        "        print(type(e).__name__ + ' | ' + str(e))\n"
        "    else:\n"
        "        print('no error')\n" + body
    )
    return run_python_ok(code, env={"LD_PRELOAD": preload, "PYTHONHASHSEED": "0", "KELVARIN_NUM_THREADS": workers})


def test_entropy_failure_on_first_use(run_python_ok, getrandom_shim):
    r = run_with_failing_entropy(run_python_ok, getrandom_shim, (
        "os.environ['KV_TEST_GETRANDOM'] = 'fail'\n"
        "attempt(lambda: kelvarin.Tensor.rand([1]))\n"
        "attempt(lambda: kelvarin.dropout(kelvarin.Tensor.rand([3], seed=0).data, 0.5))\n"
        "print(kelvarin.Tensor.rand([2], seed=0).to_list())\n"  # seeded draws need no entropy
        "del os.environ['KV_TEST_GETRANDOM']\n"
        "attempt(lambda: kelvarin.Tensor.rand([1]))\n"
    ))
    lines = r.stdout.splitlines()
    message = "PanicException | could not initialise the per-thread random generator: "
    assert lines[0].startswith(message) and lines[0].endswith("(os error 5)")
    assert lines[1].startswith(message)
    assert lines[2] == str(SEED0_UNIFORM[:2])
    assert lines[3] == "no error"


def test_entropy_failure_when_rekeying(run_python_ok, getrandom_shim):
    # One thread's generator serves 8,192 values per key; the next value needs a new one.
    r = run_with_failing_entropy(run_python_ok, getrandom_shim, (
        "kelvarin.Tensor.rand([1])\n"
        "os.environ['KV_TEST_GETRANDOM'] = 'fail'\n"
        "attempt(lambda: kelvarin.Tensor.rand([1]))\n"
        "attempt(lambda: [kelvarin.Tensor.rand([1]) for _ in range(8_200)])\n"
    ))
    lines = r.stdout.splitlines()
    assert lines[0] == "no error"
    assert lines[1] == "PanicException | Reseeding RNG failed: Input/output error (os error 5)"


def test_single_element_is_drawn_on_the_calling_thread(run_python_ok, getrandom_shim):
    # A new Python thread has no generator of its own yet; the pool's workers do. With
    # the entropy source failing, one element must fail on the caller, never reach a worker.
    r = run_with_failing_entropy(run_python_ok, getrandom_shim, (
        "import threading\n"
        "kelvarin.Tensor.rand([1_000_000])\n"
        "os.environ['KV_TEST_GETRANDOM'] = 'fail'\n"
        "t = threading.Thread(target=attempt, args=(lambda: kelvarin.Tensor.rand([1]),))\n"
        "t.start(); t.join()\n"
    ), workers="4")
    assert r.stdout.startswith("PanicException | could not initialise the per-thread random generator: ")
