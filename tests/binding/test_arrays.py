import ctypes
import importlib
import math

import numpy as np
import pytest

import kelvarin
from support import panic_message, skip_if_sanitized

CAPSULE_ATTRIBUTE = "_NUMPY_ARRAY_BORROW_TABLE"
ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object)
RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)


class BorrowRecord(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("table", ctypes.c_void_p),
        ("acquire_shared", ACQUIRE),
        ("acquire_exclusive", ACQUIRE),
        ("release_shared", RELEASE),
        ("release_exclusive", RELEASE),
    ]


def multiarray():
    major = int(np.__version__.split(".")[0])
    return importlib.import_module("numpy._core.multiarray" if major >= 2 else "numpy.core.multiarray")


class Borrows:
    """A second user of the shared table, called with the interpreter lock held."""

    def __init__(self):
        kelvarin.relu(np.zeros(1))  # the first borrow of the process makes the capsule
        capsule = getattr(multiarray(), CAPSULE_ATTRIBUTE)
        get_name = ctypes.pythonapi.PyCapsule_GetName
        get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        self.record = BorrowRecord.from_address(get_pointer(capsule, get_name(capsule)))
        self.capsule = capsule

    def shared(self, a):
        return self.record.acquire_shared(self.record.table, a)

    def exclusive(self, a):
        return self.record.acquire_exclusive(self.record.table, a)

    def release_shared(self, a):
        self.record.release_shared(self.record.table, a)

    def release_exclusive(self, a):
        self.record.release_exclusive(self.record.table, a)


@pytest.fixture
def borrows():
    return Borrows()


def assert_panics(fn, text):
    message = panic_message(fn)
    assert message.endswith(": " + text), message


def test_capsule_record_is_published_once(borrows):
    assert borrows.record.version == 1
    assert getattr(multiarray(), CAPSULE_ATTRIBUTE) is borrows.capsule
    assert Borrows().record.table == borrows.record.table


# Race guarded: a writer elsewhere (another module, or another thread of this one with the
# lock released) must keep every reader of the same memory out.
def test_reader_refused_while_memory_is_held_writable(borrows):
    x = np.arange(10.0)
    assert borrows.exclusive(x) == 0
    try:
        assert_panics(lambda: kelvarin.relu(x), "AlreadyBorrowed")
        assert_panics(lambda: kelvarin.relu(x[::2]), "AlreadyBorrowed")
        assert_panics(lambda: kelvarin.relu(x.reshape(2, 5)[1]), "AlreadyBorrowed")
    finally:
        borrows.release_exclusive(x)
    assert kelvarin.relu(x).tolist() == x.tolist()


def test_writer_refused_while_memory_is_read(borrows):
    g = np.arange(8.0)
    assert borrows.shared(g) == 0
    try:
        assert_panics(lambda: kelvarin.clip_grad_norm(g, 1.0), "AlreadyBorrowed")
        # Readers share.
        assert kelvarin.relu(g).tolist() == g.tolist()
    finally:
        borrows.release_shared(g)
    assert math.isclose(kelvarin.clip_grad_norm(g, 1e9), math.sqrt(float((g * g).sum())))


def test_read_only_array_for_a_writable_parameter(borrows):
    g = np.ones(4)
    g.flags.writeable = False
    assert_panics(lambda: kelvarin.clip_grad_norm(g, 1.0), "NotWriteable")
    assert borrows.exclusive(g) == -2
    # Readable all the same.
    assert kelvarin.relu(g).tolist() == [1.0] * 4


def test_same_array_twice_in_one_call_and_release_on_the_fault_path(borrows):
    p = np.ones(5)
    v = np.zeros(5)
    assert_panics(lambda: kelvarin.sgd_momentum_step(p, p, v, 0.1, 0.9), "AlreadyBorrowed")
    # params was held exclusively when grads was refused; the unwinding released it.
    assert borrows.exclusive(p) == 0
    borrows.release_exclusive(p)
    kelvarin.sgd_momentum_step(p, np.ones(5), v, 0.1, 0.9)
    assert borrows.exclusive(p) == 0 and borrows.exclusive(v) == 0
    borrows.release_exclusive(p)
    borrows.release_exclusive(v)


@pytest.mark.parametrize(
    "first, second, conflict",
    [
        (np.s_[::2], np.s_[1::2], False),  # interleaved: data one element apart, gcd two
        (np.s_[0:6], np.s_[4:10], True),
        (np.s_[0:5], np.s_[4:10], True),  # one shared element: the range ends after its 8 bytes
        (np.s_[0:5], np.s_[5:10], False),
        (np.s_[::2], np.s_[2::4], True),
        (np.s_[::3], np.s_[1::3], False),
        (np.s_[::-1], np.s_[:], True),
        (np.s_[3:3], np.s_[:], False),  # empty: a range of no bytes
    ],
)
def test_overlap_rule_between_two_writers(borrows, first, second, conflict):
    x = np.zeros(10)
    a, b = x[first], x[second]
    assert borrows.exclusive(a) == 0
    try:
        got = borrows.exclusive(b)
        assert got == (-1 if conflict else 0)
        if got == 0:
            borrows.release_exclusive(b)
    finally:
        borrows.release_exclusive(a)
    assert borrows.exclusive(x) == 0  # nothing left behind
    borrows.release_exclusive(x)


def test_shared_counts_and_exclusive_key_reuse(borrows):
    x = np.zeros(4)
    assert borrows.shared(x) == 0 and borrows.shared(x) == 0
    assert borrows.exclusive(x) == -1
    borrows.release_shared(x)
    assert borrows.exclusive(x) == -1
    borrows.release_shared(x)
    assert borrows.exclusive(x) == 0
    assert borrows.shared(x) == -1 and borrows.exclusive(x) == -1
    borrows.release_exclusive(x)


def test_arrays_over_one_owner_share_a_base(borrows):
    # Both lead, through their array bases, to the same non-array owner of the memory.
    a = np.frombuffer(bytearray(80), dtype=np.float64)
    b = a.view()[2:4]
    assert not isinstance(a.base, np.ndarray)
    assert borrows.exclusive(a) == 0
    try:
        assert_panics(lambda: kelvarin.relu(b), "AlreadyBorrowed")
    finally:
        borrows.release_exclusive(a)


def test_borrows_are_released_after_success(borrows):
    x = np.linspace(-1, 1, 20_000)
    for f in (kelvarin.relu, kelvarin.sigmoid, kelvarin.softmax, kelvarin.mse_loss):
        if f is kelvarin.softmax:
            f(x.reshape(100, 200))
        elif f is kelvarin.mse_loss:
            f(x, x)
        else:
            f(x)
    assert borrows.exclusive(x) == 0
    borrows.release_exclusive(x)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: np.asfortranarray(a),
        lambda a: a[::-1, ::-1],
        lambda a: a[::2, 1::2],
        lambda a: a.T,
        lambda a: a[:0],
        lambda a: np.array(a[1, 2]),
    ],
    ids=["c", "fortran", "reversed", "step2", "transposed", "empty", "0-d"],
)
def test_any_rank_view_reads_logical_order(make):
    a = make(np.arange(24.0).reshape(4, 6) - 7.5)
    t = kelvarin.Tensor(a)
    assert list(t.shape) == list(a.shape)
    np.testing.assert_array_equal(t.data, a.ravel())


@pytest.mark.skipif(int(np.__version__.split(".")[0]) < 2, reason="NumPy 1 stops at 32 dimensions")
def test_rank_beyond_32_is_accepted():
    a = np.arange(4.0).reshape((1,) * 38 + (2, 2))[..., ::-1]
    t = kelvarin.Tensor(a)
    assert len(t.shape) == 40
    np.testing.assert_array_equal(t.data, a.ravel())


def test_structured_field_view_of_any_rank():
    rec = np.zeros((3, 4), dtype=[("v", "<f8"), ("pad", "<i4")])
    rec["v"] = np.arange(12.0).reshape(3, 4)
    field = rec["v"]
    assert field.strides == (48, 12)
    np.testing.assert_array_equal(kelvarin.Tensor(field).data, field.ravel())


@pytest.mark.parametrize(
    "bad, type_name",
    [(np.zeros(3, dtype=np.int32), "ndarray"), (np.zeros(3, dtype=np.uint64), "ndarray"),
     (np.zeros((1, 3), dtype=np.int64), "ndarray"), ([0, 1], "list")],
)
def test_int64_view_takes_only_1d_int64(bad, type_name):
    with pytest.raises(TypeError) as info:
        kelvarin.one_hot(bad, 3)
    assert str(info.value) == f"argument 'indices': '{type_name}' object cannot be converted to '1-D int64 ndarray'"


def test_int64_view_reads_its_elements():
    idx = np.array([2, 0, 1, 2], dtype=np.int64)
    np.testing.assert_array_equal(kelvarin.one_hot(idx, 3), np.eye(3)[idx])
    # Any dtype equivalent to int64 passes (on this platform "long long" and "long" both are).
    np.testing.assert_array_equal(kelvarin.one_hot(idx.astype(np.longlong), 3), np.eye(3)[idx])


@pytest.mark.parametrize("bad", [np.zeros((2, 3), dtype=np.float32), np.zeros(6), np.zeros((1, 2, 3))])
def test_two_dimensional_view_refusals(bad):
    with pytest.raises(TypeError) as info:
        kelvarin.softmax(bad)
    assert str(info.value) == "argument 'x': 'ndarray' object cannot be converted to '2-D float64 ndarray'"


def test_result_arrays_are_owned_by_a_slice_container():
    out = kelvarin.softmax(np.zeros((3, 5)))
    container = out.base
    assert type(container).__name__ == "PySliceContainer"
    assert type(container).__module__ == "builtins"
    assert not hasattr(kelvarin, "PySliceContainer")
    assert out.strides == (40, 8) and out.flags.c_contiguous and out.flags.writeable
    assert not out.flags.owndata
    with pytest.raises(TypeError, match=r"^No constructor defined for PySliceContainer$"):
        type(container)()
    with pytest.raises(TypeError):
        class Sub(type(container)):  # noqa: F841
            pass
    empty = kelvarin.one_hot(np.zeros(0, dtype=np.int64), 4)
    assert empty.shape == (0, 4) and empty.dtype == np.float64 and type(empty.base) is type(container)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@skip_if_sanitized("the sanitizer holds freed memory in quarantine")
def test_dropping_results_frees_their_memory():
    x = np.zeros(1000)  # each result holds 8 kB: 800 MB if none were freed
    for _ in range(2_000):
        kelvarin.relu(x)
    before = resident_bytes()
    for _ in range(100_000):
        kelvarin.relu(x)
    assert resident_bytes() - before < 64 << 20
    container_type = type(kelvarin.relu(x).base)
    import sys
    refs = sys.getrefcount(container_type)
    for _ in range(1000):
        kelvarin.relu(x)
    assert sys.getrefcount(container_type) == refs


def test_numpy_missing_then_present(run_python_ok):
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import kelvarin\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        kelvarin.relu([1.0])\n"
        "    except BaseException as e:\n"
        "        print(type(e).__name__, '|', e)\n"
        "del sys.modules['numpy']\n"
        "import numpy\n"
        "print(kelvarin.relu(numpy.array([-1.0, 2.0])).tolist())\n"
    )
    r = run_python_ok(code)
    lines = r.stdout.splitlines()
    assert len(lines) == 3
    for line in lines[:2]:
        assert line.startswith("PanicException | Failed to access NumPy array API capsule: ")
        assert "ModuleNotFoundError" in line or "ImportError" in line
    assert lines[2] == "[0.0, 2.0]"


def test_foreign_capsule_attribute_is_an_error_and_retried(run_python_ok):
    code = (
        "import ctypes, importlib, numpy as np\n"
        "m = importlib.import_module('numpy._core.multiarray' if int(np.__version__.split('.')[0]) >= 2\n"
        "                            else 'numpy.core.multiarray')\n"
        "import kelvarin\n"
        f"name = {CAPSULE_ATTRIBUTE!r}\n"
        "def attempt():\n"
        "    try:\n"
        "        return kelvarin.relu(np.array([-1.0, 3.0])).tolist()\n"
        "    except BaseException as e:\n"
        "        return type(e).__name__ + ' | ' + str(e)\n"
        "setattr(m, name, 5)\n"
        "print(attempt())\n"
        "record = (ctypes.c_uint64 * 6)(0, 0, 0, 0, 0, 0)\n"
        "new = ctypes.pythonapi.PyCapsule_New\n"
        "new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]\n"
        "cname = name.encode()\n"
        "setattr(m, name, new(ctypes.addressof(record), cname, None))\n"
        "print(attempt())\n"
        "delattr(m, name)\n"
        "print(attempt())\n"
    )
    r = run_python_ok(code)
    lines = r.stdout.splitlines()
    assert lines[0] == ("PanicException | Interal borrow checking API error: "
                        "TypeError: 'int' object cannot be converted to 'PyCapsule'")
    assert lines[1].startswith("PanicException | Interal borrow checking API error: RuntimeError: ")
    assert "not supported" in lines[1]
    assert lines[2] == "[0.0, 3.0]"
