import math

import numpy as np
import pytest

import kelvarin
from reference.formulas import softmax as ref_softmax
from support import assert_same_bits

inf = math.inf
nan = math.nan


@pytest.mark.parametrize(
    "x, expected",
    [
        ([[5.0, 5.0, 5.0, 5.0]], [[0.25, 0.25, 0.25, 0.25]]),
        ([[1000.0, 1000.0]], [[0.5, 0.5]]),
        ([[-1000.0, -1000.0]], [[0.5, 0.5]]),
        ([[0.0, 1000.0]], [[0.0, 1.0]]),
        ([[0.0, -inf]], [[1.0, 0.0]]),
        # A NaN, an infinity or an all -inf row poisons its own row only.
        ([[1.0, nan, 2.0], [0.0, 0.0, 0.0]], [[nan, nan, nan], [1 / 3, 1 / 3, 1 / 3]]),
        ([[nan, nan]], [[nan, nan]]),
        ([[inf, 1.0]], [[nan, nan]]),
        ([[-inf, -inf]], [[nan, nan]]),
        # NaN takes no part in the maximum, so a huge neighbour still cannot overflow.
        ([[nan, 1000.0]], [[nan, nan]]),
    ],
)
def test_known_rows(x, expected):
    out = kelvarin.softmax(np.array(x))
    np.testing.assert_array_equal(out, np.array(expected))


@pytest.mark.parametrize("rows", [9_999, 10_000])
def test_matches_reference_on_both_paths(rows):
    rng = np.random.default_rng(rows)
    x = rng.normal(scale=20.0, size=(rows, 7))
    x[::97, 3] = -inf
    x[5, :] = nan
    out = kelvarin.softmax(x)
    assert_same_bits(out, ref_softmax(x.tolist()))
    assert out.flags.c_contiguous and out.flags.writeable


def test_paths_agree_row_for_row():
    x = np.random.default_rng(1).normal(size=(10_000, 5))
    assert_same_bits(kelvarin.softmax(x)[:9_999], kelvarin.softmax(x[:9_999]))


def test_input_untouched_and_not_shared():
    x = np.random.default_rng(2).normal(size=(4, 6))
    before = x.copy()
    out = kelvarin.softmax(x)
    assert_same_bits(x, before)
    assert not np.shares_memory(out, x)


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (10_000, 0), (0, 0)])
def test_empty_shapes(shape):
    out = kelvarin.softmax(np.zeros(shape))
    assert out.shape == shape and out.dtype == np.float64


C_ORDER_REFUSED = {
    "fortran": lambda: np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "transposed": lambda: np.arange(6.0).reshape(3, 2).T,
    "every_second_column": lambda: np.arange(12.0).reshape(2, 6)[:, ::2],
}


@pytest.mark.parametrize("make", C_ORDER_REFUSED.values(), ids=C_ORDER_REFUSED.keys())
def test_refuses_non_c_order(make):
    with pytest.raises(ValueError, match=r"^input must be C-contiguous$"):
        kelvarin.softmax(make())


@pytest.mark.parametrize("shape", [(1, 4), (4, 1)])
def test_accepts_fortran_single_row_or_column(shape):
    x = np.asfortranarray(np.arange(4.0).reshape(shape))
    np.testing.assert_array_equal(kelvarin.softmax(x), ref_softmax(x.tolist()))


@pytest.mark.parametrize(
    "bad",
    [np.arange(3.0), np.arange(6).reshape(2, 3), [[1.0, 2.0]], np.zeros((2, 2), np.float32)],
    ids=["rank1", "int64", "list", "float32"],
)
def test_type_errors_name_x(bad):
    with pytest.raises(TypeError, match=r"^argument 'x': "):
        kelvarin.softmax(bad)


def test_argument_matching():
    x = np.zeros((1, 2))
    np.testing.assert_array_equal(kelvarin.softmax(x=x), [[0.5, 0.5]])
    with pytest.raises(TypeError):
        kelvarin.softmax()
    with pytest.raises(TypeError):
        kelvarin.softmax(x, x)
