"""In-place tensor methods: relu_inplace and add_bias_inplace."""

import threading

import numpy as np
import pytest

from kelvarin import Tensor
from reference.tensor import add_bias, relu_clamp
from support import assert_same_bits, panic_message, run_in_threads

SIZES = [0, 1, 9_999, 10_000, 1_000_000]


def values(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n)
    specials = [-0.0, 0.0, np.nan, np.inf, -np.inf, -5e-324]
    if n:
        x[rng.integers(0, n, size=min(n, 12))] = np.resize(specials, min(n, 12))
    return x


# ---- relu_inplace ------------------------------------------------------------------------


def test_relu_inplace_example():
    t = Tensor(np.array([-1.0, -0.0, 0.0, 2.5, -np.inf, np.nan]))
    assert t.relu_inplace() is None
    # -0.0 is not below 0.0 and stays; NaN is unordered and stays.
    assert_same_bits(t.data, [0.0, -0.0, 0.0, 2.5, 0.0, np.nan])


@pytest.mark.parametrize("n", SIZES)
def test_relu_inplace_bits(n):
    x = values(n, n)
    t = Tensor(x)
    t.relu_inplace()
    assert_same_bits(t.data, np.where(x < 0.0, 0.0, x))
    if n <= 10_000:
        assert_same_bits(t.data, relu_clamp(x.tolist()))


def test_relu_inplace_paths_agree():
    x = values(10_000, 7)
    short, long = Tensor(x[:9_999]), Tensor(x)
    short.relu_inplace()
    long.relu_inplace()
    assert_same_bits(short.data, long.data[:9_999])


def test_relu_inplace_takes_no_arguments():
    with pytest.raises(TypeError):
        Tensor(np.ones(2)).relu_inplace(1)


# ---- add_bias_inplace --------------------------------------------------------------------


def test_add_bias_example():
    t = Tensor(np.arange(1.0, 7.0).reshape(2, 3))
    assert t.add_bias_inplace(np.array([10.0, 20.0, 30.0])) is None
    assert t.to_list() == [[11.0, 22.0, 33.0], [14.0, 25.0, 36.0]]


@pytest.mark.parametrize("bias", [np.array([1.0, 2.0, 3.0]), np.array([[1.0, 2.0, 3.0]]),
                                  np.array([[1.0], [2.0], [3.0]]),
                                  np.asfortranarray(np.array([[1.0], [2.0], [3.0]]))],
                         ids=["(3,)", "(1,3)", "(3,1)", "(3,1)F"])
def test_add_bias_shapes_accepted(bias):
    t = Tensor(np.zeros((2, 3)))
    t.add_bias_inplace(bias=bias)
    assert t.to_list() == [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]


def test_add_bias_fortran_bias_is_read_in_memory_order():
    # A Fortran (3, 2) bias for 6 columns: its memory run is its column-major order.
    bias = np.asfortranarray(np.arange(6, dtype=np.float64).reshape(3, 2))
    t = Tensor(np.zeros((1, 6)))
    t.add_bias_inplace(bias)
    assert t.to_list() == [bias.ravel(order="F").tolist()]


@pytest.mark.parametrize("rows, cols", [(3, 3333), (1, 9_999), (2, 5_000), (100, 100), (1_000, 1_000), (10_000, 1)])
def test_add_bias_bits_both_paths(rows, cols):
    rng = np.random.default_rng(rows + cols)
    x = rng.standard_normal((rows, cols))
    bias = rng.standard_normal(cols)
    bias[0] = np.nan
    t = Tensor(x)
    t.add_bias_inplace(bias)
    assert_same_bits(t.data, (bias[None, :] + x).ravel())


@pytest.mark.parametrize("shape", [[2, 3, 4], [2, 3, 1, 2], [4, 5, 1000], [5, 2, 999]])
def test_add_bias_higher_rank_is_per_channel(shape):
    # Element (i, j, rest...) gains bias[j] on both sides of the pool's threshold.
    rng = np.random.default_rng(len(shape))
    x = rng.standard_normal(shape)
    bias = rng.standard_normal(shape[1])
    t = Tensor(x)
    t.add_bias_inplace(bias)
    want = bias.reshape([1, shape[1]] + [1] * (len(shape) - 2)) + x
    assert_same_bits(t.data, want.ravel())
    if x.size < 100:
        assert_same_bits(t.data, add_bias(shape, x.ravel().tolist(), bias.tolist()))


def test_add_bias_empty_shapes():
    t = Tensor(np.zeros((0, 3)))
    assert t.add_bias_inplace(np.ones(3)) is None
    assert t.shape == [0, 3]
    t = Tensor(np.zeros((2, 0)))
    assert t.add_bias_inplace(np.ones(0)) is None
    assert t.to_list() == [[], []]


def test_add_bias_length_mismatch():
    t = Tensor(np.zeros((2, 3)))
    with pytest.raises(ValueError) as info:
        t.add_bias_inplace(np.ones(2))
    assert str(info.value) == "Bias length must match the second dimension of the tensor: 2 vs 3."
    with pytest.raises(ValueError) as info:
        t.add_bias_inplace(np.ones((2, 3)))
    assert str(info.value) == "Bias length must match the second dimension of the tensor: 6 vs 3."
    assert t.to_list() == [[0.0] * 3] * 2


def test_add_bias_non_contiguous():
    t = Tensor(np.zeros((2, 3)))
    with pytest.raises(ValueError) as info:
        t.add_bias_inplace(np.arange(6.0)[::2])
    assert str(info.value) == "Bias array must be contiguous."


@pytest.mark.parametrize("shape, placeholders", [([], (0, 0)), ([4], (1, 1))])
def test_add_bias_rank_faults(shape, placeholders):
    t = Tensor(np.zeros(shape))
    msg = panic_message(lambda: t.add_bias_inplace(np.ones(1)))
    assert msg == "index out of bounds: the len is {} but the index is {}".format(*placeholders)
    # The hold was released by the fault: the tensor answers normally.
    t.relu_inplace()
    assert t.shape == shape


@pytest.mark.parametrize("bad", [np.arange(3), [1.0, 2.0, 3.0], np.ones(3, dtype=np.float32), None])
def test_add_bias_type_errors(bad):
    with pytest.raises(TypeError) as info:
        Tensor(np.zeros((2, 3))).add_bias_inplace(bad)
    assert str(info.value).startswith("argument 'bias': ")


def test_add_bias_checks_rank_before_bias_layout():
    # Rank test (a fault) comes before the contiguity and length checks.
    t = Tensor(np.zeros(3))
    msg = panic_message(lambda: t.add_bias_inplace(np.arange(6.0)[::2]))
    assert msg.startswith("index out of bounds")


# ---- copy-on-write and holds ---------------------------------------------------------------


@pytest.mark.parametrize("method", ["relu", "bias"])
def test_in_place_change_detaches_shared_buffer(method):
    x = np.array([[-1.0, 2.0], [-3.0, 4.0]])
    t = Tensor(x)
    r = t.reshape([2, 2])
    if method == "relu":
        r.relu_inplace()
    else:
        r.add_bias_inplace(np.array([1.0, 1.0]))
    assert t.to_list() == x.tolist()
    assert r.to_list() != x.tolist()


def test_busy_tensor_refuses_in_place_before_checking_bias():
    # Race: another thread holds the tensor exclusively (relu_inplace with the lock released)
    # while this thread calls add_bias_inplace with an invalid bias: the answer must be
    # "Already borrowed" (the hold is taken first), never the bias error.
    t = Tensor(np.full((2_000, 2_000), -1.0))
    done = threading.Event()

    def writer():
        try:
            for _ in range(30):
                try:
                    t.relu_inplace()
                except RuntimeError:
                    pass
        finally:
            done.set()

    def add_bias():
        while not done.is_set():
            try:
                t.add_bias_inplace(np.ones(5))
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed"
            except ValueError as exc:
                assert str(exc).startswith("Bias length must match")

    run_in_threads(2, lambda i: writer() if i == 0 else add_bias())
    assert t.data.max() == 0.0
