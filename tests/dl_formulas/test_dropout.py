"""dropout(x, p, seed=None): inverted dropout with seeded or per-thread masks."""

import numpy as np
import pytest

import kelvarin
from kelvarin import dropout
from reference.random_draws import rand_values
from support import assert_same_bits, bits


def reference_dropout(x, p, seed):
    keep = 1.0 - p
    scale = 1.0 / keep
    return [v * scale if keep > u else 0.0 for v, u in zip(x, rand_values(seed, len(x)))]


@pytest.mark.parametrize("seed, expected", [(0, [0.0, 0.0, 6.0, 0.0]), (42, [0.0, 0.0, 0.0, 8.0])])
def test_documented_masks(seed, expected):
    x = np.array([1.0, 2.0, 3.0, 4.0])
    out = dropout(x, 0.5, seed=seed)
    assert out.dtype == np.float64 and out.shape == (4,)
    assert out.tolist() == expected
    assert x.tolist() == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("n", [1, 9_999, 10_000, 100_003])
@pytest.mark.parametrize("p", [0.1, 0.5, 0.999999])
def test_seeded_matches_reference_bit_for_bit(n, p):
    x = np.random.default_rng(n).standard_normal(n)
    out = dropout(x, p, 17)
    assert_same_bits(out, reference_dropout(x.tolist(), p, 17), any_nan=False)


@pytest.mark.parametrize("n", [9_999, 10_000])
def test_seeded_mask_agrees_with_tensor_rand(n):
    x = np.ones(n)
    u = kelvarin.Tensor.rand([n], seed=3).data
    out = dropout(x, 0.3, seed=3)
    assert np.array_equal(out != 0.0, u < 1.0 - 0.3)


def test_seeded_calls_repeat_and_differ_by_seed():
    x = np.arange(1.0, 2001.0)
    a = dropout(x, 0.4, seed=0)
    assert np.array_equal(a, dropout(x, 0.4, seed=0))
    assert np.array_equal(a, dropout(x, p=0.4, seed=0))
    assert not np.array_equal(a, dropout(x, 0.4, seed=1))
    # seed=None is no seed at all: a fresh mask, not the mask of seed 0.
    assert not np.array_equal(a, dropout(x, 0.4, seed=None))


@pytest.mark.parametrize("seed", [None, 5])
def test_p_zero_returns_x_bit_for_bit(seed):
    x = np.array([1.5, -0.0, np.nan, np.inf, -np.inf, 5e-324, -2.25])
    out = dropout(x, 0.0, seed)
    assert_same_bits(out, x, any_nan=False)
    assert_same_bits(dropout(x, -0.0, seed), x, any_nan=False)


@pytest.mark.parametrize("seed", [None, 5])
def test_half_doubles_survivors(seed):
    x = np.random.default_rng(0).standard_normal(50_000)
    out = dropout(x, 0.5, seed)
    kept = out != 0.0
    assert np.array_equal(out[kept], 2.0 * x[kept])
    assert np.all(bits(out[~kept]) == 0)  # +0.0 exactly
    assert 0.48 < kept.mean() < 0.52


def test_dropped_elements_are_positive_zero_even_for_nan_and_negative_zero():
    x = np.array([np.nan, -0.0] * 200)
    out = dropout(x, 0.5, seed=2)
    kept = np.array(rand_values(2, len(x))) < 0.5
    is_nan = np.isnan(x)
    assert (kept & is_nan).any() and (~kept & is_nan).any() and (~kept & ~is_nan).any()
    assert np.all(bits(out[~kept]) == 0)
    assert np.all(np.isnan(out[kept & is_nan]))
    assert np.all(bits(out[kept & ~is_nan]) == bits([-0.0])[0])


def test_p_close_to_one_scales_by_about_a_million():
    x = np.ones(2_000_000)
    out = dropout(x, 0.999999, seed=1)
    survivors = out[out != 0.0]
    assert np.all(survivors == 1.0 / (1.0 - 0.999999))
    assert 0 < survivors.size < 20


def test_unseeded_masks_are_fresh_and_keep_the_right_fraction():
    x = np.ones(1_000_000)
    a = dropout(x, 0.25)
    b = dropout(x, 0.25)
    assert not np.array_equal(a, b)
    scale = 1.0 / 0.75
    assert np.all((a == 0.0) | (a == scale))
    # Standard error of the kept fraction: 4.3e-4.
    assert abs(np.count_nonzero(a) / a.size - 0.75) < 0.003


@pytest.mark.parametrize("n", [0, 1, 2])
@pytest.mark.parametrize("seed", [None, 0])
def test_tiny_inputs(n, seed):
    x = np.full(n, 3.0)
    out = dropout(x, 0.5, seed)
    assert out.shape == (n,) and out.dtype == np.float64
    assert np.all((out == 0.0) | (out == 6.0))


@pytest.mark.parametrize("p", [1.0, -0.1, float("nan"), float("inf"), -float("inf"), 1.0000001])
@pytest.mark.parametrize("seed", [None, 0])
def test_p_out_of_range(p, seed):
    with pytest.raises(ValueError, match=r"^dropout probability p must be in \[0, 1\)$"):
        dropout(np.ones(3), p, seed)


def test_strided_input_refused_after_the_p_check():
    x = np.arange(10.0)[::2]
    with pytest.raises(ValueError, match="^input must be contiguous$"):
        dropout(x, 0.5, seed=0)
    with pytest.raises(ValueError, match=r"^dropout probability"):
        dropout(x, 1.5, seed=0)


def test_contiguous_views_and_empty_strided_are_accepted():
    base = np.arange(10.0)
    assert dropout(base[2:7], 0.0, 0).tolist() == [2.0, 3.0, 4.0, 5.0, 6.0]
    assert dropout(base[::-1][:0], 0.5).size == 0


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((np.ones(2), 0.5), {"seed": -1}, OverflowError, None),
        ((np.ones(2), 0.5), {"seed": 2**64}, OverflowError, None),
        ((np.ones(2), 0.5), {"seed": 1.5}, TypeError, r"^argument 'seed': "),
        ((np.ones(2), None), {}, TypeError, r"^argument 'p': "),
        ((np.ones(2), "0.5"), {}, TypeError, r"^argument 'p': "),
        ((np.ones(2, dtype=np.int64), 0.5), {}, TypeError, r"^argument 'x': "),
        ((np.ones((2, 2)), 0.5), {}, TypeError, r"^argument 'x': "),
        (([1.0, 2.0], 0.5), {}, TypeError, r"^argument 'x': "),
        ((np.ones(2),), {}, TypeError, None),
        ((np.ones(2), 0.5), {"mask": 1}, TypeError, None),
    ],
)
def test_argument_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        dropout(*args, **kwargs)


# x, p and seed are all converted before p's range and x's layout are checked.
@pytest.mark.parametrize(
    "x, p, seed, error, message",
    [
        (np.ones(4), 1.5, -1, OverflowError, "can't convert negative int to unsigned"),
        (np.arange(10.0)[::2], 0.5, -1, OverflowError, "can't convert negative int to unsigned"),
        (np.arange(10.0)[::2], 2.0, 2**64, OverflowError, None),
        (np.arange(10.0)[::2], 2.0, 1.5, TypeError,
         "argument 'seed': 'float' object cannot be interpreted as an integer"),
        (np.arange(10.0)[::2], None, -1, TypeError, "argument 'p': must be real number, not NoneType"),
    ],
)
def test_argument_conversion_comes_before_the_checks(x, p, seed, error, message):
    with pytest.raises(error) as info:
        dropout(x, p, seed=seed)
    if message is not None:
        assert str(info.value) == message


def test_largest_seed_is_valid():
    x = np.ones(64)
    assert_same_bits(dropout(x, 0.5, 2**64 - 1), reference_dropout([1.0] * 64, 0.5, 2**64 - 1),
                     any_nan=False)


def test_documentation():
    assert dropout.__doc__ == (
        "Inverted dropout: zeroes each element with probability `p` and scales\n"
        "survivors by 1/(1-p), so no rescaling is needed at inference time.\n"
        "Pass `seed` for reproducible masks (e.g. in tests), omit it for a fresh\n"
        "random mask drawn from a thread-local RNG each call."
    )
    assert dropout.__text_signature__ == "(x, p, seed=None)"


def test_read_only_input_is_fine_and_unchanged():
    x = np.arange(5.0)
    x.flags.writeable = False
    out = dropout(x, 0.5, seed=0)
    assert out.flags.writeable and out.base is not x
    assert x.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
