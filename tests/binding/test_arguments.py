import numpy as np
import pytest

import kelvarin


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("call, message", [
    (lambda: kelvarin.gcd(), "gcd() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: kelvarin.gcd(1), "gcd() missing 1 required positional argument: 'b'"),
    (lambda: kelvarin.gcd(b=1), "gcd() missing 1 required positional argument: 'a'"),
    (lambda: kelvarin.mod_pow(), "mod_pow() missing 3 required positional arguments: 'base', 'exp', and 'modulus'"),
    (lambda: kelvarin.gcd(1, 2, 3), "gcd() takes 2 positional arguments but 3 were given"),
    (lambda: kelvarin.is_prime(1, 2), "is_prime() takes 1 positional arguments but 2 were given"),
    (lambda: kelvarin.gcd(1, 2, 3, b=3), "gcd() takes 2 positional arguments but 3 were given"),
    (lambda: kelvarin.gcd(1, a=2), "gcd() got multiple values for argument 'a'"),
    (lambda: kelvarin.gcd(1, 2, b=3), "gcd() got multiple values for argument 'b'"),
    (lambda: kelvarin.gcd(1, c=2), "gcd() got an unexpected keyword argument 'c'"),
    (lambda: kelvarin.gcd(c=2, a=1), "gcd() got an unexpected keyword argument 'c'"),
])
def test_matching_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_in_any_order():
    assert kelvarin.gcd(b=18, a=12) == 6
    assert kelvarin.mod_pow(2, modulus=1000, exp=10) == 24


def test_conversion_type_error_is_named():
    with pytest.raises(TypeError) as info:
        kelvarin.gcd(1.5, 2)
    assert str(info.value) == "argument 'a': 'float' object cannot be interpreted as an integer"
    assert info.value.__cause__ is None


def test_conversions_run_in_order_and_stop_at_first():
    calls = []

    class Tracked:
        def __init__(self, name, fail):
            self.name, self.fail = name, fail

        def __index__(self):
            calls.append(self.name)
            if self.fail:
                raise ValueError(self.name)
            return 1

    with pytest.raises(ValueError, match="base"):
        kelvarin.mod_pow(Tracked("base", True), Tracked("exp", True), Tracked("modulus", False))
    assert calls == ["base"]


def test_overflow_error_passes_unnamed():
    with pytest.raises(OverflowError) as info:
        kelvarin.gcd(2**63, 1)
    assert "argument" not in str(info.value)
    with pytest.raises(OverflowError):
        kelvarin.mod_pow(-1, 1, 1)


def test_named_type_error_keeps_cause():
    root = ValueError("root cause")

    class Bad:
        def __index__(self):
            raise TypeError("bad index") from root

    with pytest.raises(TypeError) as info:
        kelvarin.gcd(1, Bad())
    assert str(info.value) == "argument 'b': bad index"
    assert info.value.__cause__ is root
    assert info.value.__suppress_context__


def test_type_error_subclass_is_not_renamed():
    class MyTypeError(TypeError):
        pass

    err = MyTypeError("mine")

    class Bad:
        def __index__(self):
            raise err

    with pytest.raises(MyTypeError) as info:
        kelvarin.gcd(Bad(), 1)
    assert info.value is err


def test_index_objects_and_bools_are_integers():
    assert kelvarin.gcd(Index(12), Index(-18)) == 6
    assert kelvarin.gcd(True, 2) == 1
    assert kelvarin.fibonacci(Index(10)) == 55


def test_float_default_and_none_refused():
    x = np.linspace(-1, 1, 11)
    np.testing.assert_array_equal(kelvarin.leaky_relu(x), kelvarin.leaky_relu(x, 0.01))
    with pytest.raises(TypeError) as info:
        kelvarin.leaky_relu(x, None)
    assert str(info.value).startswith("argument 'alpha': must be real number, not NoneType")
    with pytest.raises(TypeError) as info:
        kelvarin.leaky_relu(x, 1, 2)
    assert str(info.value) == "leaky_relu() takes from 1 to 2 positional arguments but 3 were given"


def test_seed_none_means_unseeded():
    # 4,096 elements at p = 0.5: two fresh masks agree by chance with probability 2^-4096.
    x = np.ones(4096)
    masks = [kelvarin.dropout(x, 0.5, None), kelvarin.dropout(x, 0.5, seed=None), kelvarin.dropout(x, 0.5)]
    seeded = kelvarin.dropout(x, 0.5, 0)
    for i, mask in enumerate(masks):
        assert np.all((mask == 0.0) | (mask == 2.0))
        assert not np.array_equal(mask, seeded)
        for other in masks[i + 1:]:
            assert not np.array_equal(mask, other)


def test_adam_missing_four_names():
    with pytest.raises(TypeError) as info:
        kelvarin.adam_step()
    assert str(info.value) == "adam_step() missing 4 required positional arguments: 'params', 'grads', 'm', and 'v'"
    with pytest.raises(TypeError) as info:
        kelvarin.adam_step(1, 2)
    assert str(info.value) == "adam_step() missing 2 required positional arguments: 'm' and 'v'"


def test_int32_range_of_t():
    p, g, m, v = (np.zeros(3) for _ in range(4))
    with pytest.raises(OverflowError):
        kelvarin.adam_step(p, g, m, v, t=2**31)


def test_flag_conversion():
    t = kelvarin.Tensor(np.eye(2))
    with pytest.raises(TypeError) as info:
        t.matmul(t, transpose_a=1)
    assert str(info.value) == "argument 'transpose_a': 'int' object cannot be converted to 'PyBool'"
    with pytest.raises(TypeError) as info:
        t.matmul(t, transpose_b=None)
    assert str(info.value) == "argument 'transpose_b': 'NoneType' object cannot be converted to 'PyBool'"
    assert t.matmul(t, transpose_a=np.True_).to_list() == [[1.0, 0.0], [0.0, 1.0]]
