import random

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from kelvarin import KelvHashMap
from reference.hash_map import INITIAL_SLOTS, ModelMap, hash_key
from support import argument_error

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


def assert_same_as_model(native, model):
    assert native.keys() == model.keys()
    assert native.values() == model.values()
    assert native.items() == model.items()
    assert len(native) == len(model)


def keys_with_home(home, slots, count, start=0):
    """The first `count` keys from `start` upward whose home slot in `slots` slots is `home`."""
    found = []
    k = start
    while len(found) < count:
        if hash_key(k) & (slots - 1) == home:
            found.append(k)
        k += 1
    return found


@pytest.mark.parametrize("slots", [16, 64])
def test_hash_key_constants_place_keys_0_and_1(slots):
    # hash_key(0) is 0 and hash_key(1) is 0x5692161D100B05E5: key 0 lives in slot 0 and
    # key 1 in slot 0x...E5 AND (slots - 1), 5 of 16 and 37 of 64. With a key of its own
    # home in every slot between them, the slot order of the map shows both homes exactly.
    assert hash_key(0) == 0 and hash_key(1) == 0x5692161D100B05E5
    home_of_1 = hash_key(1) & (slots - 1)
    fillers = [keys_with_home(h, slots, 1, start=2)[0] for h in range(1, home_of_1)]
    m, model = KelvHashMap(), ModelMap()
    for k in [1] + fillers + [0]:
        m.insert(k, k)
        model.insert(k, k)
    assert len(model.slots) == slots
    assert m.keys() == [0] + fillers + [1]


def test_empty_map():
    m = KelvHashMap()
    assert len(m) == 0
    assert not m
    assert m.keys() == m.values() == m.items() == []
    assert m.get(0) is None and m.remove(0) is None and m.contains(0) is False


def test_insert_replace_remove():
    m = KelvHashMap()
    assert m.insert(1, 10) is None
    assert m.insert(1, 20) == 10
    assert m.get(1) == 20 and len(m) == 1 and m
    assert m.remove(1) == 20
    assert m.remove(1) is None
    assert m.contains(1) is False and len(m) == 0


def test_keyword_arguments():
    m = KelvHashMap()
    assert m.insert(value=5, key=3) is None
    assert m.get(key=3) == 5 and m.contains(key=3) and m.remove(key=3) == 5


@pytest.mark.parametrize("key, value", [
    (INT64_MIN, INT64_MAX), (INT64_MAX, INT64_MIN), (0, -1), (-1, 0), (2**62, -(2**62)),
])
def test_extreme_keys_and_values(key, value):
    m = KelvHashMap()
    m.insert(key, value)
    assert m.get(key) == value and m.items() == [(key, value)]


def test_bool_and_index_keys():
    class Idx:
        def __index__(self):
            return 4

    m = KelvHashMap()
    m.insert(True, 7)
    m.insert(Idx(), Idx())
    assert m.get(1) == 7 and m.get(4) == 4 and type(m.get(1)) is int


def test_insertion_order_is_slot_order():
    m = KelvHashMap()
    for k in [1, 2, 3, 4, 5]:
        m.insert(k, k * 100)
    assert m.keys() == [3, 4, 1, 2, 5]
    assert m.values() == [300, 400, 100, 200, 500]
    assert m.items() == [(3, 300), (4, 400), (1, 100), (2, 200), (5, 500)]


def test_growth_order_after_twelve_keys():
    m = KelvHashMap()
    for k in range(1, 13):
        m.insert(k, -k)
    assert m.keys() == [1, 8, 2, 6, 11, 3, 4, 7, 9, 10, 5, 12]
    assert m.values() == [-k for k in m.keys()]


def test_twelfth_insert_grows_even_when_replacing():
    m, model = KelvHashMap(), ModelMap()
    for k in range(1, 12):
        m.insert(k, k)
        model.insert(k, k)
    assert len(model.slots) == INITIAL_SLOTS
    before = m.keys()
    assert before == model.keys()
    # A replacement of a present key: the growth test still runs first.
    assert m.insert(5, 55) == 5
    model.insert(5, 55)
    assert len(model.slots) == 2 * INITIAL_SLOTS
    assert m.keys() != before
    assert_same_as_model(m, model)
    assert len(m) == 11


def test_key_past_tombstone_is_replaced_not_duplicated():
    first, second = keys_with_home(7, INITIAL_SLOTS, 2)
    m = KelvHashMap()
    m.insert(first, 1)
    m.insert(second, 2)
    assert m.remove(first) == 1
    # `second` lies past the tombstone: it must be found and replaced, not stored again.
    assert m.insert(second, 3) == 2
    assert len(m) == 1 and m.items() == [(second, 3)]


def test_insert_reuses_first_tombstone():
    first, second, third = keys_with_home(3, INITIAL_SLOTS, 3)
    m, model = KelvHashMap(), ModelMap()
    for mm in (m, model):
        mm.insert(first, 1)
        mm.insert(second, 2)
        mm.remove(first)
        mm.insert(third, 3)
    # `third` took the tombstone at its home slot, ahead of `second`.
    assert m.keys() == [third, second]
    assert_same_as_model(m, model)


def test_table_full_of_tombstones():
    m, model = KelvHashMap(), ModelMap()
    for k in range(91):
        for mm in (m, model):
            mm.insert(k, k)
            assert len(mm) == 1
            mm.remove(k)
            assert len(mm) == 0
    assert len(model.slots) == INITIAL_SLOTS
    assert all(s == 1 for s, _k, _v in model.slots)  # every slot a tombstone
    # Lookups probe the whole table and stop; an insertion takes the first tombstone met.
    assert m.get(91) is None and not m.contains(91) and m.remove(91) is None
    assert m.insert(91, 5) is None
    model.insert(91, 5)
    assert m.get(91) == 5
    assert_same_as_model(m, model)


@pytest.mark.parametrize("call, exc, message", [
    (lambda m: m.insert(2**63, 0), OverflowError, None),
    (lambda m: m.insert(0, -(2**63) - 1), OverflowError, None),
    (lambda m: m.get(2**64), OverflowError, None),
    (lambda m: m.insert(1.5, 0), TypeError, "argument 'key': 'float' object cannot be interpreted as an integer"),
    (lambda m: m.insert(0, "x"), TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    (lambda m: m.contains(None), TypeError, "argument 'key': 'NoneType' object cannot be interpreted as an integer"),
])
def test_conversion_errors_leave_map_unchanged(call, exc, message):
    m = KelvHashMap()
    m.insert(1, 1)
    # The interpreter's OverflowError passes unchanged, not named with the parameter.
    text = argument_error(lambda: call(m), exc, message)
    assert message is None or text == message
    assert m.items() == [(1, 1)]
    m.insert(2, 2)  # the hold was released
    assert len(m) == 2


def test_overflow_error_is_the_interpreters():
    with pytest.raises(OverflowError) as native:
        KelvHashMap().insert(2**63, 0)
    import ctypes
    with pytest.raises(OverflowError) as reference:
        ctypes.pythonapi.PyLong_AsLongLong.restype = ctypes.c_longlong
        ctypes.pythonapi.PyLong_AsLongLong.argtypes = [ctypes.py_object]
        ctypes.pythonapi.PyLong_AsLongLong(2**63)
    assert str(native.value) == str(reference.value)


@pytest.mark.parametrize("call", [
    lambda: KelvHashMap(1),
    lambda: KelvHashMap(size=4),
    lambda: KelvHashMap().insert(1),
    lambda: KelvHashMap().get(1, 2),
    lambda: KelvHashMap().get(kee=1),
    lambda: KelvHashMap().keys(1),
])
def test_parser_errors(call):
    with pytest.raises(TypeError):
        call()


def test_parser_messages_name_the_class():
    with pytest.raises(TypeError, match=r"KelvHashMap\.insert\(\)"):
        KelvHashMap().insert(1)
    with pytest.raises(TypeError, match=r"KelvHashMap\.__new__\(\)"):
        KelvHashMap(1)


def test_no_container_protocol():
    m = KelvHashMap()
    m.insert(1, 1)
    with pytest.raises(TypeError):
        1 in m
    with pytest.raises(TypeError):
        iter(m)
    with pytest.raises(TypeError):
        m[1]
    other = KelvHashMap()
    other.insert(1, 1)
    assert m != other and m == m


@pytest.mark.parametrize("seed", range(6))
def test_random_sequence_against_dict_and_model(seed):
    rng = random.Random(seed)
    # A small key pool forces replacements, tombstones and reuse; extremes join it.
    pool = [rng.randrange(-50, 50) for _ in range(30)] + [INT64_MIN, INT64_MAX, 0, -1]
    if seed % 2:
        pool += [rng.randrange(INT64_MIN, INT64_MAX) for _ in range(400)]
    m, model, d = KelvHashMap(), ModelMap(), {}
    for step in range(4000):
        op = rng.random()
        k = rng.choice(pool)
        if op < 0.45:
            v = rng.randrange(INT64_MIN, INT64_MAX)
            expected = d.get(k)
            d[k] = v
            model.insert(k, v)
            assert m.insert(k, v) == expected
        elif op < 0.75:
            model.remove(k)
            assert m.remove(k) == d.pop(k, None)
        elif op < 0.9:
            assert m.get(k) == d.get(k)
        else:
            assert m.contains(k) == (k in d)
        assert len(m) == len(d)
        if step % 97 == 0:
            assert_same_as_model(m, model)
            assert dict(m.items()) == d
    assert_same_as_model(m, model)
    assert dict(m.items()) == d and sorted(m.keys()) == sorted(d)


KEYS = st.one_of(st.integers(-20, 20), st.sampled_from([INT64_MIN, INT64_MAX]),
                 st.integers(INT64_MIN, INT64_MAX))
VALUES = st.integers(INT64_MIN, INT64_MAX)


class HashMapMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.native = KelvHashMap()
        self.model = ModelMap()
        self.d = {}

    @rule(k=KEYS, v=VALUES)
    def insert(self, k, v):
        self.model.insert(k, v)
        assert self.native.insert(k, v) == self.d.get(k)
        self.d[k] = v

    @rule(k=KEYS)
    def remove(self, k):
        self.model.remove(k)
        assert self.native.remove(k) == self.d.pop(k, None)

    @rule(k=KEYS)
    def lookup(self, k):
        assert self.native.get(k) == self.d.get(k)
        assert self.native.contains(k) == (k in self.d)

    @invariant()
    def same_contents_and_order(self):
        assert len(self.native) == len(self.d)
        assert dict(self.native.items()) == self.d
        assert self.native.items() == self.model.items()


HashMapMachine.TestCase.settings = settings(max_examples=60, stateful_step_count=80, deadline=None)
TestHashMapMachine = HashMapMachine.TestCase
