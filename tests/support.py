"""Small helpers shared by the tests (not oracles: those live in reference/)."""
import functools
import math
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

# Set by `make sanitize` and `make tsan`, which run the suite against a sanitizer build.
SANITIZED = bool(os.environ.get("KELVARIN_SANITIZED"))

# parallel_sort sorts a shorter list in one piece.
PARALLEL_SORT_THRESHOLD = 50000


def skip_if_sanitized(reason):
    return pytest.mark.skipif(SANITIZED, reason=reason)


# ---- equality to the bit -----------------------------------------------------------------


def bits(values):
    """The IEEE 754 patterns of float64 values as uint64 (-0.0, 0.0 and NaN payloads apart)."""
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def same_float(a, b):
    """Equal bits, except that any NaN matches any NaN (payloads are not fixed)."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def assert_same_bits(actual, expected, *, any_nan=True):
    """Float64 values equal to the bit, in the same shape (-0.0 differs from +0.0). With
    any_nan any NaN matches any NaN: the payload of an operation on NaNs depends on operand
    order, which neither side fixes; any_nan=False compares NaN payloads too."""
    if isinstance(actual, np.ndarray):
        assert actual.dtype == np.float64, actual.dtype
    a = np.asarray(actual, dtype=np.float64).ravel()
    b = np.asarray(expected, dtype=np.float64).ravel()
    assert np.shape(actual) == np.shape(expected), (np.shape(actual), np.shape(expected))
    same = a.view(np.uint64) == b.view(np.uint64)
    if any_nan:
        same |= np.isnan(a) & np.isnan(b)
    if not same.all():
        i = int(np.flatnonzero(~same)[0])
        pytest.fail(f"first difference at flat index {i}: {a[i]!r} vs {b[i]!r}")


def first_difference(got, want, path="result"):
    """None when got and want agree to the bit (nested lists, tuples, ints, floats), else
    a description of the first place where they do not."""
    if isinstance(want, (list, tuple)):
        if not isinstance(got, type(want)):
            return f"{path}: {type(got).__name__} instead of {type(want).__name__}"
        if len(got) != len(want):
            return f"{path}: length {len(got)} instead of {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            d = first_difference(g, w, f"{path}[{i}]")
            if d is not None:
                return d
        return None
    if type(got) is not type(want):
        return f"{path}: {type(got).__name__} {got!r} instead of {type(want).__name__} {want!r}"
    if isinstance(want, float):
        return None if same_float(got, want) else f"{path}: {got!r} instead of {want!r}"
    return None if got == want else f"{path}: {got!r} instead of {want!r}"


def assert_same(got, want):
    """A Python result (numbers, nested lists and tuples) equal to the bit, types included."""
    diff = first_difference(got, want)
    assert diff is None, diff


# ---- argument errors -----------------------------------------------------------------------


def argument_error(call, error, prefix=None):
    """The message of the exception call() raises, which must be of the class `error` itself.
    With a prefix the message starts with it (a conversion error names its parameter as
    "argument 'x': "); without one it is the interpreter's own, naming no parameter."""
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error, repr(info.value)
    text = str(info.value)
    if prefix is None:
        assert "argument" not in text, text
    else:
        assert text.startswith(prefix), text
    return text


# ---- faults --------------------------------------------------------------------------------


def is_panic(exc):
    """The module's fault exception: kelvarin.PanicException, directly under BaseException
    (the class is not exported, so it is recognised by name and place)."""
    cls = type(exc)
    return (cls.__name__ == "PanicException" and cls.__module__ == "kelvarin"
            and cls.__bases__ == (BaseException,))


DIVISOR_OF_ZERO = "attempt to calculate the remainder with a divisor of zero"

# A snippet for a fresh interpreter: gcd reads its argument through a hook that makes a
# second kelvarin call fault (mod_pow with modulus 0, so DIVISOR_OF_ZERO); prints
# "<class> | <message>" of what reaches the outer caller.
FAULT_INSIDE_A_HOOK = (
    "import kelvarin\n"
    "class Reenter:\n"
    "    def __index__(self):\n"
    "        return kelvarin.mod_pow(2, 3, 0)\n"
    "try:\n"
    "    kelvarin.gcd(Reenter(), 1)\n"
    "except BaseException as e:\n"
    "    print(type(e).__name__, '|', e)\n"
)


def panic_message(call):
    """The message of the PanicException that call() raises; any other outcome fails."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - a PanicException never lands here
        pytest.fail(f"expected PanicException, got {exc!r}")
    except BaseException as exc:
        assert is_panic(exc), repr(exc)
        assert exc.args == (str(exc),), exc.args
        return str(exc)
    pytest.fail("no PanicException")


# ---- random text ---------------------------------------------------------------------------


def random_text(rng, alphabet, n):
    """n characters drawn from alphabet (a string or a list of characters)."""
    return "".join(rng.choice(alphabet) for _ in range(n))


def mutate(rng, text, alphabet, edits):
    """text after `edits` random insertions, deletions and substitutions (an edit that
    falls past the end does nothing)."""
    chars = list(text)
    for _ in range(edits):
        op = rng.randrange(3)
        pos = rng.randrange(len(chars) + 1)
        if op == 0:
            chars.insert(pos, rng.choice(alphabet))
        elif pos < len(chars):
            if op == 1:
                del chars[pos]
            else:
                chars[pos] = rng.choice(alphabet)
    return "".join(chars)


# ---- threads -------------------------------------------------------------------------------


def run_in_threads(count, work):
    """Runs work(0), ..., work(count - 1) on `count` new threads released together by a
    barrier; returns their results in order and raises here what a thread raised."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def run(i):
        barrier.wait()
        try:
            results[i] = work(i)
        except BaseException as exc:  # noqa: BLE001 - handed to the caller
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


# ---- worker counts -------------------------------------------------------------------------


def outputs_at_worker_counts(run_python_ok, code, counts):
    """What code prints in a fresh interpreter (run by the run_python_ok fixture) for each
    worker count of `counts` (None: the default): the pool reads its setting once per process."""
    return [run_python_ok(code, env={"KELVARIN_NUM_THREADS": workers} if workers else None).stdout
            for workers in counts]


# ---- native test drivers -------------------------------------------------------------------

ROOT = Path(__file__).resolve().parents[1]


@functools.cache
def _driver_folder():
    # A CMake build tree of the project with the test_drivers target: the one named by
    # KELVARIN_TEST_BUILD (`make sanitize` names its own), else build/tests, set up
    # here like the module (warnings as errors in CI, the sanitizers for a sanitized run).
    cmake = shutil.which("cmake")
    assert cmake is not None, "cmake is needed to build the native test drivers"
    tree = os.environ.get("KELVARIN_TEST_BUILD")
    steps = []
    if tree is None:
        tree = ROOT / "build" / "tests"
        steps.append([cmake, "-S", str(ROOT), "-B", str(tree), f"-DPython_EXECUTABLE={sys.executable}",
                      "-DKELVARIN_TEST_DRIVERS=ON", f"-DKELVARIN_WERROR={'ON' if os.environ.get('CI') else 'OFF'}",
                      f"-DKELVARIN_SANITIZE={'ON' if SANITIZED else 'OFF'}"])
    steps.append([cmake, "--build", str(tree), "--target", "test_drivers", f"-j{os.cpu_count() or 2}"])
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"building the native test drivers failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return Path(tree) / "test-drivers"


def native_driver(name):
    """The path of a native test driver built from tests/native (brought up to date first)."""
    return _driver_folder() / name
