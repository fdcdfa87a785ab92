"""NumPy arrays where a list is expected. Whatever the array's dtype, shape, strides,
alignment or type, every list function gives what reading its items one by one gives:
the same values to the bit, or the same error. The reference is the same array behind a
plain sequence class, which can only be read item by item."""

import math
import struct
import threading

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import kelvarin as k
from kelvarin import Tensor


class Iterated:
    """The array behind a plain sequence: len(), iter() and [] are the array's own."""

    def __init__(self, array):
        self.array = array

    def __len__(self):
        return len(self.array)

    def __getitem__(self, i):
        return self.array[i]

    def __iter__(self):
        return iter(self.array)


def canonical(value):
    """A result with its floats as bit patterns (-0.0 and NaN payloads apart)."""
    if type(value) is float:
        return ("float", struct.pack("<d", value).hex())
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [canonical(v) for v in value])
    return (type(value).__name__, value)


def outcome(call, arg):
    try:
        return canonical(call(arg))
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # PanicException included
        return ("raises", type(e).__name__, str(e))


def assert_read_alike(calls, arg, *others):
    """Each call gives the same outcome for arg as for every one of others."""
    for name, call in calls.items():
        expected = outcome(call, arg)
        for other in others:
            assert outcome(call, other) == expected, name


FLOAT_CALLS = {
    "mean": k.mean,
    "median": k.median,
    "variance": k.variance,
    "std_dev": k.std_dev,
    "quicksort_f64": k.quicksort_f64,
    "dot_product": lambda x: k.dot_product(x, x),
}
INT_CALLS = {
    "quicksort": k.quicksort,
    "mergesort": k.mergesort,
    "parallel_sort": k.parallel_sort,
    "dedup": k.dedup,
    "binary_search": lambda x: k.binary_search(x, 2),
    "kth_smallest": lambda x: k.kth_smallest(x, 2),
    "top_k": lambda x: k.top_k(x, 3),
}
LIST_CALLS = FLOAT_CALLS | INT_CALLS
ROW_CALLS = {
    "matmul": lambda m: k.matmul(m, m),
    "determinant": k.determinant,
    "matrix_inverse": k.matrix_inverse,
    "pairwise_cosine": lambda m: k.pairwise_cosine(m, m),
    "pairwise_manhattan": lambda m: k.pairwise_manhattan(m, m),
    "kmeans": lambda m: k.kmeans(m, 2, 5, 1e-4),
}
SIZE_CALLS = {"reshape": lambda shape: Tensor.rand([6], seed=0).reshape(shape).shape}

BLOCK_DTYPES = {np.dtype(np.float64), np.dtype(np.int64), np.dtype(np.longlong)}
DTYPES = [np.float64, np.int64, np.longlong, np.float32, np.int32, np.uint64, np.bool_, object,
          ">f8", ">i8", np.longdouble]
VALUES = [5.5, -3.25, 0.0, 9.0, 2.0, -7.5, -0.0, 4.0, 1e15]


def spread(a, step):
    """a as every step-th element of a larger array whose other elements differ."""
    out = np.full(len(a) * abs(step), 77, dtype=a.dtype)
    out[::step] = a
    return out[::step]


def unaligned(a, step=1):
    """spread(a, step) over a bytes buffer at offset 1 (read-only, not 8-byte aligned)."""
    wide = spread(a, step).base if step != 1 else a
    raw = np.frombuffer(b"\0" + wide.tobytes(), a.dtype, offset=1)
    return raw[::step]


def packed_field(a):
    """a as a field at offset 1 of packed records of 1 + itemsize bytes."""
    records = np.zeros(len(a), dtype=[("pad", "u1"), ("x", a.dtype)])
    records["x"] = a
    return records["x"]


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "contiguous": lambda a: a,
    "empty": lambda a: a[:0],
    "one item": lambda a: a[3:4],
    "step 2": lambda a: spread(a, 2),
    "step -1": lambda a: spread(a, -1),
    "step -3": lambda a: spread(a, -3),
    "step 0": lambda a: as_strided(a[:1], shape=(len(a),), strides=(0,)),
    "unaligned": unaligned,
    "unaligned, step -2": lambda a: unaligned(a, -2),
    "packed field": packed_field,
    "read-only": read_only,
}
NEEDS_BYTES = {"unaligned", "unaligned, step -2", "packed field"}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_one_dimensional_arrays(dtype, layout):
    if np.dtype(dtype).hasobject and layout in NEEDS_BYTES:
        pytest.skip("objects cannot live in a bytes buffer")
    with np.errstate(invalid="ignore"):  # negatives to uint64
        a = LAYOUTS[layout](np.array(VALUES).astype(dtype))
    assert a.ndim == 1 and type(a) is np.ndarray
    assert_read_alike(LIST_CALLS | ROW_CALLS, a, Iterated(a))
    # Those of the list kind's own element type also read as the list of their values.
    if a.dtype in BLOCK_DTYPES:
        assert_read_alike(FLOAT_CALLS if a.dtype.kind == "f" else INT_CALLS, a, a.tolist())


@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.float64, ">i8"], ids=str)
def test_size_lists_read_arrays_item_by_item(dtype):
    for shape in ([2, 3], [6, 1], [3, 3], []):
        a = np.array(shape, dtype=dtype)
        assert_read_alike(SIZE_CALLS, a, Iterated(a))


SPECIAL_FLOATS = [struct.unpack("<d", struct.pack("<Q", b))[0] for b in (
    0x8000000000000000,  # -0.0
    0x7FF8000000000123,  # a quiet NaN with a payload
    0xFFF800000000ABCD,  # a negative one
    0x7FF0000000000001,  # a signalling NaN
    0x0000000000000001,  # the least subnormal
    0x7FF0000000000000,  # inf
    0xFFEFFFFFFFFFFFFF,  # the most negative finite
)]


def test_float_bits_are_those_of_the_items():
    a = np.array(SPECIAL_FLOATS)
    for x in (a, a[::-1], unaligned(a), unaligned(a, -2)):
        assert_read_alike({"quicksort_f64": k.quicksort_f64}, x, Iterated(x), x.tolist())
        for i in range(len(x)):
            # A 1 x 1 matrix's determinant is its element as read.
            row = x[i:i + 1]
            assert_read_alike({"determinant": k.determinant}, [row], [Iterated(row)], [row.tolist()])


def test_int64_extremes_keep_their_order():
    values = [2**63 - 1, -(2**63), 0, -1, 1, 2**62, -(2**62) - 1]
    a = np.array(values, dtype=np.int64)
    assert k.dedup(a) == k.dedup(unaligned(a)) == values
    assert k.dedup(a[::-1]) == values[::-1]


# 2-D arrays and lists of rows, as a row matrix: read item by item, the outer level is a
# sequence of 1-D row arrays, each read as a list.
ROWS = [[2.0, -1.0, 0.5], [0.0, 3.0, -0.0], [1.5, 4.0, 7.25]]
ROW_LAYOUTS = {
    "C order": lambda m: m,
    "F order": np.asfortranarray,
    "rows reversed": lambda m: m[::-1].copy()[::-1],
    "every other column": lambda m: np.repeat(m, 2, axis=1)[:, ::2],
    "columns reversed": lambda m: m[:, ::-1].copy()[:, ::-1],
    "one row repeated": lambda m: as_strided(m[1], shape=m.shape, strides=(0, m.strides[1])),
    "unaligned": lambda m: np.frombuffer(b"\0" + m.tobytes(), m.dtype, offset=1).reshape(m.shape),
    "list of rows": list,
    "list of strided rows": lambda m: [r for r in np.asfortranarray(m)],
    "empty rows": lambda m: m[:, :0],
    "no rows": lambda m: m[:0],
}


@pytest.mark.parametrize("layout", ROW_LAYOUTS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, ">f8", object], ids=str)
def test_row_matrices(dtype, layout):
    if np.dtype(dtype).hasobject and layout == "unaligned":
        pytest.skip("objects cannot live in a bytes buffer")
    m = ROW_LAYOUTS[layout](np.array(ROWS).astype(dtype))
    expected = [[Iterated(r) for r in m]]
    if np.dtype(dtype) == np.float64:
        expected.append([r.tolist() for r in m])
    assert_read_alike(ROW_CALLS, m, *expected)


class Sub(np.ndarray):
    pass


class Backwards(np.ndarray):
    def __iter__(self):
        return iter(np.asarray(self)[::-1])


@pytest.fixture
def memmapped(tmp_path):
    a = np.memmap(tmp_path / "values.f8", dtype=np.float64, mode="w+", shape=(len(VALUES),))
    a[:] = VALUES
    return a


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning",
                            "ignore:Warning. converting a masked element:UserWarning")
@pytest.mark.parametrize("make", [
    lambda: np.array(VALUES).view(Sub),
    lambda: np.array(VALUES, dtype=np.int64).view(Sub),
    lambda: np.array(VALUES).view(Backwards),
    lambda: np.array(VALUES, dtype=np.int64).view(Backwards),
    lambda: np.matrix([VALUES]),
    lambda: np.ma.masked_array(VALUES, mask=[i % 3 == 0 for i in range(len(VALUES))]),
    lambda: np.array(2.5),  # 0-d
    lambda: np.array(7, dtype=np.int64),
    lambda: np.array(VALUES).reshape(3, 3),  # 2-D as a list
    lambda: np.array(VALUES, dtype=np.int64).reshape(9, 1),
    lambda: np.zeros((0, 3)),
    lambda: np.arange(12.0).reshape(2, 3, 2),
], ids=["subclass", "int64 subclass", "iterated backwards", "int64 iterated backwards", "matrix", "masked", "0-d", "0-d int64", "2-D", "2-D int64 column",
        "2-D empty", "3-D"])
def test_other_arrays_are_read_item_by_item(make):
    a = make()
    assert_read_alike(LIST_CALLS | ROW_CALLS, a, Iterated(a))


def test_memmap_is_read_item_by_item(memmapped):
    assert_read_alike(LIST_CALLS, memmapped, Iterated(memmapped))
    assert_read_alike(ROW_CALLS, [memmapped[:3]] * 3, [Iterated(memmapped[:3])] * 3)


F64 = np.array([1.0, 2.0, 3.0])
NOT_A_FLOAT = np.array(["1.0", "x", "2"])


@pytest.mark.parametrize("a, b", [
    (F64, NOT_A_FLOAT),
    (NOT_A_FLOAT, F64),
    (np.array([1.0, 2.0]), F64),
    (F64[::-1], np.array([1.0, np.inf, 3.0])),
    (np.array([True, False, True]), F64),
])
def test_two_arguments_fail_first_to_last(a, b):
    assert outcome(lambda x: k.dot_product(*x), (a, b)) == outcome(lambda x: k.dot_product(*x),
                                                                     (Iterated(a), Iterated(b)))


def test_an_array_another_call_holds_is_read():
    # sgd_momentum_step holds params exclusively while it runs and while it waits to take the
    # interpreter lock back; reading params as a list takes no hold, so it is never refused.
    n = 20_000
    params, grads, velocity = np.linspace(-1.0, 1.0, n), np.full(n, 1e-3), np.zeros(n)
    stop = threading.Event()

    def step():
        while not stop.is_set():
            k.sgd_momentum_step(params, grads, velocity, 0.1, 0.9)

    worker = threading.Thread(target=step, daemon=True)
    worker.start()
    refused = 0
    try:
        for _ in range(200):
            assert len(k.quicksort_f64(params)) == n
            assert math.isfinite(k.mean(params))
            assert len(k.matmul([params[:4]], [[1.0]] * 4)) == 1
            if refused == 0:
                try:
                    k.relu(params)  # a shared hold of its own: refused while the step holds it
                except BaseException as e:
                    if "AlreadyBorrowed" not in str(e):
                        raise
                    refused += 1
    finally:
        stop.set()
        worker.join()
    assert refused == 1


LIST_CALLS_SCRIPT = """
import sys
{setup}
import kelvarin as k

class Seq:
    def __len__(self): return 3
    def __getitem__(self, i):
        if i >= 3: raise IndexError
        return 3 - i

assert k.quicksort([3, 1, 2]) == [1, 2, 3] and k.quicksort((3, 1)) == [1, 3]
assert k.quicksort(range(3, 0, -1)) == [1, 2, 3] and k.quicksort(bytes([2, 1])) == [1, 2]
assert k.dedup(Seq()) == [3, 2, 1] and k.mean(range(4)) == 1.5
assert k.matmul([[1.0]], ((2.0,),)) == [[2.0]] and k.matmul([range(1, 2)], [[2.0]]) == [[2.0]]
print(sorted(m for m in sys.modules if m == "numpy" or m.startswith("numpy.")))
"""


@pytest.mark.parametrize("setup, modules", [
    ("class Block:\n"
     "    def find_spec(self, name, path=None, target=None):\n"
     "        if name == 'numpy' or name.startswith('numpy.'):\n"
     "            raise ImportError('numpy blocked')\n"
     "sys.meta_path.insert(0, Block())", "[]"),
    ("sys.modules['numpy'] = None", "['numpy']"),
    ("import types\nsys.modules['numpy'] = types.ModuleType('numpy')", "['numpy']"),
], ids=["blocked", "None", "broken"])
def test_list_calls_without_numpy(run_python_ok, setup, modules):
    r = run_python_ok(LIST_CALLS_SCRIPT.format(setup=setup))
    assert r.stdout.strip() == modules


def test_numpy_imported_after_the_first_list_call(run_python_ok):
    r = run_python_ok(
        "import kelvarin as k\n"
        "assert k.mean(range(4)) == 1.5\n"
        "import numpy as np\n"
        "a = np.arange(4.0)\n"
        "assert k.mean(a[::-1]) == 1.5 and k.quicksort(np.arange(3)[::-1]) == [0, 1, 2]\n"
        "assert k.relu(a).tolist() == [0.0, 1.0, 2.0, 3.0]\n"
        "print('ok')\n")
    assert r.stdout.strip() == "ok"


@pytest.mark.huge_allocation
@pytest.mark.parametrize("n", [2**40, 2**59])
def test_an_array_too_large_to_copy_is_memory_error(n):
    # One element repeated: the array is 8 bytes, its list would not fit in memory.
    a = as_strided(np.zeros(1), shape=(n,), strides=(0,))
    for call in (k.mean, lambda x: k.quicksort(x.view(np.int64))):
        with pytest.raises(MemoryError):
            call(a)
