import math
import random
import statistics as pystats

import numpy as np
import pytest

import kelvarin
from reference import statistics as ref
from support import assert_same, panic_message

NAN = float("nan")
INF = float("inf")


def ill_conditioned(rng, n):
    """Values whose sum depends on the order of addition: mixed signs and magnitudes."""
    return [rng.choice([1.0, -1.0]) * rng.random() * 10.0 ** rng.randint(-12, 12) for _ in range(n)]


@pytest.mark.parametrize("name", ["mean", "variance", "std_dev", "median"])
@pytest.mark.parametrize("n", [0, 1, 2, 3, 20, 21, 500, 10_001])
def test_bitwise_against_reference(name, n):
    rng = random.Random(n * 31 + len(name))
    values = ill_conditioned(rng, n)
    oracle = {"mean": ref.mean, "variance": ref.population_variance, "std_dev": ref.std_dev,
              "median": ref.median}[name]
    assert_same(getattr(kelvarin, name)(values), oracle(values))


@pytest.mark.parametrize("n", [1, 2, 7, 1000])
def test_close_to_standard_library(n):
    rng = random.Random(n)
    values = [rng.gauss(3.0, 2.0) for _ in range(n)]
    assert kelvarin.mean(values) == pytest.approx(pystats.fmean(values))
    assert kelvarin.variance(values) == pytest.approx(pystats.pvariance(values))
    assert kelvarin.std_dev(values) == pytest.approx(pystats.pstdev(values))
    assert kelvarin.median(values) == pystats.median(values)


@pytest.mark.parametrize("call, expected", [
    (lambda: kelvarin.mean([]), 0.0),
    (lambda: kelvarin.median([]), 0.0),
    (lambda: kelvarin.variance([]), 0.0),
    (lambda: kelvarin.std_dev([]), 0.0),
    (lambda: kelvarin.mean([1, 2]), 1.5),
    (lambda: kelvarin.mean([-0.0]), -0.0),
    (lambda: kelvarin.mean([0.0]), 0.0),
    (lambda: kelvarin.mean([-0.0, -0.0]), -0.0),
    (lambda: kelvarin.median([3, 1, 2]), 2.0),
    (lambda: kelvarin.median([4, 1, 3, 2]), 2.5),
    (lambda: kelvarin.median([1e308, 1e308]), INF),  # the sum overflows before the halving
    (lambda: kelvarin.median([-0.0]), -0.0),
    (lambda: kelvarin.variance([5.0]), 0.0),
    (lambda: kelvarin.variance([1, 2, 3, 4]), 1.25),
    (lambda: kelvarin.std_dev([2, 4, 4, 4, 5, 5, 7, 9]), 2.0),
    (lambda: kelvarin.dot_product([], []), -0.0),
    (lambda: kelvarin.dot_product([1, 2, 3], [4, 5, 6]), 32.0),
    (lambda: kelvarin.dot_product([-0.0], [1.0]), -0.0),
    (lambda: kelvarin.dot_product([0.0], [-1.0]), -0.0),
    (lambda: kelvarin.dot_product([0.0], [1.0]), 0.0),
])
def test_exact_values(call, expected):
    assert_same(call(), expected)


def test_lone_nan_median_comes_back():
    assert math.isnan(kelvarin.median([NAN]))


@pytest.mark.parametrize("values", [
    [1.0, NAN], [NAN, 1.0], [NAN, NAN], [NAN] * 30, [1.0] * 20 + [NAN], list(range(40)) + [NAN],
])
def test_median_with_nan_faults(values):
    panic_message(lambda: kelvarin.median(values))


def test_nan_statistics_propagate():
    assert math.isnan(kelvarin.mean([1.0, NAN]))
    assert math.isnan(kelvarin.variance([1.0, NAN]))


def test_arguments_not_changed():
    values = [5.0, 3.0, 1.0, 4.0]
    kelvarin.median(values)
    assert values == [5.0, 3.0, 1.0, 4.0]


def test_tuple_and_integer_elements():
    assert kelvarin.mean((1, 2, 3)) == 2.0
    assert kelvarin.median((True, False, True)) == 1.0


@pytest.mark.parametrize("call, message", [
    (lambda: kelvarin.mean("abc"), "argument 'arr': "),
    (lambda: kelvarin.mean([1, "x"]), "argument 'arr': "),
    (lambda: kelvarin.median(None), "argument 'arr': "),
    (lambda: kelvarin.dot_product("x", [1]), "argument 'a': "),
    (lambda: kelvarin.dot_product([1], [1, "x"]), "argument 'b': "),  # conversions before the length check
    (lambda: kelvarin.matmul([], "x"), "argument 'b': "),  # conversions before the shape check
    (lambda: kelvarin.matmul([[1], "x"], [[1]]), "argument 'a': "),
])
def test_conversion_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(message)


def test_dot_product_length_mismatch():
    with pytest.raises(ValueError) as info:
        kelvarin.dot_product([1], [1, 2])
    assert str(info.value) == "vectors must be same length"


@pytest.mark.parametrize("n", [0, 1, 5, 1000])
def test_dot_product_bitwise(n):
    rng = random.Random(n)
    a, b = ill_conditioned(rng, n), ill_conditioned(rng, n)
    assert_same(kelvarin.dot_product(a, b), ref.dot_product(a, b))


@pytest.mark.parametrize("a, b, expected", [
    ([[1, 2]], [[3], [4]], [[11.0]]),
    ([[1]], [[]], [[]]),
    ([[1], [2]], [[]], [[], []]),
    ([[0.0]], [[INF]], [[0.0]]),      # the zero skips b's row
    ([[-0.0]], [[NAN]], [[0.0]]),
    ([[1, 0]], [[1, 2], [3]], [[1.0, 2.0]]),  # a short row of b under a zero does no harm
    ([[1, 2], [3, 4, 9]], [[1], [1]], [[3.0], [7.0]]),  # extra values of later rows of a ignored
    ([[1, 1]], [[1, 2], [3, 4, 99]], [[4.0, 6.0]]),  # b's values beyond the first row's width ignored
    ([[-1.0]], [[0.0]], [[0.0]]),    # C starts at +0.0: 0.0 + (0.0 * -1.0) is +0.0
])
def test_matmul_cases(a, b, expected):
    assert_same(kelvarin.matmul(a, b), expected)


def test_matmul_nan_in_b():
    [[x]] = kelvarin.matmul([[1.0]], [[NAN]])
    assert math.isnan(x)


@pytest.mark.parametrize("a, b", [
    ([], [[1]]), ([[1]], []), ([[1, 2]], [[1, 2]]), ([[1, 2, 3], [1, 2]], [[1], [1]]), ([], []),
])
def test_matmul_incompatible(a, b):
    with pytest.raises(ValueError) as info:
        kelvarin.matmul(a, b)
    assert str(info.value) == "incompatible matrix dimensions"


@pytest.mark.parametrize("a, b", [
    ([[1, 2], [3]], [[1], [1]]),        # a later row of a is short: len 1, index 1
    ([[1, 1]], [[1, 2], [3]]),          # a used row of b is short: len 1, index 1
    ([[2, 5]], [[1, 2], [7]]),
    ([[1, 0], [0]], [[]] * 2),          # n == 0: rows of a still need k values
])
def test_matmul_short_rows_fault(a, b):
    assert panic_message(lambda: kelvarin.matmul(a, b)) == "index out of bounds: the len is 1 but the index is 1"


@pytest.mark.parametrize("m, k, n, density", [(1, 1, 1, 1.0), (7, 5, 3, 0.5), (40, 33, 65, 0.3), (64, 64, 64, 1.0)])
def test_matmul_against_reference_and_numpy(m, k, n, density):
    rng = random.Random(m * 1000 + k * 10 + n)
    a = [[rng.uniform(-5, 5) if rng.random() < density else rng.choice([0.0, -0.0]) for _ in range(k)]
         for _ in range(m)]
    b = [ill_conditioned(rng, n) for _ in range(k)]
    got = kelvarin.matmul(a, b)
    assert_same(got, ref.matmul(a, b))
    np.testing.assert_allclose(np.array(got), np.array(a) @ np.array(b), rtol=1e-9, atol=1e-3)
