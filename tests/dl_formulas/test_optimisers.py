import math

import numpy as np
import pytest

import kelvarin
from reference.formulas import adam_step as ref_adam
from reference.formulas import sgd_momentum_step as ref_sgd
from support import assert_same_bits, panic_message


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def vectors(n, count, seed):
    rng = np.random.default_rng(seed)
    return [rng.normal(size=n) for _ in range(count)]


# --- momentum step ---------------------------------------------------------------------


def test_sgd_known_step():
    p, g, v = np.array([1.0]), np.array([0.5]), np.array([0.1])
    assert kelvarin.sgd_momentum_step(p, g, v, 0.1, 0.9) is None
    assert v.tolist() == [0.59]
    assert p.tolist() == [0.9410000000000001]


def test_sgd_zero_momentum_is_plain_descent():
    p, g, v = np.array([1.0, 2.0]), np.array([-0.0, 0.25]), np.array([3.0, -4.0])
    kelvarin.sgd_momentum_step(p, g, v, 0.5, 0.0)
    assert_same_bits(v, [0.0, 0.25])  # +0.0: the zero product comes first
    assert p.tolist() == [1.0, 1.875]


@pytest.mark.parametrize("n", [1, 9_999, 10_000, 10_007])
def test_sgd_matches_reference_on_both_paths(n):
    p, g, v = vectors(n, 3, n)
    exp_p, exp_v = ref_sgd(p.tolist(), g.tolist(), v.tolist(), 0.01, 0.9)
    g_before = g.copy()
    kelvarin.sgd_momentum_step(p, g, v, lr=0.01, momentum=0.9)
    assert_same_bits(p, exp_p)
    assert_same_bits(v, exp_v)
    assert_same_bits(g, g_before)


def test_sgd_special_floats_go_through():
    p, g, v = np.array([1.0, 1.0, 1.0]), np.array([math.inf, 1.0, math.nan]), np.zeros(3)
    kelvarin.sgd_momentum_step(p, g, v, math.nan, 1.0)
    assert np.isnan(p).all()
    assert v[0] == math.inf and v[1] == 1.0 and math.isnan(v[2])


def test_sgd_empty():
    p, g, v = np.zeros(0), np.zeros(0), np.zeros(0)
    assert kelvarin.sgd_momentum_step(p, g, v, 0.1, 0.9) is None


def strided(n):
    return np.zeros(2 * n)[::2]


SGD_VALUE_ERRORS = [
    # grads is checked first, even when params is strided too.
    ((strided(3), strided(3), np.zeros(3)), "grads must be contiguous"),
    ((strided(3), np.zeros(3), np.zeros(3)), "params must be contiguous"),
    ((np.zeros(3), np.zeros(3), strided(3)), "velocity must be contiguous"),
    ((np.zeros(3), np.zeros(4), strided(3)), "velocity must be contiguous"),
    ((np.zeros(0), np.zeros(2), np.zeros(0)), "params, grads, and velocity must be the same length"),
    ((np.zeros(3), np.zeros(3), np.zeros(2)), "params, grads, and velocity must be the same length"),
    ((np.zeros(3)[::-1], np.zeros(3), np.zeros(3)), "params must be contiguous"),
]


@pytest.mark.parametrize("arrays, message", SGD_VALUE_ERRORS)
def test_sgd_value_errors(arrays, message):
    for a in arrays:
        a[...] = 1.5
    with pytest.raises(ValueError) as info:
        kelvarin.sgd_momentum_step(*arrays, 0.1, 0.9)
    assert str(info.value) == message
    assert all((a == 1.5).all() for a in arrays)


def test_sgd_borrow_conflicts_leave_arrays_unchanged():
    p, v = np.ones(4), np.ones(4)
    assert panic_message(lambda: kelvarin.sgd_momentum_step(p, p, v, 0.1, 0.9)).endswith("AlreadyBorrowed")
    assert panic_message(lambda: kelvarin.sgd_momentum_step(p, np.ones(4), p, 0.1, 0.9)).endswith("AlreadyBorrowed")
    ro = read_only(np.ones(4))
    for args in [(ro, np.ones(4), v), (p, np.ones(4), ro)]:
        assert panic_message(lambda: kelvarin.sgd_momentum_step(*args, 0.1, 0.9)).endswith("NotWriteable")
    assert (p == 1.0).all() and (v == 1.0).all() and (ro == 1.0).all()


def test_sgd_read_only_grads_accepted():
    p, v = np.ones(2), np.zeros(2)
    kelvarin.sgd_momentum_step(p, read_only(np.ones(2)), v, 0.5, 0.9)
    assert p.tolist() == [0.5, 0.5]


@pytest.mark.parametrize(
    "args, name, error",
    [
        (([1.0], np.zeros(1), np.zeros(1), 0.1, 0.9), "params", TypeError),
        ((np.zeros(1), np.zeros(1, np.int64), np.zeros(1), 0.1, 0.9), "grads", TypeError),
        ((np.zeros(1), np.zeros(1), np.zeros((1, 1)), 0.1, 0.9), "velocity", TypeError),
        ((np.zeros(1), np.zeros(1), np.zeros(1), None, 0.9), "lr", TypeError),
        ((np.zeros(1), np.zeros(1), np.zeros(1), 0.1, "0.9"), "momentum", TypeError),
    ],
)
def test_sgd_conversion_errors(args, name, error):
    with pytest.raises(error, match=rf"^argument '{name}': "):
        kelvarin.sgd_momentum_step(*args)


def test_sgd_all_parameters_required():
    with pytest.raises(TypeError):
        kelvarin.sgd_momentum_step(np.zeros(1), np.zeros(1), np.zeros(1), 0.1)


# --- Adam step -------------------------------------------------------------------------


def test_adam_known_step_with_defaults():
    p, g, m, v = np.array([1.0]), np.array([0.5]), np.array([0.0]), np.array([0.0])
    assert kelvarin.adam_step(p, g, m, v) is None
    assert m.tolist() == [0.04999999999999999]
    assert v.tolist() == [0.0002500000000000002]
    assert p.tolist() == [0.99900000002]


@pytest.mark.parametrize("n", [1, 9_999, 10_000])
def test_adam_matches_reference_over_several_steps(n):
    p, g, m, v = vectors(n, 4, n)
    v = np.abs(v)
    exp = (p.tolist(), m.tolist(), v.tolist())
    for t in (1, 2, 3, 10, 1000):
        grads = g * t
        exp_p, exp_m, exp_v = ref_adam(exp[0], grads.tolist(), exp[1], exp[2], lr=0.01, beta1=0.8, t=t)
        exp = (exp_p, exp_m, exp_v)
        kelvarin.adam_step(p, grads, m, v, lr=0.01, beta1=0.8, t=t)
        assert_same_bits(p, exp_p)
        assert_same_bits(m, exp_m)
        assert_same_bits(v, exp_v)


@pytest.mark.parametrize("t", [0, -3, 2**31 - 1, -(2**31)])
def test_adam_unusual_t_goes_into_pow(t):
    p, g, m, v = np.ones(3), np.array([0.5, -1.0, 0.0]), np.zeros(3), np.zeros(3)
    exp_p, exp_m, exp_v = ref_adam(p.tolist(), g.tolist(), m.tolist(), v.tolist(), t=t)
    kelvarin.adam_step(p, g, m, v, t=t)
    assert_same_bits(p, exp_p)
    assert_same_bits(m, exp_m)
    assert_same_bits(v, exp_v)
    if t == 0:
        assert np.isnan(p).all()


def test_adam_empty():
    assert kelvarin.adam_step(np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0)) is None


ADAM_VALUE_ERRORS = [
    ((strided(2), strided(2), np.zeros(2), np.zeros(2)), "grads must be contiguous"),
    ((strided(2), np.zeros(2), np.zeros(2), np.zeros(2)), "params must be contiguous"),
    ((np.zeros(2), np.zeros(2), strided(2), strided(2)), "m must be contiguous"),
    ((np.zeros(2), np.zeros(2), np.zeros(5), strided(2)), "v must be contiguous"),
    ((np.zeros(0), np.zeros(2), np.zeros(0), np.zeros(0)), "params, grads, m, and v must be the same length"),
    ((np.zeros(2), np.zeros(2), np.zeros(2), np.zeros(3)), "params, grads, m, and v must be the same length"),
]


@pytest.mark.parametrize("arrays, message", ADAM_VALUE_ERRORS)
def test_adam_value_errors(arrays, message):
    for a in arrays:
        a[...] = 1.5
    with pytest.raises(ValueError) as info:
        kelvarin.adam_step(*arrays)
    assert str(info.value) == message
    assert all((a == 1.5).all() for a in arrays)


def test_adam_borrow_conflicts():
    p, g, v = np.ones(3), np.ones(3), np.ones(3)
    assert panic_message(lambda: kelvarin.adam_step(p, g, p, v)).endswith("AlreadyBorrowed")
    for i in (0, 2, 3):
        args = [np.ones(3), np.ones(3), np.ones(3), np.ones(3)]
        args[i] = read_only(args[i])
        assert panic_message(lambda: kelvarin.adam_step(*args)).endswith("NotWriteable")
        assert all((a == 1.0).all() for a in args)
    assert (p == 1.0).all()
    kelvarin.adam_step(p, read_only(g), np.zeros(3), np.zeros(3))
    assert (p < 1.0).all()


@pytest.mark.parametrize(
    "kwargs, name, error",
    [
        ({"lr": None}, "lr", TypeError),
        ({"beta1": "x"}, "beta1", TypeError),
        ({"eps": []}, "eps", TypeError),
        ({"t": 1.0}, "t", TypeError),
        ({"t": 2**31}, None, OverflowError),
        ({"t": -(2**31) - 1}, None, OverflowError),
    ],
)
def test_adam_conversion_errors(kwargs, name, error):
    p = np.ones(1)
    with pytest.raises(error, match=rf"^argument '{name}': " if name else None):
        kelvarin.adam_step(p, np.ones(1), np.zeros(1), np.zeros(1), **kwargs)
    assert p[0] == 1.0


# Every argument is converted, in parameter order, before the first layout or length check
# (grads is strided and v too long here).
@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"t": 2**31}, OverflowError, "Python int too large to convert to C int"),
        ({"eps": None}, TypeError, "argument 'eps': must be real number, not NoneType"),
        ({"m": read_only(np.ones(2)), "t": 2**31}, None, "an operation that must succeed failed: NotWriteable"),
    ],
)
def test_adam_conversion_comes_before_the_checks(change, error, message):
    arguments = {"params": np.ones(2), "grads": strided(2), "m": np.ones(2), "v": np.ones(3), **change}
    if error is None:
        assert panic_message(lambda: kelvarin.adam_step(**arguments)) == message
        return
    with pytest.raises(error) as info:
        kelvarin.adam_step(**arguments)
    assert str(info.value) == message
    assert arguments["params"].tolist() == [1.0, 1.0]


def test_adam_documentation():
    sig = "adam_step(params, grads, m, v, lr=0.001, beta1=0.9, beta2=0.999, eps=1e-8, t=1)"
    assert kelvarin.adam_step.__text_signature__ == sig[len("adam_step") :]
