"""Reading lists and tuples of numbers: exact ints and floats are read directly, anything
else through its conversion hook, and a list may switch between the two at any item (and be
changed by a hook from there on). Every expected value and error here is what the reading
item by item gives.

dedup keeps the first of each value in order, so over distinct values it shows what was read
where; quicksort and quicksort_f64 check the same values as a sorted multiset.
"""

import pytest

import kelvarin
from kelvarin import Tensor

I63 = 2**63
TOO_BIG = "int too big to convert"
NEGATIVE_SIZE = "can't convert negative int to unsigned"


class Hooked:
    """An item whose conversion hook returns `value`, first running `action` (once)."""

    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def _read(self):
        if self.action is not None:
            action, self.action = self.action, None
            action()
        return self.value


class Index(Hooked):
    """Not an int: read through __index__."""

    __index__ = Hooked._read


class Real(Hooked):
    """Not a float: read through __float__."""

    __float__ = Hooked._read


class OddInt(int):
    """An int subclass whose hooks disagree with its value: an int list reads the value."""

    def __index__(self):
        return 99

    def __int__(self):
        return 98

    def __float__(self):
        return 97.0


class OddFloat(float):
    def __float__(self):
        return 1.5


class ListIteratingBackwards(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


def read_ints(values):
    """What an int list argument reads, in order (values must be distinct)."""
    out = kelvarin.dedup(values)
    assert kelvarin.quicksort(values) == sorted(out)
    assert all(type(x) is int for x in out)
    return out


def unique(values):
    return list(dict.fromkeys(values))


@pytest.mark.parametrize("values, expected", [
    ([], []),
    ([0, -1, 1], [0, -1, 1]),
    ([I63 - 1, -I63, 5, -1, I63 - 2, -I63 + 1], [I63 - 1, -I63, 5, -1, I63 - 2, -I63 + 1]),
    ([2**30, -(2**30), 2**31, 2**32 + 1, -(2**62)], [2**30, -(2**30), 2**31, 2**32 + 1, -(2**62)]),
    ([True, False, 7], [1, 0, 7]),
    ([1, OddInt(5), 2], [1, 5, 2]),
    ([OddInt(-I63), I63 - 1], [-I63, I63 - 1]),
    ([1, 2, Index(3), 4, 5], [1, 2, 3, 4, 5]),
    ([Index(I63 - 1), -I63, 0], [I63 - 1, -I63, 0]),
    ([3, True, 2**40, Index(-7), OddInt(8), 9], [3, 1, 2**40, -7, 8, 9]),
])
@pytest.mark.parametrize("container", [list, tuple])
def test_int_lists(values, expected, container):
    assert read_ints(container(values)) == expected


# A list longer than the read-ahead, with one item that needs its hook at every position.
@pytest.mark.parametrize("n", [1, 2, 15, 16, 17, 33, 100])
@pytest.mark.parametrize("where", ["first", "middle", "last", "nowhere"])
@pytest.mark.parametrize("container", [list, tuple])
def test_switch_position(n, where, container):
    expected = [3 * i - n for i in range(n)]
    values = list(expected)
    k = {"first": 0, "middle": n // 2, "last": n - 1, "nowhere": None}[where]
    if k is not None:
        values[k] = Index(values[k])
    assert read_ints(container(values)) == expected


@pytest.mark.parametrize("values", [
    [I63],
    [-I63 - 1],
    [2**64],
    [-(2**64)],
    [2**200],
    [1, 2, 3, I63],
    [I63, "not read"],
    [Index(1), I63],
    [Index(1), 2, I63, "not read"],
    [True, -I63 - 1],
])
@pytest.mark.parametrize("container", [list, tuple])
def test_int_out_of_range(values, container):
    for fn in (kelvarin.quicksort, kelvarin.dedup):
        with pytest.raises(OverflowError) as info:
            fn(container(values))
        assert str(info.value) == TOO_BIG
        assert type(info.value) is OverflowError and info.value.__cause__ is None


@pytest.mark.parametrize("values, error, message", [
    ([1, "a", I63], TypeError, "argument 'arr': 'str' object cannot be interpreted as an integer"),
    ([1, 2.0], TypeError, "argument 'arr': 'float' object cannot be interpreted as an integer"),
    ([1, Index("a")], TypeError, "argument 'arr': __index__ returned non-int (type str)"),
    ([1, Index(I63)], OverflowError, TOO_BIG),
    ([1, None, 2], TypeError, "argument 'arr': 'NoneType' object cannot be interpreted as an integer"),
])
def test_int_item_errors(values, error, message):
    with pytest.raises(error) as info:
        kelvarin.quicksort(values)
    assert type(info.value) is error and str(info.value) == message


def test_hook_error_passes_through():
    class Failing:
        def __index__(self):
            raise KeyError("hook")

    with pytest.raises(KeyError, match="hook"):
        kelvarin.quicksort([1, 2, Failing(), I63])


# Each factory returns (list, what reading it gives): a hook changes the list it sits in,
# and the items after it are read as the list then is.
def appends():
    values = [1, 2, 3]
    values.insert(2, Index(10, lambda: values.append(4)))
    return values, [1, 2, 10, 3, 4]


def truncates():
    values = [1, 2, 3, 4]
    values.insert(1, Index(10, lambda: values.__delitem__(slice(2, None))))
    return values, [1, 10]


def inserts_in_front():
    values = [1, 3]
    values.insert(1, Index(10, lambda: values.insert(0, 7)))
    # The hook is met again at the next index, then no more.
    return values, [1, 10, 10, 3]


def replaces_later_item():
    values = [1, 2, 3]
    values.insert(1, Index(10, lambda: values.__setitem__(3, Index(-5))))
    return values, [1, 10, 2, -5]


def drops_itself():
    values = [1, 2]
    # The list holds the only reference to the hook object, and clears itself.
    values.append(Index(10, lambda: values.clear()))
    return values, [1, 2, 10]


def replaces_with_exact_ints():
    values = [1]
    values.append(Index(10, lambda: values.extend(range(20, 60))))
    return values, [1, 10] + list(range(20, 60))


@pytest.mark.parametrize("make", [appends, truncates, inserts_in_front, replaces_later_item, drops_itself,
                                  replaces_with_exact_ints])
def test_list_changed_by_a_hook(make):
    values, expected = make()
    assert kelvarin.quicksort(values) == sorted(expected)
    values, expected = make()
    assert kelvarin.dedup(values) == unique(expected)


def test_hook_puts_an_out_of_range_int_after_itself():
    values = [1, 2]
    values.append(Index(3, lambda: values.append(I63)))
    with pytest.raises(OverflowError) as info:
        kelvarin.quicksort(values)
    assert str(info.value) == TOO_BIG


@pytest.mark.parametrize("values, expected", [
    ([], []),
    ([2.5, -0.0, 1e300, float("inf"), -float("inf"), 5e-324], [-float("inf"), -0.0, 5e-324, 2.5, 1e300, float("inf")]),
    ([1.0, 2, 3.5, -4], [-4.0, 1.0, 2.0, 3.5]),
    # Ints are rounded as float() rounds them.
    ([2**53 + 1, 2**60 + 3, -(2**64) - 1, I63, 2**1023], None),
    ([True, 0.5, False], [0.0, 0.5, 1.0]),
    ([OddFloat(0.25), 1.0], [0.25, 1.0]),
    # Not an exact int: its own __float__ is used.
    ([OddInt(4), 0.5], [0.5, 97.0]),
    ([1.0, Real(2.5), 3.0, 4], [1.0, 2.5, 3.0, 4.0]),
    ([1.0, Index(3), 0.5], [0.5, 1.0, 3.0]),
    ([Real(-1.0)] + [float(i) for i in range(40)], [-1.0] + [float(i) for i in range(40)]),
])
@pytest.mark.parametrize("container", [list, tuple])
def test_float_lists(values, expected, container):
    if expected is None:
        expected = sorted(float(v) for v in values)
    out = kelvarin.quicksort_f64(container(values))
    assert [repr(x) for x in out] == [repr(x) for x in expected]


@pytest.mark.parametrize("values, error, message", [
    ([1.0, 2**1024], OverflowError, "int too large to convert to float"),
    ([2**1024, "not read"], OverflowError, "int too large to convert to float"),
    ([Real(1.0), 2**1024], OverflowError, "int too large to convert to float"),
    ([1.0, Index(2**1024)], OverflowError, "int too large to convert to float"),
    ([1.0, "x", 2**1024], TypeError, "argument 'arr': must be real number, not str"),
    ([1.0, None], TypeError, "argument 'arr': must be real number, not NoneType"),
])
def test_float_item_errors(values, error, message):
    with pytest.raises(error) as info:
        kelvarin.quicksort_f64(values)
    assert type(info.value) is error and str(info.value) == message


def test_float_list_changed_by_a_hook():
    values = [1.0, 2.0]
    values.append(Real(0.5, lambda: values.extend([3, 4.5])))
    assert kelvarin.quicksort_f64(values) == [0.5, 1.0, 2.0, 3.0, 4.5]


def test_rows_read_as_float_lists():
    rows = [[1.0, 2], (Real(3.0), 4.0)]
    assert kelvarin.matmul(rows, [[1.0], [1.0]]) == [[3.0], [7.0]]


@pytest.mark.parametrize("shape, expected", [
    ([2, 3], [2, 3]),
    ((3, 2), [3, 2]),
    ([True, 6], [1, 6]),
    ([Index(2), 3], [2, 3]),
    ([6, OddInt(1)], [6, 1]),
])
def test_size_lists(shape, expected):
    assert Tensor.rand([6], seed=0).reshape(shape).shape == expected


@pytest.mark.parametrize("shape, error, message", [
    # 2^63 is a size (it only fails to match the element count); 2^64 is not.
    ([I63, 2], ValueError, "Total number of elements cannot change during reshape."),
    ([2**64 - 1, -1], OverflowError, NEGATIVE_SIZE),
    ([2**64], OverflowError, TOO_BIG),
    ([3, -1], OverflowError, NEGATIVE_SIZE),
    ([Index(-2), 3], OverflowError, NEGATIVE_SIZE),
    ([-1, "not read"], OverflowError, NEGATIVE_SIZE),
    ([6.0], TypeError, "argument 'new_shape': 'float' object cannot be interpreted as an integer"),
])
def test_size_list_errors(shape, error, message):
    with pytest.raises(error) as info:
        Tensor.rand([6], seed=0).reshape(shape)
    assert type(info.value) is error and str(info.value) == message


def test_list_subclass_is_iterated():
    assert kelvarin.dedup(ListIteratingBackwards([1, 2, 3])) == [3, 2, 1]
