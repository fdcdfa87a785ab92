"""A fault report reaches standard error whole when the stream is slow: a signal with a
Python handler (installed without SA_RESTART, so write(2) fails with EINTR) arrives while
the report waits on a full pipe, or the descriptor is non-blocking and full (EAGAIN). With
standard error closed the report is dropped and the call still raises. A report takes at
once the room a full stream still has, never blocks in a write, and the reports of many
threads wait for a full stream within one bound."""

import array
import fcntl
import os
import re
import select
import subprocess
import sys
import termios
import threading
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
# Fills fd 2 (a pipe) to the last byte it takes.
FILL_STDERR = r"""
os.set_blocking(2, False)
try:
    while True:
        os.write(2, b"." * 4096)
except BlockingIOError:
    pass
"""

SAME_PROCESS_READER = r"""
import os, sys, threading
import numpy as np
import kelvarin as k
read_end, write_end = os.pipe()
os.dup2(write_end, 2)
""" + FILL_STDERR + r"""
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


# The faulting calls of the tests below: on the calling thread holding the interpreter lock,
# on a pool worker (written by the caller once the pooled call is over), and with the lock
# released.
CALLS = r"""
import kelvarin as k
CALLS = {
    "direct": lambda: k.mod_pow(2, 3, 0),
    "pooled": lambda: k.kmeans([[1.0, 2.0]] * 15_000 + [[1.0]] + [[3.0, 4.0]] * 15_000, 2, 1, 0.0),
    "released": lambda: k.sieve(2**63),
}
def fault(call):
    try:
        CALLS[call]()
    except BaseException as e:
        return type(e).__name__
"""

DIVISOR_REPORT = (r"\nthread '<unnamed>' \(\d+\) panicked at src/[\w/]+\.cpp:\d+:\d+:\n"
                  r"attempt to calculate the remainder with a divisor of zero\n")
NOTE = "note: set the environment variable KELVARIN_BACKTRACE=1 to display a backtrace\n"

# Regression (reports dropped on a stream with room): poll(2) calls a pipe writable only when
# a whole page is free, and a terminal only when several KiB are, yet both take a small write
# at once. The pipe has every page in use and 3,996 bytes left in its last one; the terminal's
# reader stopped with about 1 KiB free. Three reports fit, and go out whole at once.
ROOM_LEFT = CALLS + r"""
import fcntl, mmap, os, sys, time, tty
stream, mode = sys.argv[1], sys.argv[2]
if stream == "pty":
    master, slave = os.openpty()
    tty.setraw(slave)                                  # the bytes as written
    os.dup2(slave, 2)
os.set_blocking(2, False)
if stream == "pipe":
    page = mmap.PAGESIZE
    for _ in range(fcntl.fcntl(2, 1032) // page - 1):  # F_GETPIPE_SZ
        os.write(2, b"." * page)
    os.write(2, b"." * 100)
else:
    try:
        while True:
            os.write(2, b"." * 1024)
    except BlockingIOError:
        pass
    os.read(master, 1024)
    time.sleep(0.2)                                    # the terminal moves the room up to its writer
os.set_blocking(2, mode == "blocking")
took, descriptors = [], len(os.listdir("/proc/self/fd"))
for _ in range(3):
    start = time.monotonic()
    assert fault("direct") == "PanicException"
    took.append(time.monotonic() - start)
print(max(took), len(os.listdir("/proc/self/fd")) - descriptors, flush=True)
if stream == "pty":
    os.set_blocking(master, False)
    written = b""
    try:
        while chunk := os.read(master, 1 << 16):
            written += chunk
    except BlockingIOError:
        pass
    sys.stdout.buffer.write(written)
"""


@pytest.mark.parametrize("mode", ["blocking", "nonblocking"])
@pytest.mark.parametrize("stream", ["pipe", "pty"])
def test_reports_take_the_room_a_full_stream_still_has(stream, mode):
    child = subprocess.Popen([sys.executable, "-c", ROOM_LEFT, stream, mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took, opened = child.stdout.readline().split()  # stderr is read only once the faults are over
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err[-2000:]
    assert float(took) < 1.0              # at once, not after a wait for the bound
    assert opened == b"0"                 # no descriptor left open by a report
    written = (out if stream == "pty" else err).decode().lstrip(".")
    assert re.fullmatch(DIVISOR_REPORT + NOTE + DIVISOR_REPORT * 2, written), written[-1000:]


# Regression (a write that blocked for ever): other processes write 4 KiB blocks to the same
# blocking pipe, as with `prog 2>&1 | consumer`. The reader frees one page 0.8 s after the
# fault and then stops; another writer can take that room between a poll(2) and a write
# (three of them, so that one often does).
SECOND_WRITER = r"""
import os
while True:
    os.write(1, b"w" * 4096)
"""

FAULT_ON_CUE = CALLS + r"""
import sys, time
k.kmeans([[1.0, 2.0]] * 30_000, 2, 1, 0.0)   # the pool's workers start before the timing
sys.stdin.readline()
print("faulting", flush=True)
start = time.monotonic()
name = fault(sys.argv[1])
print(name, time.monotonic() - start, flush=True)
"""


def wait_until_full(read_end, limit=30):
    capacity = fcntl.fcntl(read_end, 1032)  # F_GETPIPE_SZ
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        queued = array.array("i", [0])
        fcntl.ioctl(read_end, termios.FIONREAD, queued)
        if queued[0] >= capacity:
            return
        time.sleep(0.01)
    raise AssertionError("the pipe never filled")


def read_to_the_end(fd):
    while os.read(fd, 1 << 16):
        pass


def read_line(stream, limit):
    ready, _, _ = select.select([stream], [], [], limit)
    assert ready, "no line in time"
    return stream.readline()


@pytest.mark.parametrize("call", ["direct", "pooled", "released"])
def test_other_writers_on_a_blocking_pipe_do_not_block_a_report(call):
    read_end, write_end = os.pipe()
    writers = [subprocess.Popen([sys.executable, "-c", SECOND_WRITER], stdout=write_end) for _ in range(3)]
    # Two workers: on a busy machine the pooled call's own time then stays far below the bound.
    child = subprocess.Popen([sys.executable, "-c", FAULT_ON_CUE, call], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=write_end,
                             env={**os.environ, "KELVARIN_NUM_THREADS": "2"})
    os.close(write_end)
    try:
        wait_until_full(read_end)
        child.stdin.write(b"go\n")
        child.stdin.flush()
        assert read_line(child.stdout, 60) == b"faulting\n"
        time.sleep(0.8)
        os.read(read_end, 4096)
        name, took = read_line(child.stdout, 30).split()
    finally:
        for writer in writers:
            writer.kill()
            writer.wait()
        drain = threading.Thread(target=read_to_the_end, args=(read_end,))
        drain.start()
        child.kill()
        child.wait()
        drain.join()
        os.close(read_end)
    assert name == b"PanicException"
    assert float(took) < 2.2


# Regression (the bound counted per report, so reports in a row stalled the interpreter for
# several bounds): eight threads fault at once on a full pipe, holding the interpreter lock
# one after another (or with it released, waiting for the report lock), while the reader
# takes 4 KiB every 1.9 s or never. No call and no stall of the interpreter (a thread that
# ticks) outlasts the bound.
EIGHT_AT_ONCE = CALLS + r"""
import os, sys, threading, time
""" + FILL_STDERR + r"""
os.set_blocking(2, True)
print("full", flush=True)
sys.stdin.readline()
stall, took, done = [0.0], [], threading.Event()
def tick():
    last = time.monotonic()
    while not done.is_set():
        time.sleep(0.005)
        now = time.monotonic()
        stall[0] = max(stall[0], now - last)
        last = now
ticker = threading.Thread(target=tick)
ticker.start()
barrier = threading.Barrier(8)
def run():
    barrier.wait()
    start = time.monotonic()
    assert fault(sys.argv[1]) == "PanicException"
    took.append(time.monotonic() - start)
threads = [threading.Thread(target=run) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
done.set()
ticker.join()
print(len(took), max(took), stall[0], flush=True)
"""


@pytest.mark.parametrize("reader", ["slow", "none"])
@pytest.mark.parametrize("call", ["direct", "released"])
def test_reports_of_many_threads_share_one_bound(call, reader):
    child = subprocess.Popen([sys.executable, "-c", EIGHT_AT_ONCE, call], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert read_line(child.stdout, 60) == b"full\n"
        child.stdin.write(b"go\n")
        child.stdin.flush()
        stop = threading.Event()

        def read_slowly():
            while not stop.wait(1.9):
                os.read(child.stderr.fileno(), 4096)

        if reader == "slow":
            threading.Thread(target=read_slowly, daemon=True).start()
        line = read_line(child.stdout, 60)
        stop.set()
    finally:
        child.kill()
        child.communicate()
    count, took, stall = line.split()
    assert int(count) == 8
    assert float(took) < 2.3
    assert float(stall) < 2.3


# Regression (a write that blocked for ever): a blocking terminal that poll(2) calls writable
# with less than 1 KiB free; a full backtrace from a deep stack (some 6 KiB) does not fit,
# and the terminal's only reader is a Python thread of this process, which needs the lock
# the faulting call holds. The call gives up on the rest of the report after the bound.
PTY_READ_BY_A_THREAD = CALLS + r"""
import os, sys, threading, time, tty
master, slave = os.openpty()
tty.setraw(slave)
os.dup2(slave, 2)
filler = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)  # fd 2 stays blocking
try:
    while True:
        os.write(filler, b"." * 1024)
except BlockingIOError:
    pass
got, first = [], threading.Event()
def read():
    while True:
        got.append(os.read(master, 1024))
        first.set()
threading.Thread(target=read, daemon=True).start()
first.wait()
names = []
def deep(n):   # each level through C code, so that the native stack is deep
    return sorted([0], key=lambda _: deep(n - 1)) if n else names.append(fault("direct"))
start = time.monotonic()
deep(60)
name = names[0]
took = time.monotonic() - start
time.sleep(0.5)  # the reader takes what the report left
print(name, took, b"divisor of zero" in b"".join(got), flush=True)
"""


def test_a_blocking_terminal_read_by_this_process_does_not_block_a_long_report():
    r = subprocess.run([sys.executable, "-c", PTY_READ_BY_A_THREAD], capture_output=True, timeout=60,
                       env={**os.environ, "KELVARIN_BACKTRACE": "full"})
    assert r.returncode == 0, r.stderr[-2000:]
    name, took, reached = r.stdout.split()
    assert name == b"PanicException"
    assert float(took) < 2.2
    assert reached == b"True"
