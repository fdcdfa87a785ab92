import math
import random

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import kelvarin
from reference import ml as ref
from support import assert_same, outputs_at_worker_counts, run_in_threads

NAN = float("nan")
INF = float("inf")

FUNCTIONS = {
    "cosine": (kelvarin.pairwise_cosine, ref.pairwise_cosine),
    "manhattan": (kelvarin.pairwise_manhattan, ref.pairwise_manhattan),
}


def sign(x):
    return math.copysign(1.0, x)


@pytest.mark.parametrize(
    "a, b, cosine, manhattan",
    [
        ([[1.0, 0.0]], [[0.0, 1.0], [2.0, 0.0]], [[0.0, 1.0]], [[2.0, 1.0]]),
        ([[3.0, 4.0]], [[3.0, 4.0]], [[1.0]], [[0.0]]),
        # Only the shared coordinates count, also in the norm of the longer row.
        ([[1.0, 2.0, 3.0]], [[1.0, 2.0]], [[0.9999999999999998]], [[0.0]]),
        ([[1.0, 1.0]], [[-1.0, -1.0]], [[-0.9999999999999998]], [[4.0]]),
        ([[]], [[1.0]], [[0.0]], [[-0.0]]),
        ([[1.0], [2.0, 5.0]], [[1.0, 1.0], [], [-3.0]], [[1.0, 0.0, -1.0], [0.9191450300180578, 0.0, -1.0]],
         [[0.0, -0.0, 4.0], [5.0, -0.0, 5.0]]),
    ],
)
def test_documented_values(a, b, cosine, manhattan):
    assert_same(kelvarin.pairwise_cosine(a, b), cosine)
    assert_same(kelvarin.pairwise_manhattan(a, b), manhattan)
    assert_same(ref.pairwise_cosine(a, b), cosine)
    assert_same(ref.pairwise_manhattan(a, b), manhattan)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("a, b", [([], []), ([], [[1.0]]), ([[1.0], [2.0]], []), ([[]], [])])
def test_an_empty_matrix_gives_the_empty_list(name, a, b):
    assert FUNCTIONS[name][0](a, b) == []


def test_manhattan_of_nothing_is_negative_zero_and_of_something_never():
    got = kelvarin.pairwise_manhattan([[], [-0.0], [0.0]], [[1.0], [-0.0], [0.0]])
    assert [[sign(v) for v in row] for row in got] == [[-1.0, -1.0, -1.0], [1.0, 1.0, 1.0], [1.0, 1.0, 1.0]]


@pytest.mark.parametrize(
    "x, y",
    [([0.0, 0.0], [3.0, -2.0]), ([-0.0, -0.0], [-1.0, 2.0]), ([], [1.0]), ([1e-200], [1e-200]), ([0.0], [NAN])],
)
def test_zero_norm_cosine_is_positive_zero(x, y):
    # 1e-200 squared underflows to 0.0, so it counts as a zero row too.
    for a, b in ((x, y), (y, x)):
        (value,), = kelvarin.pairwise_cosine([a], [b])
        assert value == 0.0 and sign(value) == 1.0


def test_nan_coordinate():
    (cos_row,) = kelvarin.pairwise_cosine([[NAN, 1.0]], [[1.0, 1.0], [0.0, 0.0], [2.0]])
    assert math.isnan(cos_row[0]) and cos_row[1] == 0.0 and math.isnan(cos_row[2])
    (man_row,) = kelvarin.pairwise_manhattan([[NAN, 1.0]], [[1.0, 1.0], [0.0, 0.0], []])
    assert math.isnan(man_row[0]) and math.isnan(man_row[1]) and man_row[2] == -0.0


def test_infinities():
    assert_same(kelvarin.pairwise_cosine([[INF, 1.0]], [[1.0, 0.0]]), [[NAN]])
    assert_same(kelvarin.pairwise_manhattan([[INF]], [[INF], [-INF], [0.0]]), [[NAN, INF, INF]])


def random_rows(rng, n, dims, specials):
    pool = [-2.0, -1.0, -0.0, 0.0, 1.0, 0.5]
    rows = []
    for _ in range(n):
        length = rng.choice(dims)
        row = []
        for _ in range(length):
            r = rng.random()
            if specials and r < 0.002:
                row.append(rng.choice([NAN, INF, -INF]))
            elif r < 0.4:
                row.append(rng.choice(pool))
            else:
                row.append(rng.uniform(-3.0, 3.0))
        rows.append(row)
    return rows


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("n_a", [9_999, 10_000])
def test_random_ragged_rows_match_reference_on_both_paths(name, n_a):
    native, reference = FUNCTIONS[name]
    rng = random.Random(n_a)
    # Runs of equal-length rows of b and ragged ones between them.
    b = random_rows(rng, 4, [3], True) + random_rows(rng, 7, [0, 2, 3, 5], True) + random_rows(rng, 6, [3], True)
    a = random_rows(rng, n_a, [2, 3, 3, 3, 4], True)
    assert_same(native(a, b), reference(a, b))


@pytest.mark.parametrize("n_b", [1, 3, 4, 5, 9])
def test_equal_length_rows_match_reference(n_b):
    rng = random.Random(n_b)
    a = random_rows(rng, 30, [6], False)
    b = random_rows(rng, n_b, [6], False)
    for name, (native, reference) in FUNCTIONS.items():
        assert_same(native(a, b), reference(a, b))


@pytest.mark.parametrize("n_a, n_b, dim", [(17, 23, 5), (10_000, 3, 4), (3, 300, 40)])
def test_close_to_cdist(n_a, n_b, dim):
    rng = np.random.default_rng(n_a + n_b)
    a = rng.normal(size=(n_a, dim))
    b = rng.normal(size=(n_b, dim))
    cos = np.array(kelvarin.pairwise_cosine(a.tolist(), b.tolist()))
    man = np.array(kelvarin.pairwise_manhattan(a.tolist(), b.tolist()))
    np.testing.assert_allclose(1.0 - cos, cdist(a, b, "cosine"), rtol=0, atol=1e-12)
    np.testing.assert_allclose(man, cdist(a, b, "cityblock"), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(
    "a, b, parameter",
    [
        ("ab", [[1.0]], "matrix_a"),
        ([[1.0]], [[1.0], "ab"], "matrix_b"),
        ([1.0], [[1.0]], "matrix_a"),
        ([[1.0]], {1: 2}, "matrix_b"),
        ([["x"]], None, "matrix_a"),  # matrix_a is converted first
    ],
)
def test_conversion_errors_name_the_parameter(name, a, b, parameter):
    with pytest.raises(TypeError, match=f"^argument '{parameter}': "):
        FUNCTIONS[name][0](a, b)


def test_keywords():
    assert kelvarin.pairwise_manhattan(matrix_b=[[1.0]], matrix_a=[[3.0]]) == [[2.0]]
    with pytest.raises(TypeError):
        kelvarin.pairwise_cosine([[1.0]])


def test_concurrent_calls_agree():
    # Race: pool pieces of concurrent calls writing result rows that are not their own.
    rng = random.Random(2)
    a = random_rows(rng, 10_500, [4], False)
    b = random_rows(rng, 5, [4], False)
    want = kelvarin.pairwise_cosine(a, b)
    for r in run_in_threads(4, lambda i: kelvarin.pairwise_cosine(a, b)):
        assert_same(r, want)


@pytest.mark.parametrize("workers", ["1", "3"])
def test_worker_count_does_not_change_the_result(run_python_ok, workers):
    code = (
        "import random, kelvarin\n"
        "rng = random.Random(6)\n"
        "a = [[rng.choice([0.0, -1.0, rng.random()]) for _ in range(rng.choice([2, 3]))] for _ in range(10_000)]\n"
        "b = [[rng.random() for _ in range(3)] for _ in range(6)]\n"
        "print(repr(kelvarin.pairwise_cosine(a, b)), repr(kelvarin.pairwise_manhattan(a, b)))\n"
    )
    here, there = outputs_at_worker_counts(run_python_ok, code, [None, workers])
    assert there == here
