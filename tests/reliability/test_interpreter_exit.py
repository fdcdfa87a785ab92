"""Interpreter exit while daemon threads are inside module calls: the interpreter ends each
such thread with a forced unwind when it next asks for the lock, and the process must still
exit with status 0 and no sanitizer report. A thread can be ended inside native work with the
lock released (where the unwind may meet a fault of ours on its way out) or inside Python
code that a call runs (a sequence class, an item's __index__), where our frames below it
still think they hold the lock."""

import pytest

from support import SANITIZED

LIMIT_SECONDS = 600 if SANITIZED else 180

# A sanitizer report at exit may leave the status at 0, so its lines count as a failure too.
FAILURE_LINES = ("runtime error", "AddressSanitizer", "UndefinedBehaviorSanitizer", "terminate called")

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


def test_interpreter_exit_while_daemon_threads_compute(run_python_ok):
    # The threads are ended inside our calls by a forced unwind, which must pass through every
    # guard of ours untouched. Under the sanitizers a guard that names the unwind by type was
    # reported in about one exit in eight, hence the many runs there.
    for _ in range(24 if SANITIZED else 3):
        run = run_python_ok(EXIT_WHILE_BUSY, timeout=LIMIT_SECONDS)
        assert run.stdout.strip() == "exiting"
        assert not any(line in run.stderr for line in FAILURE_LINES), run.stderr[-4000:]


# Eight daemon threads loop on one call; the main thread then leaves. Freeing a large list at
# exit keeps the interpreter finalising long enough for the threads to be ended mid-call.
EXIT_DURING = r"""
import threading, time
import kelvarin as k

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
}


@pytest.mark.parametrize("name", CALLS)
def test_interpreter_exit_while_daemon_threads_are_inside_calls(run_python_ok, name):
    code = EXIT_DURING.replace("{call}", CALLS[name])
    for _ in range(6):
        run = run_python_ok(code, timeout=LIMIT_SECONDS)
        assert run.stdout.strip() == "exiting"
        assert not any(line in run.stderr for line in FAILURE_LINES), run.stderr[-4000:]
