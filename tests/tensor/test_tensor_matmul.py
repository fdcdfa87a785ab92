"""Tensor.matmul through the BLAS product."""

import subprocess
import threading

import numpy as np
import pytest

from kelvarin import Tensor
from reference.tensor import matmul as matmul_reference
from support import assert_same_bits, native_driver, panic_message, run_in_threads

A = [[1.0, 2.0], [3.0, 4.0]]
B = [[5.0, 6.0], [7.0, 8.0]]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [[19.0, 22.0], [43.0, 50.0]]),
    ({"transpose_a": True}, [[26.0, 30.0], [38.0, 44.0]]),
    ({"transpose_b": True}, [[17.0, 23.0], [39.0, 53.0]]),
    ({"transpose_a": True, "transpose_b": True}, [[23.0, 31.0], [34.0, 46.0]]),
    ({"transpose_b": False, "transpose_a": np.True_}, [[26.0, 30.0], [38.0, 44.0]]),
])
def test_examples(kwargs, expected):
    r = Tensor(np.array(A)).matmul(Tensor(np.array(B)), **kwargs)
    assert r.to_list() == expected
    assert r.shape == [2, 2] and r.strides == [2, 1]
    ta, tb = bool(kwargs.get("transpose_a")), bool(kwargs.get("transpose_b"))
    assert expected == matmul_reference(A, B, ta, tb)


def test_positional_flags_and_other_keyword():
    a, b = Tensor(np.array(A)), Tensor(np.array(B))
    assert a.matmul(b, True, False).to_list() == [[26.0, 30.0], [38.0, 44.0]]
    assert a.matmul(other=b, transpose_b=True).to_list() == [[17.0, 23.0], [39.0, 53.0]]


@pytest.mark.parametrize("sa, sb, ta, tb, result", [
    ([2, 3], [3, 4], False, False, [2, 4]),
    ([3, 2], [3, 4], True, False, [2, 4]),
    ([2, 3], [4, 3], False, True, [2, 4]),
    ([3, 2], [4, 3], True, True, [2, 4]),
    ([1, 5], [5, 1], False, False, [1, 1]),
    ([5, 1], [5, 1], True, False, [1, 1]),
    ([5, 1], [1, 5], False, False, [5, 5]),
    ([1, 5], [1, 5], True, False, [5, 5]),
    ([1, 1], [1, 7], True, False, [1, 7]),
])
def test_dimension_rule_and_values(sa, sb, ta, tb, result):
    rng = np.random.default_rng(sum(sa) + sum(sb))
    a, b = rng.standard_normal(sa), rng.standard_normal(sb)
    r = Tensor(a).matmul(Tensor(b), transpose_a=ta, transpose_b=tb)
    want = (a.T if ta else a) @ (b.T if tb else b)
    assert r.shape == result
    np.testing.assert_allclose(r.data.reshape(result), want, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("sa, sb, shape", [([2, 0], [0, 3], [2, 3]), ([0, 3], [3, 5], [0, 5]),
                                           ([4, 3], [3, 0], [4, 0]), ([0, 0], [0, 0], [0, 0])])
def test_empty_dimensions_give_zeros_quietly(capfd, sa, sb, shape):
    r = Tensor(np.zeros(sa)).matmul(Tensor(np.zeros(sb)))
    assert r.shape == shape
    d = r.data
    assert d.size == shape[0] * shape[1]
    assert_same_bits(d, np.zeros(d.size), any_nan=False)  # +0.0, not -0.0
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_mismatch_message():
    with pytest.raises(ValueError) as info:
        Tensor(np.zeros((2, 3))).matmul(Tensor(np.zeros((2, 3))))
    assert str(info.value) == "Dimension mismatch for multiplication: 3 vs 2."
    with pytest.raises(ValueError) as info:
        Tensor(np.zeros((2, 3))).matmul(Tensor(np.zeros((2, 3))), transpose_a=True, transpose_b=True)
    assert str(info.value) == "Dimension mismatch for multiplication: 2 vs 3."


@pytest.mark.parametrize("sa, sb", [([3], [3, 3]), ([3, 3], [3]), ([2, 2, 2], [2, 2]), ([], [1, 1])])
def test_rank_must_be_two(sa, sb):
    with pytest.raises(ValueError) as info:
        Tensor(np.zeros(sa)).matmul(Tensor(np.zeros(sb)))
    assert str(info.value) == "matmul requires rank-2 tensors."


@pytest.mark.parametrize("flag", [None, 0, 1, "yes", 1.0])
@pytest.mark.parametrize("name", ["transpose_a", "transpose_b"])
def test_flags_refused_before_rank_test(flag, name):
    # A 1-D self: the flag's conversion error is reported first.
    with pytest.raises(TypeError) as info:
        Tensor(np.zeros(3)).matmul(Tensor(np.zeros(3)), **{name: flag})
    assert str(info.value).startswith(f"argument '{name}': ")


def test_other_must_be_a_tensor():
    with pytest.raises(TypeError) as info:
        Tensor(np.zeros((2, 2))).matmul(np.zeros((2, 2)))
    assert str(info.value) == "argument 'other': 'ndarray' object cannot be converted to 'Tensor'"


def test_gram_matrix_with_self():
    x = np.random.default_rng(0).standard_normal((7, 5))
    t = Tensor(x)
    np.testing.assert_allclose(t.matmul(t, transpose_b=True).data.reshape(7, 7), x @ x.T, rtol=1e-12)
    np.testing.assert_allclose(t.matmul(t, transpose_a=True).data.reshape(5, 5), x.T @ x, rtol=1e-12,
                               atol=1e-13)


def test_random_shapes_and_flags_match_numpy():
    rng = np.random.default_rng(2024)
    for _ in range(200):
        m, k, q = (int(v) for v in rng.integers(1, 40, size=3))
        ta, tb = bool(rng.integers(2)), bool(rng.integers(2))
        a = rng.standard_normal((k, m) if ta else (m, k))
        b = rng.standard_normal((q, k) if tb else (k, q))
        got = Tensor(a).matmul(Tensor(b), transpose_a=ta, transpose_b=tb).data.reshape(m, q)
        want = np.matmul(a.T if ta else a, b.T if tb else b)
        scale = np.abs(a.T if ta else a) @ np.abs(b.T if tb else b)
        assert np.all(np.abs(got - want) <= 1e-12 * scale + 1e-300)


def test_operands_from_reshape_and_after_in_place_change():
    x = np.arange(6.0)
    t = Tensor(x).reshape([2, 3])
    u = t.reshape([3, 2])
    u.relu_inplace()  # detaches u; t unchanged
    np.testing.assert_array_equal(t.matmul(u).data.reshape(2, 2), x.reshape(2, 3) @ x.reshape(3, 2))


@pytest.mark.parametrize("m, q", [(2 ** 30, 2 ** 30), (2 ** 40, 2 ** 40), (2 ** 63, 2)])
def test_result_too_large_is_capacity_overflow(m, q):
    # Empty operands whose product M x Q exceeds 2^60 - 1 (or 2^64 - 1): refused before
    # any allocation.
    a = Tensor(np.zeros(0)).reshape([m, 0])
    b = Tensor(np.zeros(0)).reshape([0, q])
    assert panic_message(lambda: a.matmul(b)) == "capacity overflow"
    assert a.matmul(Tensor(np.zeros(0)).reshape([0, 0])).shape == [m, 0]


@pytest.mark.huge_allocation
def test_result_beyond_memory_is_memory_error():
    # 2^58 elements (2^61 bytes) pass the size check but no allocator can provide them.
    a = Tensor(np.zeros(0)).reshape([2 ** 29, 0])
    b = Tensor(np.zeros(0)).reshape([0, 2 ** 29])
    with pytest.raises(MemoryError):
        a.matmul(b)
    assert a.shape == [2 ** 29, 0] and b.shape == [0, 2 ** 29]


def test_many_threads_multiply_at_once():
    # Race: 16 Python threads in the BLAS product at the same moment, each with its own
    # operands; every result must be its own correct product.
    rng = np.random.default_rng(16)
    pairs = [(rng.standard_normal((120, 80)), rng.standard_normal((80, 100))) for _ in range(16)]
    operands = [(Tensor(a), Tensor(b)) for a, b in pairs]

    def work(i):
        ta, tb = operands[i]
        for _ in range(10):
            out = ta.matmul(tb)
        return out.data.reshape(120, 100)

    for (a, b), r in zip(pairs, run_in_threads(16, work)):
        np.testing.assert_allclose(r, a @ b, rtol=1e-12, atol=1e-12)


def test_in_place_on_operand_refused_while_multiplying():
    # Race: relu_inplace on an operand while another thread multiplies with it (shared hold
    # with the lock released). Each side is refused at once with its exact message or runs
    # whole; a product never sees a half-clamped operand.
    a = Tensor(np.full((600, 600), -1.0))
    done = threading.Event()

    def multiply():
        try:
            for _ in range(5):
                try:
                    r = a.matmul(a)
                    assert r.data[0] in (600.0, 0.0), r.data[0]
                except RuntimeError as exc:
                    assert str(exc) == "Already mutably borrowed"
        finally:
            done.set()

    def change():
        while not done.is_set():
            try:
                a.relu_inplace()
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed"

    run_in_threads(2, lambda i: multiply() if i == 0 else change())


def test_blocked_product_splits_correctly():
    # The split into blocks only runs for sizes of 2^31 and more in the module; the driver
    # (tests/native/gemm_blocks_driver.cpp) runs the same code with block limits of 1 to 5
    # on small matrices.
    run = subprocess.run([str(native_driver("gemm_blocks_driver"))], capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("ok") and run.stderr == ""
