import math

import numpy as np
import pytest

import kelvarin
from reference.activations import KERNELS, apply
from support import SANITIZED, assert_same_bits

NAMES = list(KERNELS)
ALPHA_NAMES = [n for n in NAMES if KERNELS[n][1] is not None]
inf = math.inf
nan = math.nan
# Where two NaNs meet (silu_derivative's product of NaN and -NaN), the sign that survives
# follows the order the compiler gives a product's operands, which IEEE 754 leaves open. The
# plain build's GCC keeps the order the reference writes; clang, which builds the sanitizer
# run, may swap them: there the reference's NaNs are matched by any NaN.
ANY_NAN = SANITIZED
SUBNORMALS = [5e-324, -5e-324, 2.2250738585072e-308, -1.5e-310]
SPECIALS = [nan, inf, -inf, 0.0, -0.0, 1.0, -1.0, 1e308, -1e308, 1000.0, -1000.0,
            709.8, -709.8, 745.2, -745.2, 20.0, -20.0, 1e-8, -1e-8] + SUBNORMALS


def call(name, x, alpha=None):
    f = getattr(kelvarin, name)
    return f(x) if alpha is None else f(x, alpha)


def sample(n, seed=0):
    """n values: the special ones first, then a spread of magnitudes of both signs."""
    rng = np.random.default_rng(seed)
    x = rng.normal(scale=4.0, size=n) * rng.choice([1e-3, 1.0, 1e2], size=n)
    k = min(n, len(SPECIALS))
    x[:k] = SPECIALS[:k]
    return x


@pytest.mark.parametrize("n", [0, 1, 9_999, 10_000])
@pytest.mark.parametrize("name", NAMES)
def test_matches_reference_on_both_paths(name, n):
    x = sample(n)
    assert_same_bits(call(name, x), apply(name, x.tolist()), any_nan=ANY_NAN)


@pytest.mark.parametrize("name", NAMES)
def test_million_elements_pool_equals_sequential_and_reference(name):
    n = 1_000_000
    x = sample(n, seed=1)
    pooled = call(name, x)
    # The same values behind a stride of two elements take the sequential path.
    spread = np.empty(2 * n)
    spread[::2] = x
    sequential = call(name, spread[::2])
    assert_same_bits(pooled, sequential, any_nan=False)
    picks = np.r_[0:len(SPECIALS), 9_999:10_003, 499_999:500_002, n - 3:n, 37:n:9_973]
    expected = apply(name, x[picks].tolist())
    assert_same_bits(pooled[picks], expected, any_nan=ANY_NAN)


@pytest.mark.parametrize("name", NAMES)
def test_strided_reversed_and_broadcast_layouts(name):
    base = sample(40_000, seed=2)
    for view in (base[::2], base[::-1], base[1::-3], base[7:8]):
        assert_same_bits(call(name, view), apply(name, view.tolist()), any_nan=ANY_NAN)
    b = np.broadcast_to(np.float64(-0.75), (12_345,))
    assert b.strides == (0,)
    assert_same_bits(call(name, b), apply(name, [-0.75]) * 12_345, any_nan=False)


@pytest.mark.parametrize("name", ["relu", "gelu", "elu_derivative"])
def test_unusual_byte_strides_and_misaligned_data(name):
    # A field of a structured array has a byte stride of 12; a buffer offset by one byte
    # leaves every element misaligned. Both are read element by element, correctly.
    rec = np.zeros(20_000, dtype=[("v", "<f8"), ("pad", "<i4")])
    rec["v"] = sample(20_000, seed=3)
    field = rec["v"]
    assert field.strides == (12,)
    assert_same_bits(call(name, field), apply(name, field.tolist()), any_nan=False)

    raw = bytearray(8 * 15_000 + 1)
    shifted = np.frombuffer(raw, dtype=np.float64, offset=1)
    shifted[:] = sample(15_000, seed=4)
    assert not shifted.flags.aligned
    assert_same_bits(call(name, shifted), apply(name, shifted.tolist()), any_nan=False)


@pytest.mark.parametrize(
    "name, x, expected",
    [
        ("relu", [-0.0, 0.0, nan, inf, -inf], [0.0, 0.0, 0.0, inf, 0.0]),
        ("relu_derivative", [-0.0, 0.0, nan, inf, 1e-300], [0.0, 0.0, 0.0, 1.0, 1.0]),
        ("leaky_relu", [-0.0, -2.0, nan], [-0.0, -0.02, nan]),
        ("leaky_relu_derivative", [-0.0, nan, 3.0], [0.01, 0.01, 1.0]),
        ("elu", [-inf, -0.0], [-1.0, 0.0]),
        ("elu_derivative", [0.0, -0.0], [1.0, 1.0]),
        ("gelu", [1e308, -10.0, -1e308, -0.0, inf, -inf], [1e308, -0.0, -0.0, -0.0, inf, nan]),
        ("silu", [-1000.0, -0.0, inf, -inf], [-0.0, -0.0, inf, nan]),
        ("silu_derivative", [0.0, inf, -inf], [0.5, nan, nan]),
        ("sigmoid", [-1000.0, -inf, inf, -0.0], [0.0, 0.0, 1.0, 0.5]),
        ("tanh_derivative", [inf, -inf], [0.0, 0.0]),
    ],
)
def test_documented_values(name, x, expected):
    assert_same_bits(call(name, np.array(x)), expected)


@pytest.mark.parametrize("name", ALPHA_NAMES)
@pytest.mark.parametrize("alpha", [0.0, -0.5, 2.5, inf, -inf, nan, 3, True])
def test_alpha_values_are_never_refused(name, alpha):
    x = sample(200, seed=5)
    expected = apply(name, x.tolist(), float(alpha))
    assert_same_bits(call(name, x, alpha), expected, any_nan=False)
    assert_same_bits(getattr(kelvarin, name)(x=x, alpha=alpha), expected, any_nan=False)


def test_alpha_defaults_and_float_protocol():
    x = np.array([-2.0, -0.0])
    assert kelvarin.leaky_relu(x).tolist() == [-2.0 * 0.01, -0.0 * 0.01]
    assert kelvarin.elu_derivative(x).tolist() == [math.exp(-2.0), 1.0]

    class Half:
        def __float__(self):
            return 0.5

    assert kelvarin.leaky_relu(x, Half()).tolist() == [-1.0, -0.0]


@pytest.mark.parametrize("name", ALPHA_NAMES)
def test_alpha_none_is_refused_after_x(name):
    x = np.array([1.0])
    f = getattr(kelvarin, name)
    with pytest.raises(TypeError, match=r"^argument 'alpha': "):
        f(x, None)
    # A bad x is reported first, whatever alpha is.
    with pytest.raises(TypeError, match=r"^argument 'x': 'list' object cannot be converted to "):
        f([1.0], None)
    # The view of x was released when alpha failed.
    assert call(name, x, 1.0).tolist() == [1.0]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(
    "bad, type_name",
    [
        ([1.0, 2.0], "list"),
        (np.zeros(3, dtype=np.float32), "ndarray"),
        (np.zeros(3, dtype=np.int64), "ndarray"),
        (np.zeros((2, 2)), "ndarray"),
        (np.array(1.0), "ndarray"),
        (np.zeros(3, dtype=">f8"), "ndarray"),
        (1.5, "float"),
    ],
)
def test_x_must_be_a_one_dimensional_float64_array(name, bad, type_name):
    with pytest.raises(TypeError) as info:
        call(name, bad)
    assert str(info.value) == f"argument 'x': '{type_name}' object cannot be converted to '1-D float64 ndarray'"


def test_parser_errors():
    with pytest.raises(TypeError, match=r"^leaky_relu\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        kelvarin.leaky_relu(np.zeros(1), 0.1, 0.2)
    with pytest.raises(TypeError):
        kelvarin.relu()
    with pytest.raises(TypeError):
        kelvarin.relu(np.zeros(1), alpha=0.1)


def test_result_is_a_new_writable_array_independent_of_x():
    x = np.array([-1.0, 2.0, -3.0])
    out = kelvarin.relu(x)
    assert out.dtype == np.float64 and out.shape == (3,)
    assert out.flags.c_contiguous and out.flags.writeable and not out.flags.owndata
    out[0] = 42.0
    assert x.tolist() == [-1.0, 2.0, -3.0]
    assert not np.shares_memory(out, x)
    empty = kelvarin.tanh(np.empty(0))
    assert empty.shape == (0,) and empty.dtype == np.float64


def test_array_subclass_is_accepted():
    class Tagged(np.ndarray):
        pass

    x = np.array([-1.0, 0.5]).view(Tagged)
    assert kelvarin.relu(x).tolist() == [0.0, 0.5]
    assert type(kelvarin.relu(x)) is np.ndarray


def test_docstrings_and_signatures():
    assert kelvarin.leaky_relu.__text_signature__ == "(x, alpha=0.01)"
    assert kelvarin.elu.__text_signature__ == "(x, alpha=1.0)"
    assert kelvarin.sigmoid.__text_signature__ == "(x)"
    assert kelvarin.gelu.__doc__.startswith("GELU (tanh approximation) \u2014 the activation")
    assert kelvarin.tanh.__doc__ is None or kelvarin.tanh.__doc__ == ""
    names = kelvarin.__all__
    start = names.index("relu")
    assert names[start:start + 13] == NAMES


@pytest.mark.huge_allocation
def test_unallocatable_result_is_memory_error():
    # A broadcast view claims 2^59 elements over one stored value; its result cannot exist.
    x = np.broadcast_to(np.float64(1.0), (2 ** 59,))
    with pytest.raises(MemoryError):
        kelvarin.sigmoid(x)
    assert kelvarin.sigmoid(np.zeros(2)).tolist() == [0.5, 0.5]
