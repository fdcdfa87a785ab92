"""Element-wise tensor arithmetic: add, sub, mul_elementwise, mul_scalar, relu_derivative."""

import numpy as np
import pytest

from kelvarin import Tensor
from reference.tensor import relu_derivative
from support import assert_same_bits, outputs_at_worker_counts

# Around the pool's threshold (10,000) and well past it.
SIZES = [0, 1, 9_999, 10_000, 1_000_000]
SPECIALS = np.array([-0.0, 0.0, np.nan, np.inf, -np.inf, 5e-324, -5e-324, 1e308, -1e308, 1.0, -2.5])


def operand(n, seed):
    """n values with the special values spread through them (so both paths meet them)."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n) * 10.0
    if n:
        idx = rng.integers(0, n, size=min(n, 3 * len(SPECIALS)))
        x[idx] = np.resize(SPECIALS, len(idx))
    return x


BINARY = [
    ("add", np.add, "Shapes must match for element-wise addition."),
    ("sub", np.subtract, "Shapes must match for subtraction."),
    ("mul_elementwise", np.multiply, "Shapes must match for element-wise multiplication."),
]


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("method, op, _msg", BINARY, ids=[b[0] for b in BINARY])
def test_binary_bits_against_numpy(method, op, _msg, n):
    a, b = operand(n, 1), operand(n, 2)
    ta, tb = Tensor(a), Tensor(b)
    r = getattr(ta, method)(tb)
    assert r.shape == [n] and r.strides == [1]
    with np.errstate(all="ignore"):
        assert_same_bits(r.data, op(a, b))
    # Operands unchanged.
    assert_same_bits(ta.data, a)
    assert_same_bits(tb.data, b)


@pytest.mark.parametrize("method, op, _msg", BINARY, ids=[b[0] for b in BINARY])
def test_sequential_and_pooled_paths_agree(method, op, _msg):
    a, b = operand(10_000, 3), operand(10_000, 4)
    short = getattr(Tensor(a[:9_999]), method)(Tensor(b[:9_999])).data
    long = getattr(Tensor(a), method)(Tensor(b)).data
    assert_same_bits(short, long[:9_999])


@pytest.mark.parametrize("shape", [[2, 3], [2, 0, 3], [], [100, 100], [3, 1, 4, 1, 5]])
def test_result_keeps_shape_and_strides(shape):
    n = int(np.prod(shape))
    a = np.arange(n, dtype=np.float64).reshape(shape)
    r = Tensor(a).add(Tensor(a))
    assert r.shape == shape
    assert r.strides == Tensor(a).strides
    assert r.to_list() == (a + a).tolist()


@pytest.mark.parametrize("method, _op, message", BINARY, ids=[b[0] for b in BINARY])
@pytest.mark.parametrize("s1, s2", [([2, 3], [3, 2]), ([6], [2, 3]), ([], [1]), ([1], []), ([0, 3], [3, 0])])
def test_shape_mismatch(method, _op, message, s1, s2):
    a = Tensor(np.zeros(s1))
    b = Tensor(np.zeros(s2))
    with pytest.raises(ValueError) as info:
        getattr(a, method)(b)
    assert str(info.value) == message


@pytest.mark.parametrize("method, _op, _msg", BINARY, ids=[b[0] for b in BINARY])
@pytest.mark.parametrize("bad", [5, np.zeros(3), None, [1.0]])
def test_other_must_be_a_tensor(method, _op, _msg, bad):
    with pytest.raises(TypeError) as info:
        getattr(Tensor(np.zeros(3)), method)(bad)
    assert str(info.value) == (f"argument 'other': '{type(bad).__qualname__}' object cannot be converted "
                               "to 'Tensor'")


def test_other_by_keyword_and_missing():
    t = Tensor(np.array([1.0, 2.0]))
    assert t.add(other=t).to_list() == [2.0, 4.0]
    with pytest.raises(TypeError):
        t.add()


def test_other_is_self():
    x = np.array([1.5, -0.0, np.inf, -np.inf, np.nan, 0.0])
    t = Tensor(x)
    with np.errstate(all="ignore"):
        assert_same_bits(t.add(t).data, x + x)
        assert_same_bits(t.sub(t).data, x - x)  # +0.0 for finite, NaN for inf and NaN
        assert_same_bits(t.mul_elementwise(t).data, x * x)
    assert_same_bits(t.sub(t).data[:2], [0.0, 0.0])


def test_zero_d_operands():
    a, b = Tensor(np.array(2.0)), Tensor(np.array(3.0))
    r = a.mul_elementwise(b)
    assert r.shape == [] and r.to_list() == 6.0


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("factor", [2.5, -0.0, np.inf, np.nan, 1e-310])
def test_mul_scalar_bits(n, factor):
    a = operand(n, 5)
    with np.errstate(all="ignore"):
        assert_same_bits(Tensor(a).mul_scalar(factor).data, a * factor)


@pytest.mark.parametrize("scalar, factor", [(2, 2.0), (True, 1.0), (False, 0.0), (np.float64(0.5), 0.5),
                                            (2 ** 70, float(2 ** 70))])
def test_mul_scalar_accepts_numbers(scalar, factor):
    a = np.array([1.0, -3.0])
    assert_same_bits(Tensor(a).mul_scalar(scalar=scalar).data, a * factor)


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def test_mul_scalar_conversions():
    t = Tensor(np.array([2.0]))
    assert t.mul_scalar(Floaty(1.5)).to_list() == [3.0]
    with pytest.raises(TypeError) as info:
        t.mul_scalar("2")
    assert str(info.value).startswith("argument 'scalar': ")
    with pytest.raises(TypeError) as info:
        t.mul_scalar(None)
    assert str(info.value).startswith("argument 'scalar': ")


def test_mul_scalar_conversion_error_passes_unchanged():
    class Boom:
        def __float__(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        Tensor(np.ones(2)).mul_scalar(Boom())


def test_in_place_call_from_conversion_is_refused():
    # The tensor is held (shared) while `scalar` is converted, so an in-place change from
    # inside __float__ is refused at once and the tensor keeps its values.
    t = Tensor(np.array([-1.0, 2.0]))

    class Sneaky:
        def __float__(self):
            t.relu_inplace()
            return 2.0

    with pytest.raises(RuntimeError) as info:
        t.mul_scalar(Sneaky())
    assert str(info.value) == "Already borrowed"
    assert t.to_list() == [-1.0, 2.0]
    # Released afterwards: the same calls work.
    t.relu_inplace()
    assert t.mul_scalar(2.0).to_list() == [0.0, 4.0]


@pytest.mark.parametrize("n", SIZES)
def test_relu_derivative_bits(n):
    a = operand(n, 6)
    want = (a > 0.0).astype(np.float64)  # +0.0 for NaN, -0.0 and negatives
    assert_same_bits(Tensor(a).relu_derivative().data, want)


def test_relu_derivative_examples():
    x = [-1.0, -0.0, 0.0, 0.5, np.inf, np.nan]
    got = Tensor(np.array(x)).relu_derivative().data
    assert_same_bits(got, [0.0, 0.0, 0.0, 1.0, 1.0, 0.0])
    assert_same_bits(got, relu_derivative(x))
    with pytest.raises(TypeError):
        Tensor(np.array(x)).relu_derivative(1)


def test_results_share_nothing_with_operands():
    a = Tensor(np.array([-1.0, 2.0]))
    b = Tensor(np.array([-3.0, 4.0]))
    r = a.add(b)
    a.relu_inplace()
    b.relu_inplace()
    assert r.to_list() == [-4.0, 6.0]
    r.relu_inplace()
    assert a.to_list() == [0.0, 2.0] and b.to_list() == [0.0, 4.0]
    # A result of a reshaped operand is its own buffer as well.
    s = a.reshape([2, 1]).mul_scalar(1.0)
    s.relu_inplace()
    assert a.to_list() == [0.0, 2.0]


WORKER_SCRIPT = """
import hashlib, numpy as np
from kelvarin import Tensor
rng = np.random.default_rng(11)
x = rng.standard_normal(123_457); y = rng.standard_normal(123_457)
x[::97] = -0.0; x[::101] = np.nan; y[::89] = np.inf
a, b = Tensor(x), Tensor(y)
parts = [a.add(b), a.sub(b), a.mul_elementwise(b), a.mul_scalar(-3.0), a.relu_derivative()]
r = Tensor(x.reshape(1, -1)); r.relu_inplace(); parts.append(r)
m = Tensor(x[:120_000].reshape(1_200, 100)); m.add_bias_inplace(y[:100]); parts.append(m)
print(hashlib.sha256(b"".join(p.data.tobytes() for p in parts)).hexdigest())
"""


def test_same_bits_at_any_worker_count(run_python_ok):
    # The pooled paths split differently with 1, 3 or 8 workers; every element must not care.
    assert len(set(outputs_at_worker_counts(run_python_ok, WORKER_SCRIPT, ["1", "3", "8"]))) == 1
