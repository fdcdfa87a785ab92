import random

import pytest

import kelvarin
from reference import sorts as ref
from reference.sorts import INT64_MAX, INT64_MIN
from support import argument_error, run_in_threads

PATTERN_SIZES = [1, 2, 16, 17, 20, 21, 22, 100, 5000]


def inputs(n, seed):
    rng = random.Random(seed)
    return {
        "random": [rng.randrange(INT64_MIN, INT64_MAX + 1) for _ in range(n)],
        "small_range": [rng.randrange(-5, 5) for _ in range(n)],
        "sorted": list(range(n)),
        "reversed": list(range(n, 0, -1)),
        "all_equal": [3] * n,
        "extremes": [rng.choice((INT64_MIN, INT64_MAX)) for _ in range(n)],
        "organ_pipe": list(range(n // 2)) + list(range(n - n // 2, 0, -1)),
    }


# --- kth_smallest -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arr, k, expected",
    [
        ([5, 1, 4], 1, 1),
        ([5, 1, 4], 2, 4),
        ([5, 1, 4], 3, 5),
        ([7, 7, 7], 2, 7),
        ([9], 1, 9),
        ((INT64_MAX, INT64_MIN), 1, INT64_MIN),
        ([INT64_MAX, INT64_MIN], 2, INT64_MAX),
    ],
)
def test_kth_smallest_examples(arr, k, expected):
    assert kelvarin.kth_smallest(arr, k) == expected


@pytest.mark.parametrize("n", PATTERN_SIZES)
def test_kth_smallest_matches_sorted(n):
    for name, arr in inputs(n, seed=n).items():
        ranks = sorted(r for r in {1, 2, n // 2 + 1, n - 1, n} if 1 <= r <= n)
        for k in ranks:
            assert kelvarin.kth_smallest(arr, k) == sorted(arr)[k - 1], (name, k)


def test_selection_every_length_to_300():
    # The partition runs at vector width from a few dozen elements on: every length around
    # its widths and the slices it keeps aside, ranks and counts at both ends and inside.
    for n in range(1, 301):
        for name, arr in inputs(n, seed=n + 2).items():
            ordered = sorted(arr)
            descending = ordered[::-1]
            for r in {1, 2, n // 3 + 1, n // 2 + 1, n - 1, n}:
                if 1 <= r <= n:
                    assert kelvarin.kth_smallest(arr, r) == ordered[r - 1], (name, n, r)
                    assert kelvarin.top_k(arr, r) == descending[:r], (name, n, r)


@pytest.mark.parametrize(
    "arr, k, error, message",
    [
        ([5, 1, 4], 0, IndexError, "k out of range"),
        ([5, 1, 4], 4, IndexError, "k out of range"),
        ([], 1, IndexError, "k out of range"),
        ([], 0, IndexError, "k out of range"),
        ([5, 1, 4], 2**64 - 1, IndexError, "k out of range"),
        ([1, 2], -1, OverflowError, None),
        ([1, 2], 2**64, OverflowError, None),
        ([1, 2], 1.0, TypeError, "argument 'k': "),
        ([1, 2], "1", TypeError, "argument 'k': "),
        ("12", 1, TypeError, "argument 'arr': "),
        # arr is converted before k: its error wins
        ([2**63], -1, OverflowError, None),
        ([1, "x"], -1, TypeError, "argument 'arr': "),
    ],
)
def test_kth_smallest_errors(arr, k, error, message):
    text = argument_error(lambda: kelvarin.kth_smallest(arr, k), error, message)
    if error is IndexError:
        assert text == message


def test_kth_smallest_keywords():
    assert kelvarin.kth_smallest(k=2, arr=[3, 1, 2]) == 2
    with pytest.raises(TypeError):
        kelvarin.kth_smallest([1, 2])


# --- top_k --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arr, k, expected",
    [
        ([3, 1, 4, 1, 5], 2, [5, 4]),
        ([3, 1, 4, 1, 5], 0, []),
        ([3, 1, 4, 1, 5], 10, [5, 4, 3, 1, 1]),
        ([3, 1, 4, 1, 5], 2**64 - 1, [5, 4, 3, 1, 1]),
        ([], 3, []),
        ([], 0, []),
        ([2, 2, 2, 1], 2, [2, 2]),
        ([1, 2, 2, 2], 2, [2, 2]),
        ([INT64_MIN, INT64_MAX, 0], 3, [INT64_MAX, 0, INT64_MIN]),
    ],
)
def test_top_k_examples(arr, k, expected):
    assert kelvarin.top_k(arr, k) == expected


@pytest.mark.parametrize("n", PATTERN_SIZES)
def test_top_k_matches_sorted(n):
    for name, arr in inputs(n, seed=n + 1).items():
        for k in sorted({0, 1, 2, 19, 20, 21, 22, n // 2, n - 1, n, n + 1}):
            if k < 0:
                continue
            assert kelvarin.top_k(arr, k) == ref.top_k(arr, k), (name, k)


@pytest.mark.parametrize(
    "arr, k, error, message",
    [
        ([1, 2], -1, OverflowError, None),
        ([1, 2], None, TypeError, "argument 'k': "),
        (None, 1, TypeError, "argument 'arr': "),
    ],
)
def test_top_k_errors(arr, k, error, message):
    argument_error(lambda: kelvarin.top_k(arr, k), error, message)


def test_selection_adversarial_million():
    # Random pivots and three-way partitions: all-equal needs a single pass, sorted and
    # reversed inputs stay expected-linear.
    n = 10**6
    for arr in ([5] * n, list(range(n)), list(range(n, 0, -1)), [i % 3 for i in range(n)]):
        expected = sorted(arr)
        assert kelvarin.kth_smallest(arr, n // 2) == expected[n // 2 - 1]
        assert kelvarin.top_k(arr, 25) == expected[::-1][:25]
        assert kelvarin.top_k(arr, n - 1) == expected[::-1][: n - 1]


def test_selection_from_threads():
    # Pivot generators are per thread; concurrent selections must not disturb each other.
    rng = random.Random(9)
    arr = [rng.randrange(-100, 100) for _ in range(30000)]
    ordered = sorted(arr)

    def work(seed):
        r = random.Random(seed)
        failures = []
        for _ in range(20):
            k = r.randrange(1, len(arr) + 1)
            if kelvarin.kth_smallest(arr, k) != ordered[k - 1] or kelvarin.top_k(arr, k) != ordered[::-1][:k]:
                failures.append(k)
        return failures

    assert run_in_threads(4, work) == [[]] * 4


# --- binary_search ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arr, target, expected",
    [
        ([], 1, None),
        ([1, 3, 5], 5, 2),
        ([1, 3, 5], 1, 0),
        ([1, 3, 5], 4, None),
        ([1, 3, 5], 0, None),
        ([1, 3, 5], 6, None),
        ([1, 1, 1, 1], 1, 1),
        ([2, 2], 2, 0),
        ([3, 1, 2], 3, None),
        ([3, 1, 2], 1, 1),
        ([INT64_MIN, INT64_MAX], INT64_MIN, 0),
        ([INT64_MIN, INT64_MAX], INT64_MAX, 1),
        ((1, 2, 3), 3, 2),
    ],
)
def test_binary_search_examples(arr, target, expected):
    assert kelvarin.binary_search(arr, target) == expected


def test_binary_search_probe_sequence_with_duplicates():
    # With duplicates the index is the first one the halving meets: compare the exact
    # probe sequence, not just "some index holding target".
    rng = random.Random(4)
    for n in range(0, 60):
        for _ in range(20):
            arr = sorted(rng.randrange(0, 6) for _ in range(n))
            for target in range(-1, 8):
                assert kelvarin.binary_search(arr, target) == ref.binary_search(arr, target), (arr, target)


def test_binary_search_unsorted_lists_follow_the_same_probes():
    rng = random.Random(8)
    for _ in range(300):
        arr = [rng.randrange(-4, 4) for _ in range(rng.randrange(0, 30))]
        for target in range(-5, 5):
            assert kelvarin.binary_search(arr, target) == ref.binary_search(arr, target), (arr, target)


@pytest.mark.parametrize(
    "arr, target, error, message",
    [
        ([1, 2], 2**63, OverflowError, None),
        ([1, 2], INT64_MIN - 1, OverflowError, None),
        ([1, 2], 2.0, TypeError, "argument 'target': "),
        ([1, 2], None, TypeError, "argument 'target': "),
        ("12", 1, TypeError, "argument 'arr': "),
        ([2**63], 2**63, OverflowError, None),
    ],
)
def test_binary_search_errors(arr, target, error, message):
    argument_error(lambda: kelvarin.binary_search(arr, target), error, message)


def test_binary_search_keywords():
    assert kelvarin.binary_search(target=3, arr=[1, 2, 3]) == 2
