import threading

import numpy as np
import pytest

import kelvarin
from reference.formulas import one_hot as ref_one_hot
from support import assert_same_bits, is_panic, panic_message


@pytest.mark.parametrize(
    "indices, num_classes, expected",
    [
        ([2, 0], 3, [[0.0, 0.0, 1.0], [1.0, 0.0, 0.0]]),
        ([1, 1, 1], 2, [[0.0, 1.0]] * 3),
        ([0], 1, [[1.0]]),
    ],
)
def test_known_values(indices, num_classes, expected):
    out = kelvarin.one_hot(np.array(indices, np.int64), num_classes)
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.writeable
    np.testing.assert_array_equal(out, expected)


def test_matches_reference_with_zero_signs():
    idx = np.random.default_rng(0).integers(0, 17, size=12_000)
    out = kelvarin.one_hot(idx, 17)
    expected = np.array(ref_one_hot(idx.tolist(), 17))
    # Every other entry is +0.0, not -0.0.
    assert_same_bits(out, expected, any_nan=False)


@pytest.mark.parametrize("num_classes", [0, 5, (1 << 60) - 1])
def test_empty_indices(num_classes):
    out = kelvarin.one_hot(np.zeros(0, np.int64), num_classes)
    assert out.shape == (0, num_classes)


@pytest.mark.parametrize(
    "indices, num_classes",
    [([0], 0), ([0, -1], 3), ([3], 3), ([0, 1, 2, 1 << 62], 3)],
)
def test_index_out_of_range(indices, num_classes):
    idx = np.array(indices, np.int64)
    with pytest.raises(ValueError) as info:
        kelvarin.one_hot(idx, num_classes)
    assert str(info.value) == "class index out of range for num_classes"


def test_strided_indices_refused_before_range():
    idx = np.array([0, 99, 0, 99], np.int64)[::2]
    with pytest.raises(ValueError) as info:
        kelvarin.one_hot(idx, 1)
    assert str(info.value) == "indices must be contiguous"


@pytest.mark.parametrize(
    "indices, num_classes, error, match",
    [
        (np.array([0]), -1, OverflowError, None),
        (np.array([0]), 1 << 64, OverflowError, None),
        # num_classes is converted before the layout of indices is looked at.
        (np.array([0, 0], np.int64)[::2], 1.0, TypeError, r"^argument 'num_classes': "),
        (np.array([0], np.int32), 2, TypeError, r"^argument 'indices': "),
        ([0], 2, TypeError, r"^argument 'indices': "),
    ],
)
def test_conversion_errors(indices, num_classes, error, match):
    with pytest.raises(error, match=match):
        kelvarin.one_hot(indices, num_classes)


@pytest.mark.parametrize(
    "indices, num_classes",
    [([0], 1 << 62), ([0, 0], 1 << 63), ([0] * 8, 1 << 57), ([], 1 << 60), ([], (1 << 64) - 1)],
)
def test_capacity_overflow_up_front(indices, num_classes):
    assert "capacity overflow" in panic_message(lambda: kelvarin.one_hot(np.array(indices, np.int64), num_classes))


@pytest.mark.huge_allocation
def test_allocation_failure_is_memory_error():
    # 2^59 elements are within the size limit but 2^62 bytes cannot be allocated.
    with pytest.raises(MemoryError):
        kelvarin.one_hot(np.array([0], np.int64), 1 << 59)


def test_indices_rewritten_during_call_never_store_out_of_bounds():
    # Race: indices are validated with the lock held and used after it is released; a
    # thread rewriting one in between must meet the index fault, not a stray store.
    n = 200_000
    idx = np.zeros(n, np.int64)
    stop = threading.Event()

    def mutate():
        while not stop.is_set():
            idx[n - 1] = 1 << 40
            idx[n - 1] = 1

    t = threading.Thread(target=mutate)
    t.start()
    try:
        for _ in range(50):
            try:
                out = kelvarin.one_hot(idx, 2)
                assert out.sum() == n
            except ValueError as e:
                assert str(e) == "class index out of range for num_classes"
            except BaseException as e:
                assert is_panic(e), repr(e)
                assert "index out of bounds" in str(e)
    finally:
        stop.set()
        t.join()
