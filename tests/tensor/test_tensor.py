"""Tensor record, construction, read-back and reshape."""

import threading

import numpy as np
import pytest

import kelvarin
from kelvarin import Tensor
from reference.tensor import c_order_strides, element_count, nested_list
from support import assert_same_bits, panic_message, run_in_threads


def base_2x3():
    return np.arange(6, dtype=np.float64).reshape(2, 3)


def high_rank_c_array():
    # 40 dimensions is beyond what a strided view walks; a C-ordered array is one block.
    return np.arange(8, dtype=np.float64).reshape([2, 2, 2] + [1] * 37)


LAYOUTS = [
    ("c", lambda: base_2x3()),
    ("fortran", lambda: np.asfortranarray(base_2x3())),
    ("transposed", lambda: base_2x3().T),
    ("step2", lambda: base_2x3()[:, ::2]),
    ("reversed", lambda: base_2x3()[::-1, ::-1]),
    ("zero_d", lambda: np.array(5.0)),
    ("empty_0x3", lambda: np.zeros((0, 3))),
    ("empty_3x0", lambda: np.zeros((3, 0))),
    ("rank40", high_rank_c_array),
    ("rank40_transposed", lambda: high_rank_c_array().T),
    ("rank40_strided", lambda: np.arange(32, dtype=np.float64).reshape([4, 8] + [1] * 38)[::-1, ::3]),
    ("rank3_strided", lambda: np.arange(60, dtype=np.float64).reshape(3, 4, 5)[::2, 1:, ::-2]),
    ("negative_zero_nan", lambda: np.array([[-0.0, np.nan], [np.inf, -np.inf]])),
]


@pytest.mark.parametrize("name, make", LAYOUTS, ids=[n for n, _ in LAYOUTS])
def test_construction_reads_logical_order(name, make):
    a = make()
    t = Tensor(a)
    assert t.shape == list(a.shape)
    assert t.strides == c_order_strides(list(a.shape))
    # repr tells -0.0 from 0.0 and shows NaN, so the nesting and the values are both checked.
    assert repr(t.to_list()) == repr(a.tolist())
    # Bits, not just values: -0.0 and NaN survive the copy.
    flat = np.ascontiguousarray(a).reshape(-1)
    assert_same_bits(t.data, flat, any_nan=False)


def test_transposed_example():
    t = Tensor(base_2x3().T)
    assert t.shape == [3, 2] and t.strides == [2, 1]
    assert t.to_list() == [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]
    assert Tensor(base_2x3()[:, ::2]).to_list() == [[0.0, 2.0], [3.0, 5.0]]


def test_zero_d_to_list_is_float():
    t = Tensor(np.array(5.0))
    assert t.shape == [] and t.strides == []
    v = t.to_list()
    assert type(v) is float and v == 5.0
    assert t.data.shape == (1,)


def test_source_changes_do_not_show():
    a = base_2x3()
    t = Tensor(a)
    a[0, 0] = 99.0
    assert t.to_list()[0][0] == 0.0


def test_keyword_and_missing_argument():
    assert Tensor(array=np.ones(2)).to_list() == [1.0, 1.0]
    with pytest.raises(TypeError) as info:
        Tensor()
    assert "array" in str(info.value)


@pytest.mark.parametrize("bad", [np.arange(3), [1.0, 2.0], np.ones(3, dtype=np.float32), 5.0])
def test_construction_refuses_non_float64(bad):
    with pytest.raises(TypeError) as info:
        Tensor(bad)
    assert str(info.value).startswith("argument 'array': ")


def test_non_contiguous_view_leaves_borrow_table_clean():
    # The constructor's borrow must end with the call: a later writable use of the same
    # memory (through the module's in-place array functions) is then allowed.
    a = np.arange(12, dtype=np.float64)
    Tensor(a[::3])
    Tensor(a)
    t = Tensor(a.reshape(3, 4))
    t.add_bias_inplace(a[:4])
    assert t.to_list()[0] == [0.0, 2.0, 4.0, 6.0]


@pytest.mark.huge_allocation
def test_broadcast_view_beyond_memory_is_memory_error():
    # A zero-stride view of one element that claims 2^45 of them (2^48 bytes to copy).
    with pytest.raises(MemoryError):
        Tensor(np.broadcast_to(np.zeros(1), (2 ** 45,)))


def test_broadcast_view_is_copied_element_by_element():
    t = Tensor(np.broadcast_to(np.arange(3.0), (2, 3)))
    assert t.to_list() == [[0.0, 1.0, 2.0], [0.0, 1.0, 2.0]]


def test_class_surface():
    assert Tensor.__module__ == "builtins"
    assert Tensor.__name__ == "Tensor"
    names = kelvarin.__all__
    assert all(callable(getattr(kelvarin, n)) for n in names[:names.index("Tensor")])
    assert names[names.index("Tensor") + 1:] in ([], ["KelvHashMap"])
    with pytest.raises(TypeError):
        type("Sub", (Tensor,), {})
    t = Tensor(np.ones(1))
    with pytest.raises(AttributeError):
        t.extra = 1
    for name in ("data", "shape", "strides"):
        with pytest.raises(AttributeError):
            setattr(t, name, None)
    assert Tensor.to_list.__text_signature__ == "($self)"
    assert Tensor.matmul.__text_signature__ == "($self, other, transpose_a=False, transpose_b=False)"


# ---- read-back ---------------------------------------------------------------------------


def test_read_back_example():
    t = Tensor(np.arange(1.0, 7.0).reshape(2, 3))
    assert t.shape == [2, 3]
    assert t.strides == [3, 1]
    d = t.data
    assert d.shape == (6,) and d.dtype == np.float64 and d.flags.c_contiguous and d.flags.writeable
    assert d.tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert t.to_list() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]


def test_results_are_fresh_copies():
    t = Tensor(np.arange(1.0, 7.0).reshape(2, 3))
    d1, d2 = t.data, t.data
    assert d1 is not d2 and not np.shares_memory(d1, d2)
    d1[:] = -1.0
    t.shape.append(7)
    t.strides.append(7)
    assert t.data.tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert t.shape == [2, 3] and t.strides == [3, 1]


@pytest.mark.parametrize("shape, expected", [
    ([2, 0], [[], []]),
    ([0, 3], []),
    ([2, 0, 3], [[], []]),
    ([1, 1, 1], [[[0.0]]]),
    ([3], [0.0, 1.0, 2.0]),
])
def test_to_list_shapes(shape, expected):
    n = element_count(shape)
    t = Tensor(np.arange(n, dtype=np.float64).reshape(shape))
    assert t.to_list() == expected == nested_list(shape, [float(i) for i in range(n)])


def test_to_list_very_high_rank_does_not_recurse():
    # Far deeper than any native or Python recursion limit would allow.
    depth = 100_000
    t = Tensor(np.array([7.0])).reshape([1] * depth)
    v = t.to_list()
    for _ in range(depth):
        assert type(v) is list and len(v) == 1
        v = v[0]
    assert v == 7.0


@pytest.mark.huge_allocation
@pytest.mark.parametrize("shape", [[2 ** 63, 0], [2 ** 64 - 1, 0], [2 ** 61, 0]])
def test_to_list_of_an_impossible_outer_list_panics(shape):
    t = Tensor(np.zeros(0)).reshape(shape)
    assert panic_message(t.to_list) == "Python API call failed"
    assert t.shape == shape


# ---- reshape -----------------------------------------------------------------------------


@pytest.mark.parametrize("new_shape", [[3, 2], [6], [1, 6], [6, 1], [2, 3, 1], [2, 3], (3, 2), [1, 1, 6, 1]])
def test_reshape_valid(new_shape):
    t = Tensor(np.arange(1.0, 7.0).reshape(2, 3))
    r = t.reshape(new_shape)
    assert r.shape == list(new_shape)
    assert r.strides == c_order_strides(list(new_shape))
    assert r.to_list() == np.arange(1.0, 7.0).reshape(new_shape).tolist()
    assert t.shape == [2, 3]


@pytest.mark.parametrize("src_shape, new_shape", [
    ([2, 3], [4]),
    ([2, 3], [7]),
    ([2, 3], []),
    ([4], [2 ** 62 + 1, 4]),           # product beyond 2^64 - 1
    ([4], [2 ** 32, 2 ** 32, 4]),
    ([0], [2 ** 63, 4]),               # wraps to 0 modulo 2^64, must still not match
    ([1], [2 ** 64 - 1, 2 ** 64 - 1]),  # wraps to 1
])
def test_reshape_count_mismatch(src_shape, new_shape):
    t = Tensor(np.zeros(src_shape))
    with pytest.raises(ValueError) as info:
        t.reshape(new_shape)
    assert str(info.value) == "Total number of elements cannot change during reshape."


def test_reshape_empty_and_zero_d():
    assert Tensor(np.zeros((0, 3))).reshape([3, 0, 5]).shape == [3, 0, 5]
    # A zero in the new shape makes the count exactly 0, whatever the other sizes.
    assert Tensor(np.zeros((0, 3))).reshape([2 ** 64 - 1, 0, 2 ** 64 - 1]).strides == [0, 2 ** 64 - 1, 1]
    z = Tensor(np.array([3.5])).reshape([])
    assert z.shape == [] and z.to_list() == 3.5 and z.data.shape == (1,)


@pytest.mark.parametrize("bad, exc", [([-1, 3], OverflowError), ("23", TypeError), ([2.0, 3], TypeError),
                                      (None, TypeError), ([2 ** 64, 1], OverflowError)])
def test_reshape_conversion_errors(bad, exc):
    t = Tensor(np.zeros(6))
    with pytest.raises(exc) as info:
        t.reshape(bad)
    if exc is TypeError:
        assert str(info.value).startswith("argument 'new_shape': ")


def test_reshape_keyword_and_self():
    t = Tensor(np.arange(4.0))
    assert t.reshape(new_shape=[2, 2]).to_list() == [[0.0, 1.0], [2.0, 3.0]]
    assert t.reshape([4]).to_list() == t.to_list()


# ---- copy-on-write -----------------------------------------------------------------------


@pytest.mark.parametrize("change_origin", [True, False])
def test_reshape_then_in_place_change_keeps_the_other(change_origin):
    values = np.array([-1.0, 2.0, -3.0, 4.0, -5.0, 6.0])
    t = Tensor(values)
    r = t.reshape([2, 3])
    changed, kept = (t, r) if change_origin else (r, t)
    changed.relu_inplace()
    assert changed.data.tolist() == [0.0, 2.0, 0.0, 4.0, 0.0, 6.0]
    assert kept.data.tolist() == values.tolist()
    # Once private, a second change needs no copy and still leaves the other alone.
    changed.relu_inplace()
    assert kept.data.tolist() == values.tolist()


def test_chain_of_reshapes_shares_until_changed():
    t = Tensor(np.arange(-3.0, 3.0))
    a = t.reshape([2, 3])
    b = a.reshape([3, 2])
    del t  # the buffer stays alive through the others
    b.add_bias_inplace(np.array([10.0, 20.0]))
    assert a.to_list() == [[-3.0, -2.0, -1.0], [0.0, 1.0, 2.0]]
    assert b.to_list() == [[7.0, 18.0], [9.0, 20.0], [11.0, 22.0]]


def test_many_instances_are_freed():
    import sys
    t = Tensor(np.ones(3))
    before = sys.getrefcount(Tensor)
    for _ in range(10_000):
        t.reshape([3]).add(t)
    assert sys.getrefcount(Tensor) == before


# ---- holds -------------------------------------------------------------------------------


def test_reads_refused_while_in_place_runs():
    # Race: a reader on another thread while relu_inplace holds the tensor exclusively with
    # the lock released. Each call must either succeed on whole values or be refused at
    # once with the exact message; none waits, and none sees a half-clamped buffer.
    n = 4_000_000
    t = Tensor(np.full(n, -1.0))
    relative = t.reshape([n])  # shares the buffer until the first detach
    done = threading.Event()

    def writer():
        try:
            for _ in range(20):
                try:
                    t.relu_inplace()
                except RuntimeError as exc:
                    assert str(exc) == "Already borrowed"
        finally:
            done.set()

    def reader():
        while not done.is_set():
            try:
                assert t.shape == [n]
            except RuntimeError as exc:
                assert str(exc) == "Already mutably borrowed"
            try:
                t.relu_inplace()
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed"

    run_in_threads(2, lambda i: writer() if i == 0 else reader())
    assert t.data.max() == 0.0
    assert relative.data.min() == -1.0
