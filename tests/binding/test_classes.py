"""The class machinery, seen through KelvHashMap (and Tensor and the result container):
type identity, no subclassing, no __dict__, borrow refusals, freeing."""

import gc
import sys
import threading
import tracemalloc
import weakref

import numpy as np
import pytest

import kelvarin
from kelvarin import KelvHashMap


def test_type_names():
    assert KelvHashMap.__module__ == "builtins"
    assert KelvHashMap.__name__ == "KelvHashMap"
    assert KelvHashMap.__qualname__ == "KelvHashMap"
    assert KelvHashMap.__text_signature__ == "()"
    assert KelvHashMap.__base__ is object


def test_method_signatures_bind_self():
    import inspect
    assert KelvHashMap.insert.__text_signature__ == "($self, key, value)"
    assert KelvHashMap.keys.__text_signature__ == "($self)"
    assert str(inspect.signature(KelvHashMap().insert)) == "(key, value)"
    assert str(inspect.signature(KelvHashMap.get)) == "(self, /, key)"


def test_member_order():
    names = [n for n in vars(KelvHashMap) if not n.startswith("__")]
    assert names == ["insert", "get", "remove", "contains", "keys", "values", "items"]


def test_cannot_subclass():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Derived(KelvHashMap):
            pass


def test_no_dict_no_weakref_no_gc():
    m = KelvHashMap()
    with pytest.raises(AttributeError):
        m.extra = 1
    assert not hasattr(m, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(m)
    assert not gc.is_tracked(m)
    assert not KelvHashMap.__flags__ & (1 << 14)  # HAVE_GC
    assert not KelvHashMap.__flags__ & (1 << 10)  # BASETYPE


def test_no_behaviour_of_its_own():
    a, b = KelvHashMap(), KelvHashMap()
    assert a != b and a == a
    assert hash(a) != hash(b) or a is b
    assert "KelvHashMap object at" in repr(a)


def test_wrong_self_through_the_method_object():
    with pytest.raises(TypeError):
        KelvHashMap.get(object(), 1)
    with pytest.raises(TypeError):
        KelvHashMap.keys([])
    with pytest.raises(TypeError):
        KelvHashMap.__len__(3)


def test_tensor_where_map_expected():
    t = kelvarin.Tensor(np.zeros(3))
    with pytest.raises(TypeError):
        KelvHashMap.get(t, 1)
    assert kelvarin.Tensor.__module__ == "builtins"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Derived(kelvarin.Tensor):
            pass


class CallsBack:
    """An integer whose conversion runs `action` first: the map is held meanwhile."""

    def __init__(self, action, value=3):
        self.action = action
        self.value = value

    def __index__(self):
        self.action()
        return self.value


@pytest.mark.parametrize("outer, inner, message", [
    # insert holds the map exclusively while it converts: readers and writers are refused.
    (lambda m, k: m.insert(k, 0), lambda m: m.get(1), "Already mutably borrowed"),
    (lambda m, k: m.insert(k, 0), lambda m: m.contains(1), "Already mutably borrowed"),
    (lambda m, k: m.insert(k, 0), lambda m: m.keys(), "Already mutably borrowed"),
    (lambda m, k: m.insert(k, 0), lambda m: len(m), "Already mutably borrowed"),
    (lambda m, k: m.insert(0, k), lambda m: m.items(), "Already mutably borrowed"),
    (lambda m, k: m.remove(k), lambda m: m.insert(1, 1), "Already borrowed"),
    # get holds it shared: other readers pass, writers are refused.
    (lambda m, k: m.get(k), lambda m: m.insert(1, 1), "Already borrowed"),
    (lambda m, k: m.contains(k), lambda m: m.remove(1), "Already borrowed"),
])
def test_borrow_conflicts(outer, inner, message):
    m = KelvHashMap()
    m.insert(1, 10)
    seen = []

    def action():
        with pytest.raises(RuntimeError) as info:
            inner(m)
        seen.append(str(info.value))

    outer(m, CallsBack(action))
    # The refusal is never named with a parameter.
    assert seen == [message]
    # Every hold was released: the map works normally afterwards.
    m.insert(2, 20)
    assert m.get(1) == 10 and len(m) >= 2


def test_shared_holds_stack():
    m = KelvHashMap()
    m.insert(5, 50)
    results = []
    m.get(CallsBack(lambda: results.append((m.get(5), m.contains(5), len(m), m.keys()))))
    assert results == [(50, True, 1, [5])]


def test_hold_released_when_the_inner_call_raises():
    m = KelvHashMap()

    def boom():
        raise ValueError("from __index__")

    with pytest.raises(ValueError, match="from __index__"):
        m.insert(CallsBack(boom), 1)
    assert m.insert(1, 1) is None and len(m) == 1


def test_refused_across_threads():
    # Race: a second thread calls into the map while the first thread's insert holds it
    # exclusively (its key conversion waits, letting the interpreter switch threads).
    m = KelvHashMap()
    inside = threading.Event()
    release = threading.Event()
    outcome = {}

    def slow_key():
        inside.set()
        release.wait(10)

    def other():
        inside.wait(10)
        for name, call in [("get", lambda: m.get(1)), ("insert", lambda: m.insert(1, 1))]:
            try:
                call()
            except RuntimeError as e:
                outcome[name] = str(e)
        release.set()

    t = threading.Thread(target=other)
    t.start()
    m.insert(CallsBack(slow_key, 7), 70)
    t.join()
    assert outcome == {"get": "Already mutably borrowed", "insert": "Already borrowed"}
    assert m.items() == [(7, 70)]


def test_instances_are_freed():
    before = sys.getrefcount(KelvHashMap)
    for _ in range(100_000):
        m = KelvHashMap()
        m.insert(1, 2)
        del m
    assert sys.getrefcount(KelvHashMap) == before

    tracemalloc.start()
    try:
        for _ in range(1000):
            KelvHashMap()
        start, _peak = tracemalloc.get_traced_memory()
        for _ in range(20_000):
            KelvHashMap()
        end, _peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert end - start < 4096


def test_result_container_refuses_construction():
    out = kelvarin.relu(np.array([1.0, -1.0]))
    container = type(out.base)
    assert container.__name__ == "PySliceContainer" and container.__module__ == "builtins"
    with pytest.raises(TypeError) as info:
        container()
    assert str(info.value) == "No constructor defined for PySliceContainer"
