"""Hostile-argument fuzz driver, run as a child process by test_fuzz.py.

    python fuzz_worker.py SEED CALLS_PER_NAME PROGRESS_FILE NAME...

For every name it makes CALLS_PER_NAME calls with arguments drawn from a seeded generator:
about half of each argument list is of the expected kind (so calls get past conversion into
the kernels), the rest comes from a pool of hostile values. Every exception must be one the
module is allowed to raise; a `PanicException` only with a fault text that the routine may
produce. Before each call the call's description is written to PROGRESS_FILE, so a crash of
this process can be traced to the call that caused it. Violations are printed as JSON lines
on stdout; the exit code is 0 when there were none and the module still answers correctly.
"""

import json
import math
import random
import re
import sys

import warnings

import numpy as np

import kelvarin


class HookError(Exception):
    """Raised by the hostile objects' hooks; must reach the caller unchanged."""


# --- hostile objects -------------------------------------------------------------------

class RaisingIndex:
    def __index__(self):
        raise HookError("__index__")


class RaisingFloat:
    def __float__(self):
        raise HookError("__float__")


class ReentrantIndex:
    """Calls back into the module from inside a conversion."""

    def __index__(self):
        assert kelvarin.gcd(12, 18) == 6
        kelvarin.sigmoid(np.linspace(-1, 1, 7))
        return 3


class ReentrantFloat:
    def __float__(self):
        assert kelvarin.mean([1.0, 2.0]) == 1.5
        kelvarin.Tensor(np.ones(3)).to_list()
        return 0.5


class RaisingLen:
    def __len__(self):
        raise HookError("__len__")

    def __getitem__(self, i):
        if i < 3:
            return 1
        raise IndexError(i)

    def __iter__(self):
        return iter([1, 2, 3])


class RaisingIter:
    def __len__(self):
        return 3

    def __iter__(self):
        raise HookError("__iter__")

    def __getitem__(self, i):
        raise HookError("__getitem__")


class LyingLen:
    """Claims more items than it yields."""

    def __len__(self):
        return 1000

    def __iter__(self):
        return iter([1.0, 2.0])

    def __getitem__(self, i):
        if i < 2:
            return float(i)
        raise IndexError(i)


class IterYieldsHostile:
    def __len__(self):
        return 3

    def __iter__(self):
        yield 1
        yield RaisingIndex()
        yield 2


class ListSub(list):
    def __iter__(self):
        raise HookError("ListSub.__iter__")


class ShrinkingIndex:
    """Empties the list it sits in while that list is being read."""

    def __init__(self):
        self.owner = None

    def __index__(self):
        if self.owner is not None:
            self.owner.clear()
            self.owner.extend([None] * 2)
        return 1

    def __float__(self):
        return float(self.__index__())


def shrinking_list(length, rng):
    items = [rng.randint(-5, 5) for _ in range(length)]
    hostile = ShrinkingIndex()
    items[rng.randrange(length)] = hostile
    hostile.owner = items
    return items


def shrinking_rows(rng):
    rows = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    hostile = ShrinkingIndex()
    rows[1][0] = hostile
    hostile.owner = rows
    return rows


HUGE_INTS = [0, 1, -1, 2, 7, 2**31 - 1, 2**31, -2**31 - 1, 2**32, 2**53 + 1, 2**62, 2**63 - 1,
             2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 10**30, -10**30, True, False]
BOUNDED_INTS = [v for v in HUGE_INTS if abs(v) <= 2**16 or v < 0 or v >= 2**63 - 1]
ITER_INTS = [v for v in HUGE_INTS if v <= 2**16 or v >= 2**64]      # no near-endless loops
SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324,
                  1.7976931348623157e308, -1.7976931348623157e308, 1e-300, 0.5, 1e16]
TEXTS = ["", "a", "héllo", "日本語テキスト", "🙂🙃🙂", "a" * 300, "\x00\x00", "ǅ\u0301x", "\ud800"]


def float_arrays(rng):
    """Arrays of odd layouts: empty, 0-d, strided, misaligned, read-only, deep, wrong dtype."""
    n = rng.choice([0, 1, 2, 3, 17, 64])
    base = np.array([rng.choice(SPECIAL_FLOATS) if rng.random() < 0.3 else rng.uniform(-5, 5)
                     for _ in range(2 * n + 1)])
    kind = rng.randrange(14)
    if kind == 0:
        return np.array(rng.choice(SPECIAL_FLOATS))                   # 0-d
    if kind == 1:
        return base[::2]                                              # strided
    if kind == 2:
        return base[::-1]                                             # negative stride
    if kind == 3:
        raw = np.zeros(8 * n + 1, dtype=np.uint8)                     # misaligned
        arr = raw[1:].view(np.float64)
        arr[:] = base[:n]
        return arr
    if kind == 4:
        arr = base[:n].copy()
        arr.setflags(write=False)                                     # read-only
        return arr
    if kind == 5:
        return np.ones((1,) * rng.choice([3, 32, 33, 64]))            # deep
    if kind == 6:
        return np.ones((3,) + (1,) * rng.choice([32, 63]))[::2]        # deep and not contiguous
    if kind == 7:
        return base[:n].astype(rng.choice([np.float32, np.int64, np.int32, np.complex128, object]))
    if kind == 8:
        return np.asfortranarray(np.resize(base, 6).reshape(2, 3))              # F-ordered 2-d
    if kind == 9:
        return np.resize(base, 8).reshape(-1, 4)[:, ::2]             # strided 2-d
    if kind == 10:
        return np.empty((0, rng.choice([0, 3])))
    if kind == 11:
        return np.broadcast_to(base[:1], (5,))                        # zero stride, read-only
    if kind == 12:
        return base.reshape(-1, 1) if base.size else base
    return base[:n]


def int_arrays(rng):
    n = rng.choice([0, 1, 3, 10])
    kind = rng.randrange(6)
    vals = np.array([rng.choice([-1, 0, 1, 2, 3, 2**62, -2**63]) for _ in range(n)], dtype=np.int64)
    if kind == 0:
        return vals[::-1]
    if kind == 1:
        vals.setflags(write=False)
        return vals
    if kind == 2:
        return vals.astype(np.int32)
    if kind == 3:
        return np.array(1, dtype=np.int64)
    return vals


def hostile(rng, depth=0, bounded=False):
    """A hostile value. `bounded` ones stand for sizes: their ints are either small or past
    every allocation limit, so no call tries (and thrashes on) a real multi-gigabyte buffer."""
    ints = {False: HUGE_INTS, True: BOUNDED_INTS, "iters": ITER_INTS}[bounded]
    kind = rng.randrange(26)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice(ints)
    if kind == 2:
        return rng.choice(SPECIAL_FLOATS)
    if kind == 3:
        return rng.choice(TEXTS)
    if kind == 4:
        return b"\x01\x02"
    if kind == 5:
        return {1: 2}
    if kind == 6:
        return []
    if kind == 7:
        return [[]]
    if kind == 8:
        return [[1.0, 2.0], [3.0]]                                    # ragged
    if kind == 9:
        return [[[1.0]]]                                              # too deep
    if kind == 10:
        return RaisingIndex()
    if kind == 11:
        return RaisingFloat()
    if kind == 12:
        return ReentrantIndex()
    if kind == 13:
        return ReentrantFloat()
    if kind == 14:
        return RaisingLen()
    if kind == 15:
        return RaisingIter()
    if kind == 16:
        return LyingLen()
    if kind == 17:
        return IterYieldsHostile()
    if kind == 18:
        return ListSub([1, 2, 3])
    if kind == 19:
        return shrinking_list(rng.choice([1, 4, 30]), rng)
    if kind == 20:
        return float_arrays(rng)
    if kind == 21:
        return int_arrays(rng)
    if kind == 22:
        return [rng.choice(ints + SPECIAL_FLOATS + [None, "x"]) for _ in range(rng.randrange(5))]
    if kind == 23:
        return (1, 2.5, 3)
    if kind == 24:
        return kelvarin.Tensor(np.ones((2, 2)))
    if depth == 0:
        return [hostile(rng, 1, bounded) for _ in range(rng.randrange(4))]
    return object()


# --- typical values per parameter kind -------------------------------------------------

def small_int(rng):
    return rng.choice([0, 1, 2, 3, 5, 10, rng.randrange(0, 100)])


def int_list(rng):
    n = rng.choice([0, 1, 2, 5, 16, 17, 21, 100, rng.randrange(200)])
    if rng.random() < 0.1:
        return shrinking_list(max(n, 1), rng)
    pool = [-2**63, 2**63 - 1, 0, -1, 1]
    return [rng.choice(pool) if rng.random() < 0.2 else rng.randint(-50, 50) for _ in range(n)]


def float_list(rng):
    n = rng.choice([0, 1, 2, 5, 20, 21, 100])
    if rng.random() < 0.1:
        return shrinking_list(max(n, 1), rng)
    out = [rng.choice(SPECIAL_FLOATS) if rng.random() < 0.15 else rng.uniform(-10, 10) for _ in range(n)]
    if rng.random() < 0.2 and out:
        out[0] = rng.randint(-3, 3)                                   # ints are accepted
    return out


def matrix(rng):
    if rng.random() < 0.1:
        return shrinking_rows(rng)
    r, c = rng.choice([0, 1, 2, 3, 4]), rng.choice([0, 1, 2, 3])
    rows = [[rng.choice(SPECIAL_FLOATS) if rng.random() < 0.1 else rng.uniform(-3, 3) for _ in range(c)]
            for _ in range(r)]
    if rows and rng.random() < 0.3:
        rows[rng.randrange(r)] = rows[0][:-1] if rows[0] else [1.0]   # ragged row
    if rows and rng.random() < 0.1:
        rows.append((1.0,) * c)                                       # tuple row
    return rows


def float_array(rng):
    if rng.random() < 0.5:
        return np.array([rng.uniform(-5, 5) for _ in range(rng.choice([0, 1, 3, 50]))])
    return float_arrays(rng)


def float_array2(rng):
    if rng.random() < 0.5:
        return np.array([[rng.uniform(-5, 5) for _ in range(3)] for _ in range(rng.choice([0, 1, 4]))]).reshape(-1, 3)
    return float_arrays(rng)


def index_array(rng):
    if rng.random() < 0.6:
        return np.array([rng.randrange(-1, 4) for _ in range(rng.choice([0, 1, 4]))], dtype=np.int64)
    return int_arrays(rng)


def any_float(rng):
    return rng.choice(SPECIAL_FLOATS + [0.01, 0.1, 0.9, 0.999])


def prob(rng):
    return rng.choice([0.0, 0.5, 0.99, 1.0, -0.1, 1.1, math.nan])


def shape(rng):
    choice = rng.randrange(6)
    if choice == 0:
        return [rng.randrange(4) for _ in range(rng.randrange(4))]
    if choice == 1:
        return (rng.randrange(4), rng.randrange(4))
    if choice == 2:
        return [2**32, 2**32]                                        # exact product 2^64
    if choice == 3:
        return [rng.choice([2**60, 2**63, 2**64 - 1])]               # past the buffer limit
    if choice == 4:
        return [-1, 3]
    return [1] * rng.choice([0, 1, 33, 64])


def size_for_alloc(rng):
    # Sizes that either fit easily or lie past the "capacity overflow" bound: never one a
    # real allocation would be attempted for and fail or thrash on.
    return rng.choice([0, 1, 2, 3, 4, 10, 2**62, 2**63, 2**64 - 1, -1])


def tensor(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return kelvarin.Tensor(np.array(2.0))
    if kind == 1:
        return kelvarin.Tensor(np.arange(3.0))
    if kind == 2:
        return kelvarin.Tensor(np.arange(6.0).reshape(2, 3))
    if kind == 3:
        return kelvarin.Tensor(np.arange(6.0).reshape(3, 2))
    if kind == 4:
        return kelvarin.Tensor(np.empty((0, 3)))
    return kelvarin.Tensor(np.ones((2, 1, 3)))


def seed(rng):
    return rng.choice([None, 0, 1, 2**64 - 1, 12345])


def boolean(rng):
    return rng.choice([True, False, 0, 1])


KINDS = {
    "int": lambda r: rng_int(r), "uint": lambda r: r.choice(HUGE_INTS[:16]), "small": small_int,
    "ints": int_list, "floats": float_list, "matrix": matrix, "text": lambda r: r.choice(TEXTS),
    "arr": float_array, "arr2": float_array2, "iarr": index_array, "float": any_float,
    "prob": prob, "shape": shape, "alloc": size_for_alloc, "tensor": tensor, "seed": seed,
    "bool": boolean, "iters": small_int, "limit": lambda r: r.choice([0, 1, 2, 3, 30, 97, 1000, 2**63 - 1, 2**63, 2**64 - 1, -1]),
}


SIZES = {"small", "limit", "alloc", "shape"}


def rng_int(r):
    return r.choice(HUGE_INTS) if r.random() < 0.3 else r.randint(-100, 100)


# Parameter kinds of every module function, in registration order.
FUNCTIONS = {
    "quicksort": ["ints"], "quicksort_f64": ["floats"], "mergesort": ["ints"],
    "parallel_sort": ["ints"], "binary_search": ["ints", "int"], "kth_smallest": ["ints", "small"],
    "top_k": ["ints", "small"], "dedup": ["ints"], "levenshtein": ["text", "text"],
    "gcd": ["int", "int"], "lcm": ["int", "int"], "mod_pow": ["uint", "uint", "uint"],
    "is_prime": ["uint"], "sieve": ["limit"], "fibonacci": ["uint"], "mean": ["floats"],
    "median": ["floats"], "variance": ["floats"], "std_dev": ["floats"],
    "dot_product": ["floats", "floats"], "matmul": ["matrix", "matrix"],
    "kmeans": ["matrix", "small", "iters", "float"], "pairwise_manhattan": ["matrix", "matrix"],
    "pairwise_cosine": ["matrix", "matrix"], "determinant": ["matrix"], "matrix_inverse": ["matrix"],
    "relu": ["arr"], "relu_derivative": ["arr"], "leaky_relu": ["arr", "float"],
    "leaky_relu_derivative": ["arr", "float"], "elu": ["arr", "float"],
    "elu_derivative": ["arr", "float"], "gelu": ["arr"], "silu": ["arr"],
    "silu_derivative": ["arr"], "sigmoid": ["arr"], "sigmoid_derivative": ["arr"],
    "tanh": ["arr"], "tanh_derivative": ["arr"], "softmax": ["arr2"],
    "softmax_cross_entropy": ["arr2", "iarr"], "one_hot": ["iarr", "alloc"],
    "mse_loss": ["arr", "arr"], "categorical_cross_entropy": ["arr2", "arr2"],
    "mae_loss": ["arr", "arr"], "bce_loss": ["arr", "arr"],
    "sgd_momentum_step": ["arr", "arr", "arr", "float", "float"],
    "adam_step": ["arr", "arr", "arr", "arr", "float", "float", "float", "float", "int"],
    "clip_grad_norm": ["arr", "float"], "dropout": ["arr", "prob", "seed"],
}
OPTIONAL = {"leaky_relu": 1, "leaky_relu_derivative": 1, "elu": 1, "elu_derivative": 1,
            "adam_step": 5, "dropout": 1}

TENSOR_METHODS = {
    "sub": ["tensor"], "add": ["tensor"], "mul_elementwise": ["tensor"], "mul_scalar": ["float"],
    "reshape": ["shape"], "matmul": ["tensor", "bool", "bool"], "to_list": [],
    "add_bias_inplace": ["arr"], "relu_inplace": [], "relu_derivative": [],
    "data": None, "shape": None, "strides": None,
}
HASHMAP_METHODS = {"insert": ["int", "int"], "get": ["int"], "remove": ["int"],
                   "contains": ["int"], "keys": [], "values": [], "items": [], "__len__": []}

ALLOWED = (TypeError, ValueError, IndexError, OverflowError, RuntimeError, UnicodeEncodeError, HookError)

BORROW = r"an operation that must succeed failed: (AlreadyBorrowed|NotWriteable)$"
DEEP = r"32 dimensions"
INDEX = r"^index out of bounds: the len is \d+ but the index is \d+$"
CAPACITY = r"^capacity overflow$"
ARRAY_FAULTS = [BORROW, DEEP]
# Fault texts a routine may end with; any other PanicException is a finding.
PANICS = {
    "lcm": [r"^attempt to divide with overflow$"],
    "mod_pow": [r"^attempt to calculate the remainder with a divisor of zero$"],
    "sieve": [CAPACITY], "median": [r"^a required value is missing$"], "matmul": [INDEX],
    "kmeans": [INDEX], "one_hot": ARRAY_FAULTS + [CAPACITY],
    "Tensor": [DEEP], "Tensor.rand": [CAPACITY], "Tensor.randn": [CAPACITY],
    "Tensor.add_bias_inplace": [INDEX],
    "Tensor.matmul": [CAPACITY],
}
ARRAY_FUNCTIONS = {n for n, kinds in FUNCTIONS.items() if any(k in ("arr", "arr2", "iarr") for k in kinds)}


def allowed_panics(name):
    pats = list(PANICS.get(name, []))
    if name in ARRAY_FUNCTIONS:
        pats += ARRAY_FAULTS
    return pats


def make_args(rng, kinds, name):
    args = [KINDS[k](rng) if rng.random() < 0.6 else hostile(rng, bounded="iters" if k == "iters" else k in SIZES) for k in kinds]
    if name in FUNCTIONS and rng.random() < 0.1:
        arrays = [i for i, k in enumerate(kinds) if k.startswith("arr")]
        if len(arrays) >= 2:                                          # the same array twice
            a, b = rng.sample(arrays, 2)
            args[b] = args[a]
    keep = len(args)
    if name in OPTIONAL and rng.random() < 0.4:
        keep = rng.randint(len(kinds) - OPTIONAL[name], len(kinds))
    extra = rng.random()
    if extra < 0.03:
        return args[:keep] + [1], {}                                  # one too many
    if extra < 0.06 and keep:
        return args[: keep - 1], {}                                   # one missing
    return args[:keep], {}


def describe(value):
    try:
        text = repr(value)
    except Exception:                                                 # noqa: BLE001
        text = object.__repr__(value)
    if isinstance(value, np.ndarray):
        text = f"ndarray(shape={value.shape}, dtype={value.dtype}, strides={value.strides}, " \
               f"flags=C{int(value.flags.c_contiguous)}W{int(value.flags.writeable)}A{int(value.flags.aligned)})"
    return text[:200]


def check_outcome(name, call, violations, desc):
    try:
        call()
    except ALLOWED:
        return
    except MemoryError as exc:
        violations.append({"name": name, "call": desc, "error": f"MemoryError: {exc}"})
    except BaseException as exc:                                      # noqa: BLE001
        kind = type(exc).__name__
        if kind == "PanicException":
            if any(re.search(p, str(exc)) for p in allowed_panics(name)):
                return
        violations.append({"name": name, "call": desc, "error": f"{kind}: {str(exc)[:300]}"})


def targets(names):
    for name in names:
        if name in FUNCTIONS:
            func = getattr(kelvarin, name)
            yield name, FUNCTIONS[name], (lambda f: lambda recv, a, kw: f(*a, **kw))(func), None
        elif name == "Tensor":
            yield "Tensor", ["arr"], lambda recv, a, kw: kelvarin.Tensor(*a, **kw), None
            for cm in ("rand", "randn"):
                yield f"Tensor.{cm}", ["shape", "seed"], \
                    (lambda m: lambda recv, a, kw: getattr(kelvarin.Tensor, m)(*a, **kw))(cm), None
            for meth, kinds in TENSOR_METHODS.items():
                if kinds is None:
                    yield f"Tensor.{meth}", [], (lambda m: lambda recv, a, kw: getattr(recv, m))(meth), tensor
                else:
                    yield f"Tensor.{meth}", kinds, \
                        (lambda m: lambda recv, a, kw: getattr(recv, m)(*a, **kw))(meth), tensor
        elif name == "KelvHashMap":
            shared = kelvarin.KelvHashMap()
            yield "KelvHashMap", [], lambda recv, a, kw: kelvarin.KelvHashMap(*a, **kw), None
            for meth, kinds in HASHMAP_METHODS.items():
                yield f"KelvHashMap.{meth}", kinds, \
                    (lambda m: lambda recv, a, kw: getattr(recv, m)(*a, **kw))(meth), \
                    (lambda s: lambda rng: s)(shared)
        else:
            raise SystemExit(f"unknown name {name}")


def sanity():
    """The module still answers correctly after the batch."""
    assert kelvarin.quicksort([3, 1, 2]) == [1, 2, 3]
    assert kelvarin.gcd(12, 18) == 6
    assert kelvarin.levenshtein("kitten", "sitting") == 3
    assert kelvarin.matmul([[1, 2]], [[3], [4]]) == [[11.0]]
    x = np.linspace(-3, 3, 11)
    assert np.array_equal(kelvarin.relu(x), np.maximum(x, 0.0))
    p, v = np.ones(4), np.zeros(4)
    kelvarin.sgd_momentum_step(p, np.ones(4), v, 0.5, 0.0)           # borrows were all released
    assert np.array_equal(p, np.full(4, 0.5))
    t = kelvarin.Tensor(np.arange(6.0).reshape(2, 3))
    t.relu_inplace()
    assert t.reshape([3, 2]).to_list() == [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]
    m = kelvarin.KelvHashMap()
    m.insert(1, 2)
    assert m.get(1) == 2 and len(m) == 1


def main():
    warnings.simplefilter("ignore")
    seed_value, per_name, progress_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    names = sys.argv[4:]
    violations = []
    with open(progress_path, "w", buffering=1) as progress:
        for name, kinds, invoke, receiver in targets(names):
            rng = random.Random(f"{seed_value}:{name}")
            for i in range(per_name):
                recv = receiver(rng) if receiver else None
                args, kwargs = make_args(rng, kinds, name)
                desc = f"{name}(" + ", ".join(describe(a) for a in args) + ")"
                if recv is not None:
                    desc = f"{describe(recv)}." + desc
                progress.write(f"seed={seed_value} i={i} {desc}\n")
                check_outcome(name, lambda: invoke(recv, args, kwargs), violations, desc)
        progress.write("sanity\n")
        sanity()
    for v in violations:
        print(json.dumps(v))
    sys.exit(1 if violations else 0)


if __name__ == "__main__":
    main()
