"""A call made by position alone takes a shorter way through argument matching than one with
keywords; the two must agree. At every count of arguments from none to one past the
parameter list, passing them by position and passing the same ones by keyword give the same
result, or the same error type with the same text.
"""
import inspect

import numpy as np
import pytest

import kelvarin

T = kelvarin.Tensor


def fresh_map():
    m = kelvarin.KelvHashMap()
    m.insert(1, 10)
    return m


def vec(*values):
    return np.array(values, dtype=np.float64)


# name -> () -> (callable, parameter names, a value for each parameter); each call gets fresh
# objects, so a method that changes its instance starts from the same state every time.
CALLS = {
    "gcd": lambda: (kelvarin.gcd, ["a", "b"], [12, 18]),
    "leaky_relu": lambda: (kelvarin.leaky_relu, ["x", "alpha"], [vec(-2.0, 3.0), 0.5]),
    "adam_step": lambda: (
        kelvarin.adam_step,
        ["params", "grads", "m", "v", "lr", "beta1", "beta2", "eps", "t"],
        [vec(1.0, 2.0), vec(0.5, -0.5), vec(0.0, 0.1), vec(0.0, 0.2), 0.01, 0.8, 0.99, 1e-6, 3],
    ),
    "KelvHashMap.insert": lambda: (fresh_map().insert, ["key", "value"], [1, 20]),
    "KelvHashMap.get": lambda: (fresh_map().get, ["key"], [1]),
    "Tensor.matmul": lambda: (
        T(np.array([[1.0, 2.0], [3.0, 4.0]])).matmul,
        ["other", "transpose_a", "transpose_b"],
        [T(np.array([[0.5, -1.0], [2.0, 0.25]])), True, False],
    ),
}


def plain(value):
    if isinstance(value, T):
        return ("Tensor", value.to_list())
    if isinstance(value, np.ndarray):
        return ("ndarray", value.tolist())
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    return value


def outcome(call):
    try:
        return ("result", plain(call()))
    except Exception as e:  # noqa: BLE001 - the error itself is what is compared
        return ("error", type(e), str(e))


def counts():
    for name, make in CALLS.items():
        _, names, _ = make()
        for count in range(len(names) + 1):
            yield pytest.param(name, count, id=f"{name}-{count}")


@pytest.mark.parametrize("name, count", list(counts()))
def test_positional_call_matches_keyword_call(name, count):
    fn, names, values = CALLS[name]()
    by_position = outcome(lambda: fn(*values[:count]))
    fn, names, values = CALLS[name]()
    by_keyword = outcome(lambda: fn(**dict(zip(names[:count], values[:count]))))
    assert by_position == by_keyword


@pytest.mark.parametrize("name", list(CALLS))
def test_one_positional_too_many(name):
    fn, names, values = CALLS[name]()
    n = len(names)
    required = sum(p.default is inspect.Parameter.empty for p in inspect.signature(fn).parameters.values())
    takes = f"{n}" if required == n else f"from {required} to {n}"
    message = f"{name}() takes {takes} positional arguments but {n + 1} were given"
    extra = values + [values[-1]]
    # By position alone, and with a keyword as well: the count is checked first either way.
    for call in (lambda: fn(*extra), lambda: fn(*extra, **{names[0]: values[0]})):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
