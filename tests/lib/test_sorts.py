import functools
import math
import random
import subprocess
import threading

import pytest

import kelvarin
from reference.sorts import (
    INT64_MAX,
    INT64_MIN,
    is_permutation_of_floats,
    short_float_sort,
)
from support import PARALLEL_SORT_THRESHOLD, argument_error, assert_same_bits, native_driver, run_in_threads

NAN = float("nan")
INF = float("inf")

INT_SORTS = [kelvarin.quicksort, kelvarin.mergesort, kelvarin.parallel_sort]


def patterns(n, seed=0):
    """Inputs that break naive pivot choices or recursion: each one by name."""
    rng = random.Random(seed)
    half = n // 2
    return {
        "random": [rng.randrange(INT64_MIN, INT64_MAX + 1) for _ in range(n)],
        "sorted": list(range(n)),
        "reversed": list(range(n, 0, -1)),
        "all_equal": [7] * n,
        "few_distinct": [rng.randrange(3) for _ in range(n)],
        "organ_pipe": list(range(half)) + list(range(n - half, 0, -1)),
        "sawtooth": [i % 97 for i in range(n)],
        "extremes": [rng.choice((INT64_MIN, INT64_MIN + 1, INT64_MAX - 1, INT64_MAX, 0, -1)) for _ in range(n)],
    }


@functools.cache
def million():
    """The adversarial patterns at 10**6, each with its sorted form (built once)."""
    return {name: (arr, sorted(arr)) for name, arr in patterns(10**6, seed=1).items() if name != "random"}


# --- integer sorts -------------------------------------------------------------------


@pytest.mark.parametrize("sort", INT_SORTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "arr, expected",
    [
        ([], []),
        ([5], [5]),
        ([3, 1, 2], [1, 2, 3]),
        ((3, 1, 2), [1, 2, 3]),
        (range(3), [0, 1, 2]),
        (b"\x02\x01", [1, 2]),
        ([INT64_MAX, 0, INT64_MIN, -1], [INT64_MIN, -1, 0, INT64_MAX]),
        ([True, 2, False], [0, 1, 2]),
    ],
)
def test_int_sort_examples(sort, arr, expected):
    result = sort(arr)
    assert result == expected
    assert all(type(x) is int for x in result)


@pytest.mark.parametrize("sort", INT_SORTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("n", [2, 15, 16, 17, 20, 21, 100, 1000, 20000])
def test_int_sort_matches_sorted(sort, n):
    for name, arr in patterns(n, seed=n).items():
        assert sort(arr) == sorted(arr), name


def test_every_partition_path_against_the_scalar_one():
    # tests/native/integer_sort_kernels_driver.cpp: the kernels of each path this processor
    # has, on their own table; the module runs only the widest of them.
    run = subprocess.run([str(native_driver("integer_sort_kernels_driver"))], capture_output=True, text=True,
                         check=False, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines and lines[-1].startswith("ok ") and run.stderr == "", run.stdout + run.stderr
    skipped = [line for line in lines if line.startswith("skip ")]
    if skipped:
        pytest.skip("; ".join(skipped))


@pytest.mark.parametrize("sort", [kelvarin.quicksort, kelvarin.mergesort], ids=lambda f: f.__name__)
def test_int_sort_every_length_to_300(sort):
    # Around every vector width, the slices kept aside by a vector pass, its groups of
    # reads, the cutoff of 16 and the merge sort's leaves of 8 to 16, on every shape.
    for n in range(301):
        for name, arr in patterns(n, seed=n).items():
            assert sort(arr) == sorted(arr), (name, n)


# 4095 and 4096: the merge sort's leaves change from insertion to the short sort.
@pytest.mark.parametrize("n", [511, 4095, 4096, 4097, PARALLEL_SORT_THRESHOLD + 17])
def test_int_sort_long_shapes(n):
    for name, arr in patterns(n, seed=n).items():
        expected = sorted(arr)
        for sort in INT_SORTS:
            assert sort(arr) == expected, (sort.__name__, name)


@pytest.mark.parametrize("sort", INT_SORTS, ids=lambda f: f.__name__)
def test_int_sort_leaves_argument_alone(sort):
    arr = [3, 1, 2] * 10
    copy = list(arr)
    sort(arr)
    assert arr == copy


@pytest.mark.parametrize("sort", INT_SORTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "arr, error, message",
    [
        ("321", TypeError, "argument 'arr': "),
        ({1, 2}, TypeError, "argument 'arr': 'set' object cannot be converted to 'Sequence'"),
        (5, TypeError, "argument 'arr': 'int' object cannot be converted to 'Sequence'"),
        ([1, "a"], TypeError, "argument 'arr': "),
        ([1, 2.5], TypeError, "argument 'arr': "),
        ([2**63], OverflowError, None),
        ([INT64_MIN - 1], OverflowError, None),
    ],
)
def test_int_sort_conversion_errors(sort, arr, error, message):
    argument_error(lambda: sort(arr), error, message)


@pytest.mark.parametrize("sort", INT_SORTS, ids=lambda f: f.__name__)
def test_int_sort_arguments(sort):
    assert sort(arr=[2, 1]) == [1, 2]
    with pytest.raises(TypeError):
        sort()
    with pytest.raises(TypeError):
        sort([1], [2])
    with pytest.raises(TypeError):
        sort(array=[1])


@pytest.mark.parametrize("sort", INT_SORTS, ids=lambda f: f.__name__)
def test_int_sort_adversarial_million(sort):
    # Quadratic behaviour on any of these would not finish: the pivots are random and
    # equal keys leave with their pivot, so each pattern is n log n or better.
    for name, (arr, expected) in million().items():
        assert sort(arr) == expected, name


def test_int_sorts_agree_across_threads():
    # Each thread has its own pivot generator, seeded at its first partition; the pivots
    # differ from thread to thread and run to run, the results never do.
    rng = random.Random(5)
    arr = [rng.randrange(-1000, 1000) for _ in range(60000)]
    expected = sorted(arr)

    def work(i):
        sort = INT_SORTS[i % len(INT_SORTS)]
        return [sort(arr) == expected for _ in range(3)]

    assert run_in_threads(6, work) == [[True] * 3] * 6


# --- parallel sort ---------------------------------------------------------------------


@pytest.mark.parametrize("n", [PARALLEL_SORT_THRESHOLD - 1, PARALLEL_SORT_THRESHOLD, PARALLEL_SORT_THRESHOLD + 1])
@pytest.mark.parametrize("cpus", [1, 2, 3, None])
def test_parallel_sort_independent_of_processor_count(pin_processors, n, cpus):
    # The chunk count follows the processors this thread may run on: 1 chunk (no merge),
    # 2 (one merge), 3 (a carried odd run: 16667, 16667, 16666 at 50000), all of them.
    pin_processors(cpus)
    for name, arr in patterns(n, seed=n).items():
        assert kelvarin.parallel_sort(arr) == sorted(arr), name


def test_parallel_sort_equals_quicksort_on_many_copies():
    arr = [42] * 100000
    assert kelvarin.parallel_sort(arr) == kelvarin.quicksort(arr) == arr


@pytest.mark.parametrize("setting", ["1", "65536", "not a number", ""])
def test_parallel_sort_thread_stack_setting(run_python_ok, setting):
    # Too small a stack is raised to the system minimum; an unreadable value means the
    # default. Either way the chunk threads start and sort.
    code = (
        "import kelvarin, random\n"
        "r = random.Random(3)\n"
        "a = [r.randrange(-10**9, 10**9) for _ in range(200000)]\n"
        "assert kelvarin.parallel_sort(a) == sorted(a)\n"
        "print('ok')\n"
    )
    done = run_python_ok(code, env={"KELVARIN_THREAD_STACK_SIZE": setting})
    assert done.stdout.strip() == "ok"


def test_parallel_sort_spawn_failure_is_a_panic(run_python_ok):
    # Once the module is imported, the address space is capped below one 1 GiB stack: the
    # first start fails, the call raises, and the process carries on (small lists start no
    # thread at all).
    code = (
        "import resource, kelvarin\n"
        "a = list(range(60000, 0, -1))\n"
        "size = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:'))\n"
        "limit = (size << 10) + (256 << 20)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        "    kelvarin.parallel_sort(a)\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, isinstance(e, Exception))\n"
        "    print(str(e))\n"
        "print(kelvarin.parallel_sort([3, 1, 2]))\n"
    )
    done = run_python_ok(code, env={"KELVARIN_THREAD_STACK_SIZE": str(1 << 30)})
    lines = done.stdout.splitlines()
    assert lines[0] == "PanicException False"
    assert lines[1].startswith("failed to spawn thread: ")
    assert lines[2] == "[1, 2, 3]"


# --- float sort --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arr, expected",
    [
        ([], []),
        ([2, 1.5], [1.5, 2.0]),
        ([INF, -INF, 0.0], [-INF, 0.0, INF]),
        ([0.0, -0.0], [0.0, -0.0]),
        ([-0.0, 0.0], [-0.0, 0.0]),
        ([3.0, NAN, 2.0, 1.0], [3.0, NAN, 1.0, 2.0]),
        ([NAN], [NAN]),
        ((2.5, True), [1.0, 2.5]),
        ([5e-324, -5e-324, 1.7976931348623157e308], [-5e-324, 5e-324, 1.7976931348623157e308]),
    ],
)
def test_float_sort_examples(arr, expected):
    result = kelvarin.quicksort_f64(arr)
    assert_same_bits(result, expected, any_nan=False)
    assert all(type(x) is float for x in result)


def test_float_sort_short_lists_follow_insertion():
    # Up to 20 elements the insertion rule fixes the result bit for bit: a NaN stops
    # everything at it, and equal zeros keep their input order.
    rng = random.Random(11)
    pool = [NAN, 0.0, -0.0, 1.0, -1.0, 2.5, INF, -INF]
    for n in range(21):
        for _ in range(200):
            arr = [rng.choice(pool) for _ in range(n)]
            assert_same_bits(kelvarin.quicksort_f64(arr), short_float_sort(arr), any_nan=False)


@pytest.mark.parametrize("n", [21, 22, 50, 128, 1000, 100000])
def test_float_sort_long_lists(n):
    rng = random.Random(n)
    arr = [rng.uniform(-1e6, 1e6) for _ in range(n)]
    arr[::7] = [rng.choice((0.0, -0.0, INF, -INF)) for _ in arr[::7]]
    result = kelvarin.quicksort_f64(arr)
    assert result == sorted(arr)
    assert is_permutation_of_floats(result, arr)


@pytest.mark.parametrize("n", [21, 33, 64, 127, 128, 129, 1000, 20001])
@pytest.mark.parametrize("nan_share", [0.02, 0.5, 1.0])
def test_float_sort_with_nan_is_a_permutation(n, nan_share):
    # Under a < b NaN breaks the ordering; the sort must still end, stay inside the
    # list (the sanitizer build checks that) and give back exactly the input's values.
    rng = random.Random(int(n * 100 + nan_share * 10))
    arr = [NAN if rng.random() < nan_share else rng.randrange(-50, 50) / 4 for _ in range(n)]
    result = kelvarin.quicksort_f64(arr)
    assert is_permutation_of_floats(result, arr)


def test_float_sort_nan_sweep():
    # Every length around the insertion limit and the pivot-choice limits, NaN at each
    # end and in the middle.
    for n in list(range(2, 150)) + [255, 256, 257, 1024]:
        for where in (0, n // 2, n - 1):
            arr = [float((i * 37) % 11) for i in range(n)]
            arr[where] = NAN
            result = kelvarin.quicksort_f64(arr)
            assert is_permutation_of_floats(result, arr)
            if n <= 20:
                assert_same_bits(result, short_float_sort(arr), any_nan=False)


@pytest.mark.parametrize("name", ["sorted", "reversed", "all_equal", "few_distinct", "organ_pipe", "sawtooth"])
def test_float_sort_adversarial_million(name):
    arr, expected = million()[name]
    assert kelvarin.quicksort_f64(arr) == expected


def test_float_sort_signed_zeros_long():
    arr = [0.0, -0.0] * 500
    result = kelvarin.quicksort_f64(arr)
    assert result == arr
    assert is_permutation_of_floats(result, arr)


@pytest.mark.parametrize(
    "arr, error, message",
    [
        ("1.5", TypeError, "argument 'arr': "),
        ([1.0, "x"], TypeError, "argument 'arr': "),
        ([1.0, None], TypeError, "argument 'arr': "),
        ([10**400], OverflowError, None),
    ],
)
def test_float_sort_conversion_errors(arr, error, message):
    argument_error(lambda: kelvarin.quicksort_f64(arr), error, message)


def test_float_sort_accepts_float_convertible_objects():
    class Half:
        def __float__(self):
            return 0.5

    assert kelvarin.quicksort_f64([1, Half(), -2]) == [-2.0, 0.5, 1.0]


def test_float_sort_returns_new_list():
    arr = [3.0, 1.0, 2.0]
    result = kelvarin.quicksort_f64(arr)
    assert arr == [3.0, 1.0, 2.0] and result == [1.0, 2.0, 3.0]
    assert math.isnan(kelvarin.quicksort_f64([NAN])[0])
    assert_same_bits(kelvarin.quicksort_f64([-0.0]), [-0.0], any_nan=False)


# --- the interpreter lock ---------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        kelvarin.quicksort,
        kelvarin.mergesort,
        kelvarin.parallel_sort,
        kelvarin.quicksort_f64,
        lambda arr: kelvarin.kth_smallest(arr, len(arr) // 2),
        lambda arr: kelvarin.top_k(arr, len(arr) // 2),
    ],
    ids=["quicksort", "mergesort", "parallel_sort", "quicksort_f64", "kth_smallest", "top_k"],
)
def test_native_phase_releases_the_lock(call):
    # A call that kept the lock through its native phase would let no other Python
    # thread run at all while it lasts: the spinning thread's counter could not move.
    rng = random.Random(6)
    arr = [rng.randrange(-(2**63), 2**63) for _ in range(10**6)]
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        for _ in range(3):
            before = counter[0]
            call(arr)
            if counter[0] > before:
                break
        moved = counter[0] > before
    finally:
        stop.set()
        spinner.join()
    assert moved
