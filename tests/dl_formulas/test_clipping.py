import math

import numpy as np
import pytest

import kelvarin
from reference.formulas import clip_grad_norm as ref_clip
from reference.formulas import sum_of_squares
from support import assert_same_bits, panic_message, same_float

inf, nan = math.inf, math.nan


@pytest.mark.parametrize(
    "grads, max_norm, norm, after",
    [
        ([3.0, 4.0], 1.0, 5.0, [0.6000000000000001, 0.8]),
        ([3.0, 4.0], 5.0, 5.0, [3.0, 4.0]),  # not strictly greater: no scaling
        ([1.0, 2.0, 2.0], 1.0, 3.0, [0.3333333333333333, 0.6666666666666666, 0.6666666666666666]),
        ([], 1.0, -0.0, []),  # the empty sum keeps its -0.0
        ([0.0, -0.0], 1.0, 0.0, [0.0, -0.0]),
        ([3.0, 4.0], -1.0, 5.0, [-0.6000000000000001, -0.8]),
        ([3.0, 4.0], nan, 5.0, [3.0, 4.0]),
        ([3.0, 4.0], inf, 5.0, [3.0, 4.0]),
        ([3.0, 4.0], 0.0, 5.0, [0.0, 0.0]),
        ([1e200, 1.0], 1.0, inf, [0.0, 0.0]),  # squares overflow: a zero factor
        ([1e-200, 1e-200], 1.0, 0.0, [1e-200, 1e-200]),  # squares underflow: S is 0
        ([inf, 1.0], 1.0, inf, [nan, 0.0]),
        ([nan, 1.0], 1.0, nan, [nan, 1.0]),
    ],
)
def test_known_values(grads, max_norm, norm, after):
    g = np.array(grads, dtype=np.float64)
    got = kelvarin.clip_grad_norm(g, max_norm)
    assert type(got) is float
    assert same_float(got, norm)
    assert_same_bits(g, after)


@pytest.mark.parametrize("max_norm", [1.0, 1e9])
@pytest.mark.parametrize("n", [1, 9_999])
def test_sequential_matches_reference(n, max_norm):
    g = np.random.default_rng(n).normal(size=n)
    norm, after = ref_clip(g.tolist(), max_norm)
    assert same_float(kelvarin.clip_grad_norm(g, max_norm), norm)
    assert_same_bits(g, after)


@pytest.mark.parametrize("max_norm", [1.0, 1e9])
@pytest.mark.parametrize("n", [10_000, 300_001])
def test_pooled_norm_within_rounding_and_scaling_uses_it(n, max_norm):
    g = np.random.default_rng(n).normal(size=n)
    original = g.copy()
    got = kelvarin.clip_grad_norm(g, max_norm)
    assert got == pytest.approx(math.sqrt(sum_of_squares(original.tolist())), rel=1e-13)
    # The scaling uses the norm this path produced, one multiplication per element.
    expected = original.tolist()
    if got > max_norm:
        expected = (original * (max_norm / got)).tolist()
    assert_same_bits(g, expected)


@pytest.mark.parametrize(
    "make",
    [lambda: np.ones(6)[::2], lambda: np.ones(3)[::-1]],
    ids=["strided", "reversed"],
)
def test_non_contiguous_refused_unchanged(make):
    g = make()
    with pytest.raises(ValueError) as info:
        kelvarin.clip_grad_norm(g, 0.5)
    assert str(info.value) == "grads must be contiguous"
    assert (g == 1.0).all()


def test_read_only_grads_panic_unchanged():
    g = np.array([3.0, 4.0])
    g.flags.writeable = False
    assert panic_message(lambda: kelvarin.clip_grad_norm(g, 1.0)).endswith("NotWriteable")
    assert g.tolist() == [3.0, 4.0]


@pytest.mark.parametrize(
    "args, name",
    [(([3.0, 4.0], 1.0), "grads"), ((np.zeros((1, 2)), 1.0), "grads"), ((np.array([3.0, 4.0]), None), "max_norm")],
)
def test_conversion_errors(args, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        kelvarin.clip_grad_norm(*args)
    if isinstance(args[0], np.ndarray) and args[0].ndim == 1:
        assert args[0].tolist() == [3.0, 4.0]
        # The borrow was released: the array can be clipped now.
        assert kelvarin.clip_grad_norm(args[0], 1.0) == 5.0


def test_keywords():
    g = np.array([3.0, 4.0])
    assert kelvarin.clip_grad_norm(max_norm=1.0, grads=g) == 5.0
