"""Interpreter exit while daemon threads are inside module calls: the interpreter ends each
such thread with a forced unwind when it next asks for the lock, and the process must still
exit with status 0 and no sanitizer report. A thread can be ended inside native work with the
lock released (where the unwind may meet a fault of ours on its way out) or inside Python
code that a call runs (a sequence class, an item's __index__, an item's __del__ when we drop
it), where our frames below it still think they hold the lock. The exit callbacks run before
any thread is ended; a thread inside a call still holds the lock while they run, and a
program may clear them, unregister one or run them early."""

import pytest

from support import SANITIZED

LIMIT_SECONDS = 600 if SANITIZED else 180

# A sanitizer report at exit may leave the status at 0, so its lines count as a failure too;
# so does the C library's word that a forced unwind was caught and not thrown on.
FAILURE_LINES = ("runtime error", "AddressSanitizer", "UndefinedBehaviorSanitizer", "terminate called",
                 "FATAL: exception not rethrown")
# Where no call is meant to fault, a fault report is a failure as well.
FAULT_LINES = ("panicked",)


def assert_exits_cleanly(run_python, code, runs, failure_lines=FAILURE_LINES, expected="exiting"):
    for _ in range(runs):
        run = run_python(code, timeout=LIMIT_SECONDS)
        # A crash at exit often writes nothing: the status tells it.
        assert run.returncode == 0, f"status {run.returncode}\n{run.stderr[-4000:]}"
        assert run.stdout.strip() == expected, run.stderr[-4000:]
        assert not any(line in run.stderr for line in failure_lines), run.stderr[-4000:]

EXIT_WHILE_BUSY = r"""
import threading, time
import numpy as np
import kelvarin as k
x = np.linspace(-1, 1, 2_000_000)
ints = list(range(300_000, 0, -1))
def busy(kind):
    while True:
        if kind == 0:
            k.sigmoid(x)                      # pool work with the lock released
        elif kind == 1:
            k.parallel_sort(ints)             # the sort's own threads
        elif kind == 2:
            k.Tensor.rand([1_000_000])        # per-thread generators on the pool
        else:
            k.sieve(5_000_000)                # lock released on the calling thread
for kind in range(4):
    threading.Thread(target=busy, args=(kind,), daemon=True).start()
time.sleep(0.3)
print("exiting")
"""


def test_interpreter_exit_while_daemon_threads_compute(run_python):
    # The threads are ended inside our calls by a forced unwind, which must pass through every
    # guard of ours untouched. Under the sanitizers a guard that names the unwind by type was
    # reported in about one exit in eight, hence the many runs there.
    assert_exits_cleanly(run_python, EXIT_WHILE_BUSY, 24 if SANITIZED else 3)


# Eight daemon threads loop on one call; the main thread then leaves. Freeing a large list at
# exit keeps the interpreter finalising long enough for the threads to be ended mid-call.
EXIT_DURING = r"""
import threading, time, weakref
{exit_callbacks}
import kelvarin as k
import numpy as np
ones = np.ones(16)

class Seq:
    # Read item by item; each item made on demand, so our reference is its only one.
    def __init__(self, n, make=int): self.n, self.make = n, make
    def __len__(self): return self.n
    def __getitem__(self, i):
        if not 0 <= i < self.n: raise IndexError
        return self.make(i)

class Index:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v

class Real:
    def __init__(self, v): self.v = v
    def __float__(self): return self.v

# Items whose drop runs Python code, which may lose the lock on the thread that drops them.
class Dropped(Index):
    def __del__(self): pass

class RealDropped(Real):
    def __del__(self): pass

class Row(Seq):
    def __del__(self): pass

watchers = set()
def watched(i):
    item = Index(i)
    watchers.add(weakref.ref(item, lambda ref: watchers.discard(ref)))
    return item

def closed(): pass
def suspended():
    try:
        yield
    finally:
        closed()  # a call: the thread may lose the lock in there

class Reentering(Index):
    # Its conversion faults (a fault of ours through Python code) while we hold the item;
    # its drop runs long enough for the thread to lose the lock in it.
    def __index__(self): return k.mod_pow(2, 3, 0)
    def __del__(self):
        for _ in range(100_000): pass

class Suspended(Index):
    # Dropping it closes a started generator, which runs its finally.
    def __init__(self, v):
        super().__init__(v)
        self.gen = suspended()
        next(self.gen)

# Python code that makes a call of ours which releases the lock: the thread can be ended as
# that inner call takes the lock back, with the outer call's frames further out.
class Calling(Index):
    def __del__(self): k.sigmoid(ones)

def watched_calling(i):
    item = Index(i)
    def gone(ref):
        watchers.discard(ref)
        k.sigmoid(ones)
    watchers.add(weakref.ref(item, gone))
    return item

def calling(i):
    k.sigmoid(ones)
    return i

ragged = [[1.0, 2.0], [1.0], [3.0, 4.0]]
ragged_pooled = [[1.0, 2.0]] * 15_000 + [[1.0]] + [[3.0, 4.0]] * 15_000

def call():
{call}

def loop():
    while True:
        try:
            call()
        except BaseException:
            pass

for _ in range(8):
    threading.Thread(target=loop, daemon=True).start()
junk = [[i] for i in range(300_000)]
time.sleep(0.05)
print("exiting")
"""

CALLS = {
    # A fault with the lock released: retaking the lock must not start the unwind while the
    # fault is in flight.
    "fault_lock_released": "    k.kmeans(ragged, 2, 1, 0.0)",
    "fault_in_pooled_pieces": "    k.kmeans(ragged_pooled, 2, 1, 0.0)",
    # Python code inside the call: the thread loses the lock in there.
    "sequence_class": "    k.quicksort(Seq(20_000))",
    "sequence_class_parallel_sort": "    k.parallel_sort(Seq(20_000))",
    "items_with_index": "    k.quicksort(Seq(5_000, Index))",
    "items_with_float": "    k.mean(Seq(5_000, lambda i: Real(float(i))))",
    "rows_of_a_sequence_class": "    k.pairwise_manhattan(Seq(50, lambda i: Seq(8, float)), [[0.0] * 8])",
    "map_keys_and_values_with_index": "    m = k.KelvHashMap()\n    for i in range(500): m.insert(Index(i), Index(i))",
    "tensor_shape_of_a_sequence_class": "    k.Tensor.rand(Seq(2, lambda i: Index(30 + i)))",
    # Our drop of an item runs Python code: the thread can be ended inside it.
    "items_with_del": "    k.quicksort(Seq(5_000, Dropped))",
    "items_with_a_weakref_callback": "    k.quicksort(Seq(5_000, watched))",
    "items_holding_a_started_generator": "    k.quicksort(Seq(5_000, Suspended))",
    "items_with_float_and_del": "    k.mean(Seq(5_000, lambda i: RealDropped(float(i))))",
    # ... and that code makes a call of ours that releases the lock.
    "items_whose_del_makes_a_call": "    k.quicksort(Seq(5_000, Calling))",
    "items_whose_weakref_callback_makes_a_call": "    k.quicksort(Seq(5_000, watched_calling))",
    "sequence_class_that_makes_a_call_per_item": "    k.quicksort(Seq(5_000, calling))",
    "fault_holding_an_item_that_runs_code_when_dropped": "    k.quicksort(Seq(5_000, Reentering))",
    "fault_with_rows_that_run_code_when_dropped":
        "    k.kmeans(Seq(3, lambda i: Row(len(ragged[i]), lambda j: RealDropped(ragged[i][j]))), 2, 1, 0.0)",
}


def exit_during(call, exit_callbacks=""):
    return EXIT_DURING.replace("{exit_callbacks}", exit_callbacks).replace("{call}", CALLS[call])


@pytest.mark.parametrize("name", CALLS)
def test_interpreter_exit_while_daemon_threads_are_inside_calls(run_python, name):
    lines = FAILURE_LINES if name.startswith("fault_") else FAILURE_LINES + FAULT_LINES
    assert_exits_cleanly(run_python, exit_during(name), 6, lines)


# What a program may do to the exit callbacks after importing the module; none of it may
# leave a thread ended at exit believing it holds the lock.
EXIT_CALLBACKS = {
    "cleared": "import atexit, kelvarin\natexit._clear()",
    # Whatever the module registers is caught on its way in, whatever its name (NumPy is
    # imported first, so that only the module's own are caught).
    "module_callback_unregistered": (
        "import atexit, numpy\n"
        "register, caught = atexit.register, []\n"
        "def catch(func, *args, **kwargs):\n"
        "    caught.append(func)\n"
        "    return register(func, *args, **kwargs)\n"
        "atexit.register = catch\n"
        "import kelvarin\n"
        "atexit.register = register\n"
        "for func in caught: atexit.unregister(func)"),
    "run_before_exit": "import atexit, kelvarin\natexit._run_exitfuncs()",
}


@pytest.mark.parametrize("call", ["items_with_float", "items_with_del"])
@pytest.mark.parametrize("exit_callbacks", EXIT_CALLBACKS)
def test_interpreter_exit_after_the_program_changes_exit_callbacks(run_python, exit_callbacks, call):
    code = exit_during(call, EXIT_CALLBACKS[exit_callbacks])
    assert_exits_cleanly(run_python, code, 6, FAILURE_LINES + FAULT_LINES)


# The module's first import is made by daemon threads while a program's exit callback runs,
# so the interpreter has begun to exit before the module has seen anything.
IMPORT_DURING_EXIT = r"""
import atexit, threading, time
started = threading.Event()
def slow_exit_callback():
    started.set()
    time.sleep({hold})
atexit.register(slow_exit_callback)

class Seq:
    def __len__(self): return 20_000
    def __getitem__(self, i):
        if not 0 <= i < 20_000: raise IndexError
        return i

def loop():
    started.wait()
    try:
        import kelvarin as k
    except BaseException:
        return
    while True:
        try:
            k.quicksort(Seq())
        except BaseException:
            pass

for _ in range(8):
    threading.Thread(target=loop, daemon=True).start()
junk = [[i] for i in range(300_000)]
print("exiting")
"""


def test_interpreter_exit_after_a_first_import_inside_an_exit_callback(run_python):
    # The import is slower under the sanitizers: the callback waits until it is surely done.
    code = IMPORT_DURING_EXIT.replace("{hold}", "2.0" if SANITIZED else "0.3")
    assert_exits_cleanly(run_python, code, 6, FAILURE_LINES + FAULT_LINES)


# An exit callback of the program's that steps arrays while a daemon thread steps them too.
# The lock keeps the two from overlapping, so a refusal of a borrow is one left behind by a
# call that ended after the module's own exit callback.
STEP_INSIDE_EXIT_CALLBACK = r"""
import atexit, threading, time
lock = threading.Lock()
failures = []
def checkpoint():
    time.sleep(0.1)
    with lock:
        k.sgd_momentum_step(p, g, v, 0.1, 0.9)
    print("checkpoint stepped;", len(failures), "failed in the loop")
atexit.register(checkpoint)

import numpy as np
import kelvarin as k
p, g, v = np.zeros(1000), np.ones(1000), np.zeros(1000)
def loop():
    while True:
        try:
            with lock:
                k.sgd_momentum_step(p, g, v, 0.1, 0.9)
        except BaseException:
            failures.append(1)
        time.sleep(0.0001)
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""


def test_exit_callback_call_meets_no_borrow_left_by_a_daemon_thread(run_python):
    assert_exits_cleanly(run_python, STEP_INSIDE_EXIT_CALLBACK, 6, FAILURE_LINES + FAULT_LINES,
                         expected="checkpoint stepped; 0 failed in the loop")


# A program that runs the exit callbacks itself and goes on: every thread still holds the
# lock inside its calls, so each releases its borrows and references.
KEEPS_RUNNING = r"""
import atexit, sys, threading
import numpy as np
import kelvarin as k
atexit._run_exitfuncs()
g = np.ones(1000)
x = np.linspace(-1, 1, 1000)
outcomes = []
def clip():
    try:
        k.clip_grad_norm(g, 1e9)
        outcomes.append("ok")
    except BaseException as e:
        outcomes.append(type(e).__name__)
def work():
    clip()
    clip()
    for _ in range(1000):
        k.sigmoid(x)
before = sys.getrefcount(x)
t = threading.Thread(target=work)
t.start()
t.join()
clip()
k.sigmoid(x)  # takes back whatever a thread queued
print(*outcomes, sys.getrefcount(x) - before)
"""


def test_calls_release_what_they_hold_after_the_exit_callbacks_ran(run_python_ok):
    run = run_python_ok(KEEPS_RUNNING, timeout=LIMIT_SECONDS)
    assert run.stdout.split() == ["ok", "ok", "ok", "0"], run.stderr[-4000:]
