import math
import threading

import numpy as np
import pytest

import kelvarin
from reference.formulas import softmax_cross_entropy as ref_sce
from support import assert_same_bits, is_panic, same_float

LN2 = math.log(2.0)
CLAMPED = -math.log(1e-15)


def assert_same(actual, expected):
    loss, grad = actual
    ref_loss, ref_grad = expected
    assert same_float(loss, ref_loss), (loss, ref_loss)
    assert grad.dtype == np.float64 and grad.flags.c_contiguous
    assert grad.shape == np.asarray(ref_grad).shape or grad.size == 0
    assert_same_bits(grad, np.asarray(ref_grad, dtype=np.float64).reshape(grad.shape))


@pytest.mark.parametrize(
    "logits, targets, loss, grad",
    [
        ([[0.0, 0.0]], [0], LN2, [[-0.5, 0.5]]),
        ([[0.0, 0.0], [0.0, 0.0]], [0, 1], LN2, [[-0.25, 0.25], [0.25, -0.25]]),
        # The target probability underflows to 0 and is clamped before the logarithm.
        ([[0.0, 1000.0]], [0], CLAMPED, [[-1.0, 1.0]]),
    ],
)
def test_known_values(logits, targets, loss, grad):
    out_loss, out_grad = kelvarin.softmax_cross_entropy(np.array(logits), np.array(targets))
    assert out_loss == pytest.approx(loss, rel=1e-15)
    np.testing.assert_array_equal(out_grad, grad)


def test_nan_row_has_clamped_loss_and_nan_gradient():
    logits = np.array([[math.nan, 0.0], [0.0, 0.0]])
    loss, grad = kelvarin.softmax_cross_entropy(logits, np.array([1, 0]))
    assert loss == (-0.0 + CLAMPED + LN2) / 2.0
    assert np.isnan(grad[0]).all()
    np.testing.assert_array_equal(grad[1], [-0.25, 0.25])


def test_empty_batch_is_nan_loss():
    loss, grad = kelvarin.softmax_cross_entropy(np.zeros((0, 4)), np.zeros(0, np.int64))
    assert math.isnan(loss)
    assert grad.shape == (0, 4)


@pytest.mark.parametrize("rows", [9_999, 10_000])
def test_matches_reference_on_both_paths(rows):
    rng = np.random.default_rng(rows)
    classes = 6
    logits = rng.normal(scale=5.0, size=(rows, classes))
    logits[7, 2] = math.nan
    logits[11, :] = [-1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0]
    targets = rng.integers(0, classes, size=rows)
    targets[11] = 0
    before = logits.copy()
    out = kelvarin.softmax_cross_entropy(logits, targets)
    assert_same(out, ref_sce(logits.tolist(), targets.tolist()))
    assert_same_bits(logits, before)


def fortran(a):
    return np.asfortranarray(a)


GOOD_LOGITS = np.zeros((3, 2))
GOOD_TARGETS = np.array([0, 1, 0])


@pytest.mark.parametrize(
    "logits, targets, message",
    [
        (fortran(np.zeros((2, 2))), np.array([0, 0]), "logits must be C-contiguous"),
        # Layout of logits is checked before that of targets.
        (fortran(np.zeros((2, 2))), np.zeros(4, np.int64)[::2], "logits must be C-contiguous"),
        (GOOD_LOGITS, np.zeros(6, np.int64)[::2], "targets must be contiguous"),
        (GOOD_LOGITS, np.array([0, 1, 0, 1]), "targets length must match logits batch size"),
        (GOOD_LOGITS, np.array([0, 1]), "targets length must match logits batch size"),
        (GOOD_LOGITS, np.array([0, -1, 0]), "target class index out of range for logits.shape[1]"),
        (GOOD_LOGITS, np.array([0, 1, 2]), "target class index out of range for logits.shape[1]"),
        (np.zeros((2, 0)), np.array([0, 0]), "target class index out of range for logits.shape[1]"),
    ],
)
def test_value_errors_in_order(logits, targets, message):
    logits_before, targets_before = logits.copy(), targets.copy()
    with pytest.raises(ValueError) as info:
        kelvarin.softmax_cross_entropy(logits, targets)
    assert str(info.value) == message
    assert np.array_equal(logits, logits_before) and np.array_equal(targets, targets_before)


@pytest.mark.parametrize(
    "logits, targets, name",
    [
        (np.zeros(2), np.array([0]), "logits"),
        (np.zeros((1, 2)), np.array([0], np.int32), "targets"),
        (np.zeros((1, 2)), [0], "targets"),
        (np.zeros((1, 2)), np.array([[0]]), "targets"),
        # Both wrong: logits is converted first.
        ([[0.0, 0.0]], [0], "logits"),
    ],
)
def test_type_errors_name_the_parameter(logits, targets, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        kelvarin.softmax_cross_entropy(logits, targets)


def test_returns_tuple_of_float_and_array():
    out = kelvarin.softmax_cross_entropy(logits=np.zeros((1, 2)), targets=np.array([1]))
    assert type(out) is tuple and len(out) == 2
    assert type(out[0]) is float and isinstance(out[1], np.ndarray)


def test_targets_rewritten_during_call_never_store_out_of_bounds():
    # Race: the targets are validated with the lock held, then read again while it is
    # released; a thread that rewrites them in between must meet the index fault, not a
    # store outside the gradient.
    rows, classes = 20_000, 4
    logits = np.zeros((rows, classes))
    targets = np.zeros(rows, np.int64)
    stop = threading.Event()

    def mutate():
        while not stop.is_set():
            targets[rows // 2] = 1 << 40
            targets[rows // 2] = 0

    t = threading.Thread(target=mutate)
    t.start()
    try:
        for _ in range(100):
            try:
                loss, _ = kelvarin.softmax_cross_entropy(logits, targets)
                assert loss == pytest.approx(math.log(classes))
            except ValueError as e:  # the rewrite was seen by the check
                assert str(e) == "target class index out of range for logits.shape[1]"
            except BaseException as e:  # PanicException derives from BaseException
                assert is_panic(e), repr(e)
                assert "index out of bounds" in str(e)
    finally:
        stop.set()
        t.join()
