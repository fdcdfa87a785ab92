import math
import random

import numpy as np
import pytest

import kelvarin
from reference import ml as ref
from support import assert_same

NAN = float("nan")
NOT_SQUARE = "^Matrix must be square\\.$"
SINGULAR = "^Matrix is singular and cannot be inverted\\.$"
BOTH = [kelvarin.determinant, kelvarin.matrix_inverse]


@pytest.mark.parametrize(
    "matrix, det",
    [
        ([[1.0, 2.0], [3.0, 4.0]], -2.0),  # swapped, then pivots 3.0 and 0.6666666666666667
        ([[0.0, 1.0], [1.0, 0.0]], -1.0),
        ([[1.0, 2.0], [2.0, 4.0]], 0.0),
        ([[-2.0, 0.0], [0.0, 1e-13]], 0.0),  # +0.0 although det was negative so far
        ([[1e-13, 0.0], [0.0, 1.0]], 0.0),
        ([[2.0, 0.0, 0.0], [0.0, 3.0, 0.0], [0.0, 0.0, 4.0]], 24.0),
        # Equal magnitudes keep the upper row; swapping would give 0.365.
        ([[1.0, 0.2, 1.1], [-1.0, -0.3, -0.3], [0.5, -0.3, 0.1]], 0.36500000000000005),
        ([[1.0, 2.0], [-1.0, 3.0]], 5.0),
    ],
)
def test_determinant_values(matrix, det):
    got = kelvarin.determinant(matrix)
    assert_same(got, det)
    assert_same(ref.determinant(matrix), det)


@pytest.mark.parametrize("value", [1e-13, 0.0, -0.0, 7.5, float("inf")])
def test_one_by_one_determinant_is_the_element(value):
    assert_same(kelvarin.determinant([[value]]), value)


def test_one_by_one_nan_determinant():
    assert math.isnan(kelvarin.determinant([[NAN]]))


@pytest.mark.parametrize(
    "matrix, inverse",
    [
        ([[2.0]], [[0.5]]),
        ([[-4.0]], [[-0.25]]),
        ([[4.0, 7.0], [2.0, 6.0]], [[0.6000000000000001, -0.7000000000000001], [-0.2, 0.4]]),
        ([[1.0, 2.0], [3.0, 4.0]],
         [[-1.9999999999999996, 0.9999999999999998], [1.4999999999999998, -0.49999999999999994]]),
        ([[0.0, 1.0], [1.0, 0.0]], [[0.0, 1.0], [1.0, 0.0]]),
        # Equal magnitudes keep the upper row; swapping would give 0.175 first.
        ([[1.0, 3.3], [-1.0, 0.7]], [[0.17500000000000004, -0.825], [0.25, 0.25]]),
    ],
)
def test_inverse_values(matrix, inverse):
    assert_same(kelvarin.matrix_inverse(matrix), inverse)
    assert_same(ref.matrix_inverse(matrix), inverse)


@pytest.mark.parametrize(
    "matrix",
    [[[1e-13]], [[0.0]], [[-0.0]], [[1.0, 2.0], [2.0, 4.0]], [[1e-13, 0.0], [0.0, 1.0]], [[1.0, 0.0], [0.0, -9e-13]]],
)
def test_singular_inverse(matrix):
    with pytest.raises(ValueError, match=SINGULAR):
        kelvarin.matrix_inverse(matrix)


@pytest.mark.parametrize("function", BOTH)
@pytest.mark.parametrize(
    "matrix", [[], [[1.0, 2.0]], [[]], [[1.0], [2.0]], [[1.0, 2.0], [3.0]], [[1.0, 2.0], [3.0, 4.0, 5.0]]]
)
def test_not_square(function, matrix):
    with pytest.raises(ValueError, match=NOT_SQUARE):
        function(matrix)


@pytest.mark.parametrize("function", BOTH)
@pytest.mark.parametrize("matrix", ["ab", [[1.0], "a"], [1.0], 3, [[None]]])
def test_conversion_errors_name_the_parameter(function, matrix):
    with pytest.raises(TypeError, match="^argument 'matrix': "):
        function(matrix)


def test_keyword_and_tuple_rows():
    assert kelvarin.determinant(matrix=((0.0, 1.0), (1.0, 0.0))) == -1.0
    assert kelvarin.matrix_inverse(matrix=[(2.0,)]) == [[0.5]]


def test_nan_below_the_diagonal_never_becomes_the_pivot():
    # The pivot stays 1.0 (NaN > 1.0 is false); the NaN then spreads into the result.
    assert math.isnan(kelvarin.determinant([[1.0, 2.0], [NAN, 3.0]]))
    assert math.isnan(kelvarin.determinant([[NAN, 2.0], [5.0, 3.0]]))  # nor is a NaN pivot replaced
    inv = kelvarin.matrix_inverse([[1.0, 2.0], [NAN, 3.0]])
    assert all(math.isnan(v) for row in inv for v in row)
    assert_same(inv, ref.matrix_inverse([[1.0, 2.0], [NAN, 3.0]]))


def test_nan_pivot_passes_the_threshold():
    inv = kelvarin.matrix_inverse([[NAN, 0.0], [0.0, 0.0]])  # no singular error
    assert math.isnan(inv[0][0])
    assert math.isnan(kelvarin.matrix_inverse([[NAN]])[0][0])


def test_input_is_not_changed():
    matrix = [[1.0, 2.0], [3.0, 4.0]]
    kelvarin.determinant(matrix)
    kelvarin.matrix_inverse(matrix)
    assert matrix == [[1.0, 2.0], [3.0, 4.0]]


def tie_heavy_matrix(rng, n):
    values = [-3.0, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 3.0]
    return [[rng.choice(values) if rng.random() < 0.6 else rng.uniform(-2, 2) for _ in range(n)] for _ in range(n)]


@pytest.mark.parametrize("n", [2, 3, 5, 8, 13])
def test_random_matrices_match_reference(n):
    rng = random.Random(n)
    for _ in range(40):
        m = tie_heavy_matrix(rng, n)
        assert_same(kelvarin.determinant(m), ref.determinant(m))
        try:
            want = ref.matrix_inverse(m)
        except ValueError:
            with pytest.raises(ValueError, match=SINGULAR):
                kelvarin.matrix_inverse(m)
        else:
            assert_same(kelvarin.matrix_inverse(m), want)


def test_well_conditioned_matrices_close_to_numpy():
    rng = np.random.default_rng(50)
    for _ in range(5):
        m = rng.normal(size=(50, 50)) + 50.0 * np.eye(50)
        det = kelvarin.determinant(m.tolist())
        assert det == pytest.approx(np.linalg.det(m), rel=1e-10)
        inv = np.array(kelvarin.matrix_inverse(m.tolist()))
        np.testing.assert_allclose(inv, np.linalg.inv(m), rtol=1e-10, atol=1e-14)
    m = rng.normal(size=(50, 50)) + 50.0 * np.eye(50)
    assert_same(kelvarin.determinant(m.tolist()), ref.determinant(m.tolist()))
    assert_same(kelvarin.matrix_inverse(m.tolist()), ref.matrix_inverse(m.tolist()))
