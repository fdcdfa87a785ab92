"""The run merge under mergesort and parallel_sort, at the shapes that move its split point.

A large merge is cut at its middle output and each part is taken from both ends; the
shapes below put that cut at the very start or end of a run, or inside a block of equal
keys, where an off-by-one would drop, double or misplace an element.
"""

import random

import pytest

import kelvarin
from support import PARALLEL_SORT_THRESHOLD


def shapes(n, seed):
    rng = random.Random(seed)
    half = n // 2
    return {
        # The later run entirely below the earlier one, and the other way round.
        "high_then_low": list(range(half, n)) + list(range(half)),
        "low_then_high": list(range(n)),
        "interleaved": [2 * i for i in range(half)] + [2 * i + 1 for i in range(n - half)],
        # Equal keys across the cut: the split lands inside a block of them.
        "equal_blocks": [rng.randrange(4) for _ in range(n)],
        "one_key_and_outliers": [5] * (n - 3) + [-(2**63), 2**63 - 1, 5],
        # Runs of very different spread: one takes most of either half.
        "lopsided": [rng.randrange(10) for _ in range(half)] + [rng.randrange(-(2**40), 2**40) for _ in range(n - half)],
    }


@pytest.mark.parametrize("n", [17, 255, 256, 257, 511, 512, 513, 4097, 65537])
def test_mergesort_shapes(n):
    for name, arr in shapes(n, n).items():
        assert kelvarin.mergesort(arr) == sorted(arr), name


@pytest.mark.parametrize("cpus", [2, 3, 4, 5, None])
def test_parallel_sort_shapes(pin_processors, cpus):
    # 2 and 4 chunks take an odd and an even number of passes (the first pass reads the
    # copy or the list itself); 3 and 5 carry an odd run.
    pin_processors(cpus)
    n = PARALLEL_SORT_THRESHOLD + 1237
    for name, arr in shapes(n, 3).items():
        assert kelvarin.parallel_sort(arr) == sorted(arr), name
