import random

import pytest

import kelvarin
from reference.edit_distance import dedup
from support import argument_error

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


@pytest.mark.parametrize("values, expected", [
    ([], []),
    ([3, 1, 3, 2, 1], [3, 1, 2]),
    ([0, 0, 0], [0]),
    ([-1, 1, -1], [-1, 1]),
    ([INT64_MIN, INT64_MAX, 0, INT64_MIN, INT64_MAX], [INT64_MIN, INT64_MAX, 0]),
    ((5, 5, True, 1), [5, 1]),
])
def test_dedup_cases(values, expected):
    assert kelvarin.dedup(values) == expected


@pytest.mark.parametrize("n, spread", [(7, 3), (8, 1000), (9, 2**64), (1000, 50), (50_000, 2**64), (50_000, 10_000)])
def test_dedup_against_dict_fromkeys(n, spread):
    rng = random.Random(n + spread % 97)
    values = [rng.randrange(spread) + INT64_MIN if spread == 2**64 else rng.randrange(-spread, spread)
              for _ in range(n)]
    values += values[: n // 3]
    assert kelvarin.dedup(values) == dedup(values)


def test_dedup_many_distinct_keeps_order():
    values = list(range(100_000, 0, -1))
    random.Random(1).shuffle(values)
    assert kelvarin.dedup(values) == values


def test_dedup_colliding_values():
    # Values that differ only in their high bits: the mix must still spread them.
    values = [k << 40 for k in range(-3000, 3000)] * 2
    assert kelvarin.dedup(values) == dedup(values)


@pytest.mark.parametrize("values, error, prefix", [
    ("abc", TypeError, "argument 'arr': "),
    ([1, 1.5], TypeError, "argument 'arr': "),
    # The interpreter's OverflowError passes unchanged, not named with the parameter.
    ([2**63], OverflowError, None),
])
def test_dedup_conversion_errors(values, error, prefix):
    argument_error(lambda: kelvarin.dedup(values), error, prefix)
