"""A fault report reaches standard error whole when the stream is slow: a signal with a
Python handler (installed without SA_RESTART, so write(2) fails with EINTR) arrives while
the report waits on a full pipe, or the descriptor is non-blocking and full (EAGAIN). With
standard error closed the report is dropped and the call still raises."""

import subprocess
import sys
import time

import pytest

# Fills the pipe on fd 2, arms a timer whose Python handler
# interrupts the blocked write, then faults. The parent drains the pipe only later.
CHILD = r"""
import fcntl, os, signal, sys
import kelvarin as k
blocking, pooled = sys.argv[1] == "blocking", sys.argv[2] == "pooled"
capacity = fcntl.fcntl(2, 1032)                  # F_GETPIPE_SZ
os.set_blocking(2, False)
filled = 0
while filled < capacity:
    try:
        filled += os.write(2, b"." * min(4096, capacity - filled))
    except BlockingIOError:
        break
os.set_blocking(2, blocking)
signal.signal(signal.SIGALRM, lambda *a: None)
signal.setitimer(signal.ITIMER_REAL, 0.2, 0.1)   # again and again until the report is out
try:
    if pooled:
        k.kmeans([[1.0, 2.0]] * 15_000 + [[1.0]] + [[3.0, 4.0]] * 15_000, 2, 1, 0.0)
    else:
        k.mod_pow(2, 3, 0)
except BaseException as e:
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(type(e).__name__, flush=True)
"""

MESSAGES = {
    "direct": "attempt to calculate the remainder with a divisor of zero\n",
    "pooled": "index out of bounds: the len is 1 but the index is 1\n",
}


@pytest.mark.parametrize("mode", ["blocking", "nonblocking"])
@pytest.mark.parametrize("call", ["direct", "pooled"])
def test_report_arrives_whole_through_signals_and_a_full_pipe(mode, call):
    child = subprocess.Popen([sys.executable, "-c", CHILD, mode, call],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(1.0)  # several timer signals while the pipe is full
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err[-2000:]
    assert out == b"PanicException\n"
    report = err.decode().lstrip(".")
    assert report.startswith("\nthread '<unnamed>' ("), report[:200]
    assert ") panicked at src/" in report
    assert report.endswith(MESSAGES[call] + "note: set the environment variable KELVARIN_BACKTRACE=1 "
                           "to display a backtrace\n"), report[-300:]


def test_fault_with_standard_error_closed_still_raises(run_python_ok):
    r = run_python_ok("import os, kelvarin as k\nos.close(2)\n"
                      "try:\n    k.mod_pow(2, 3, 0)\nexcept BaseException as e:\n    print(type(e).__name__)\n"
                      "print(k.mod_pow(2, 3, 5))")
    assert r.stdout == "PanicException\n3\n"


# The stream's reader is a thread of the same process (a notebook's capture of C-level
# output) that needs the lock the faulting call holds: a conversion fault (a read-only array)
# reports with the lock held. The report gives up after its bounded wait, and the call raises.
SAME_PROCESS_READER = r"""
import os, sys, threading
import numpy as np
import kelvarin as k
read_end, write_end = os.pipe()
os.dup2(write_end, 2)
os.set_blocking(2, False)
try:
    while True:
        os.write(2, b"." * 4096)
except BlockingIOError:
    pass
os.set_blocking(2, sys.argv[1] == "blocking")
go = threading.Event()
def drain():
    go.wait()
    while os.read(read_end, 1 << 16):
        pass
threading.Thread(target=drain, daemon=True).start()
grads = np.ones(4)
grads.flags.writeable = False
go.set()
for _ in range(2):
    try:
        k.clip_grad_norm(grads, 1.0)
    except BaseException as e:
        print(type(e).__name__, flush=True)
"""


@pytest.mark.parametrize("mode", ["blocking", "nonblocking"])
def test_report_to_a_stream_only_this_process_drains_does_not_wait_for_ever(mode):
    r = subprocess.run([sys.executable, "-c", SAME_PROCESS_READER, mode], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == b"PanicException\nPanicException\n"
