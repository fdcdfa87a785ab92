import math

import numpy as np
import pytest

import kelvarin
from reference.formulas import loss as ref_loss
from support import same_float

LOSSES = ["mse_loss", "categorical_cross_entropy", "mae_loss", "bce_loss"]


def call(name, p, t):
    return getattr(kelvarin, name)(p, t)


@pytest.mark.parametrize(
    "name, p, t, expected",
    [
        ("mse_loss", [1.0, 2.0], [1.0, 4.0], 2.0),
        ("mae_loss", [1.0, 2.0, 3.0], [3.0, 2.0, 1.0], 4.0 / 3.0),
        ("bce_loss", [0.5], [1.0], 0.6931471805599453),
        # The clamps show at both ends.
        ("bce_loss", [0.0], [1.0], -math.log(1e-15)),
        ("categorical_cross_entropy", [0.0], [1.0], -math.log(1e-15)),
        ("bce_loss", [1.0], [0.0], -math.log(1.0 - 0.999999999999999)),
        ("categorical_cross_entropy", [1.0], [1.0], -math.log(0.999999999999999)),
        # Sums start at -0.0, and all-(-0.0) terms keep the sign.
        ("categorical_cross_entropy", [0.5, 0.25], [-0.0, -0.0], -0.0),
        ("mse_loss", [0.0], [0.0], 0.0),
    ],
)
def test_known_values(name, p, t, expected):
    assert same_float(call(name, np.array(p), np.array(t)), expected)


def test_clamp_edges_are_distinct():
    assert call("bce_loss", np.array([1.0]), np.array([0.0])) == pytest.approx(34.5396, abs=1e-4)
    assert call("bce_loss", np.array([0.0]), np.array([1.0])) == pytest.approx(34.5388, abs=1e-4)


@pytest.mark.parametrize("name", LOSSES)
def test_nan_prediction_gives_nan(name):
    assert math.isnan(call(name, np.array([0.5, math.nan]), np.array([1.0, 0.0])))


@pytest.mark.parametrize("name", ["mse_loss", "mae_loss"])
def test_same_array_for_both(name):
    a = np.random.default_rng(0).normal(size=100)
    assert same_float(call(name, a, a), 0.0)


@pytest.mark.parametrize("name", LOSSES)
@pytest.mark.parametrize("lengths", [(0, 0), (3, 4), (4, 3), (0, 1)])
def test_length_mismatch(name, lengths):
    p, t = np.zeros(lengths[0]), np.zeros(lengths[1])
    with pytest.raises(ValueError) as info:
        call(name, p, t)
    assert str(info.value) == "Predictions and targets must have matching non-zero lengths."


@pytest.mark.parametrize("name", LOSSES)
@pytest.mark.parametrize(
    "p, t, param",
    [
        ([0.5], np.array([1.0]), "predictions"),
        (np.array([0.5]), np.array([1], np.int64), "targets"),
        (np.zeros((1, 1)), np.array([1.0]), "predictions"),
        ([0.5], [1.0], "predictions"),
    ],
)
def test_type_errors_name_parameter(name, p, t, param):
    with pytest.raises(TypeError, match=rf"^argument '{param}': "):
        call(name, p, t)


def data(n, seed):
    rng = np.random.default_rng(seed)
    p = rng.uniform(-0.1, 1.1, size=n)  # some predictions outside [0, 1] meet the clamps
    t = rng.uniform(0.0, 1.0, size=n)
    return p, t


@pytest.mark.parametrize("name", LOSSES)
@pytest.mark.parametrize("n", [1, 9_999])
def test_sequential_matches_reference_bit_for_bit(name, n):
    p, t = data(n, n)
    assert same_float(call(name, p, t), ref_loss(name, p.tolist(), t.tolist()))


@pytest.mark.parametrize("name", LOSSES)
def test_strided_and_reversed_views_sum_in_logical_order(name):
    p, t = data(20_000, 5)
    # Strided views of 10,000 pairs stay on the sequential path: exact.
    assert same_float(call(name, p[::2], t[1::2]), ref_loss(name, p[::2].tolist(), t[1::2].tolist()))
    assert same_float(call(name, p[::-3], t[:6667]), ref_loss(name, p[::-3].tolist(), t[:6667].tolist()))
    zero_stride = np.broadcast_to(np.array([0.25]), (50,))
    assert same_float(call(name, zero_stride, t[:50]), ref_loss(name, [0.25] * 50, t[:50].tolist()))


@pytest.mark.parametrize("name", LOSSES)
def test_pooled_sum_within_rounding(name):
    p, t = data(250_000, 9)
    before = p.copy(), t.copy()
    got = call(name, p, t)
    assert got == pytest.approx(ref_loss(name, p.tolist(), t.tolist()), rel=1e-12)
    assert np.array_equal(p, before[0]) and np.array_equal(t, before[1])
    # Every pool piece starts at -0.0 too, so all -0.0 terms keep the sign in any grouping.
    z = np.full(10_000, -0.0)
    assert same_float(kelvarin.categorical_cross_entropy(np.full(10_000, 0.5), z), -0.0)


def test_documentation():
    assert kelvarin.mae_loss.__doc__ == "Mean Absolute Error (MAE / L1) Loss: L = (1/N) * sum(|y_pred - y_true|)"
    assert kelvarin.bce_loss.__text_signature__ == "(predictions, targets)"
