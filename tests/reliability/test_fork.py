"""Forked children (os.fork and multiprocessing's fork start method) call pooled, threaded
and random routines after the parent has used them, including a fork taken while another
thread of the parent is in the middle of pooled work. Each scenario runs in a fresh
interpreter with a time limit, so a child that hangs fails the test."""

import os
import subprocess
import textwrap

import pytest

from support import SANITIZED, native_driver

pytestmark = pytest.mark.forks


# Waits for a forked child at most `limit` seconds; its exit code, or "hung" (then killed).
WAIT_CHILD = textwrap.dedent(r"""
    import os, time

    def wait_child(pid, limit=120):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.001)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"
""")

COMMON = WAIT_CHILD + textwrap.dedent(r"""
    import os, sys, threading, time, warnings
    import numpy as np
    import kelvarin as k
    warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads alive

    x = np.random.default_rng(3).standard_normal(20_000)
    pts = np.random.default_rng(4).standard_normal((12_000, 2)).tolist()
    ints = np.random.default_rng(5).integers(-10**6, 10**6, 60_000).tolist()

    def work():
        return (k.sigmoid(x), k.mse_loss(x, x[::-1].copy()), k.kmeans(pts, 3, 4, 0.0),
                k.parallel_sort(ints), k.dropout(x, 0.5, 7), k.Tensor(x.reshape(100, 200)).add(
                    k.Tensor(x.reshape(100, 200))).to_list())

    def same(a, b):
        (s1, m1, km1, ps1, d1, t1), (s2, m2, km2, ps2, d2, t2) = a, b
        return (np.array_equal(s1, s2) and abs(m1 - m2) <= 1e-12 * abs(m1) and km1[1] == km2[1]
                and ps1 == ps2 and np.array_equal(d1, d2) and t1 == t2)

    expected = work()                       # the pool, the sort threads and the generators exist
    parent_draw = np.array(k.Tensor.rand([64]).to_list())
""")

OS_FORK = COMMON + textwrap.dedent(r"""
    pid = os.fork()
    if pid == 0:
        ok = same(work(), expected)
        child_draw = np.array(k.Tensor.rand([64]).to_list())
        ok = ok and not np.array_equal(child_draw, parent_draw)
        grandchild = os.fork()              # and once more from the child
        if grandchild == 0:
            os._exit(0 if same(work(), expected) else 3)
        os._exit(0 if ok and wait_child(grandchild) == 0 else 4)
    print("child", wait_child(pid))
    print("parent", same(work(), expected))
""")

FORK_DURING_POOL_WORK = COMMON + textwrap.dedent(r"""
    stop = threading.Event()
    def busy():
        while not stop.is_set():
            k.sigmoid(x); k.Tensor.rand([20_000]); k.parallel_sort(ints)
    t = threading.Thread(target=busy)
    t.start()
    time.sleep(0.05)
    codes = []
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            os._exit(0 if same(work(), expected) else 3)
        codes.append(wait_child(pid))
    stop.set()
    t.join()
    print("child", *codes)
    print("parent", same(work(), expected))
""")

MULTIPROCESSING_FORK = COMMON + textwrap.dedent(r"""
    import multiprocessing as mp

    def task(i):
        draws = k.Tensor.rand([32]).to_list()
        return same(work(), expected), draws

    ctx = mp.get_context("fork")
    with ctx.Pool(3) as pool:
        results = pool.map_async(task, range(6)).get(timeout=120)
    draws = [tuple(d) for _, d in results]
    ok = all(r for r, _ in results) and len(set(draws)) == len(draws)
    print("child", 0 if ok else 1)
    print("parent", same(work(), expected))
""")


@pytest.mark.parametrize("script", [OS_FORK, FORK_DURING_POOL_WORK, MULTIPROCESSING_FORK],
                         ids=["os_fork_and_grandchild", "fork_during_pool_work", "multiprocessing_fork"])
@pytest.mark.parametrize("workers", [None, "1"])
def test_forked_children_keep_working(run_python_ok, script, workers):
    env = {"KELVARIN_NUM_THREADS": workers} if workers else None
    r = run_python_ok(script, env=env, timeout=600 if SANITIZED else 240)
    lines = dict(line.split(" ", 1) for line in r.stdout.strip().splitlines())
    assert set(lines["child"].split()) == {"0"}, r.stderr[-4000:]
    assert lines["parent"] == "True"


FORK_STRESS = WAIT_CHILD + textwrap.dedent(r"""
    import os, sys, threading, warnings
    import numpy as np
    import kelvarin as k
    warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads alive

    FORKS = int(os.environ["FORK_COUNT"])
    x = np.linspace(-1.0, 1.0, 20_000)
    expected = k.relu(x)

    def child():
        # Several workers must run in the child: the pieces report their threads.
        ok = all(np.array_equal(k.relu(x), expected) for _ in range(20))
        seen = set()
        for _ in range(50):
            k.relu(x)
            seen.update(os.listdir("/proc/self/task"))
        ok = ok and len(seen) >= int(os.environ["CHILD_THREADS"])
        sys.exit(0 if ok else 3)

    stop = threading.Event()
    def busy():
        p, g, v = x.copy(), x.copy(), np.zeros_like(x)
        while not stop.is_set():
            k.sgd_momentum_step(p, g, v, 1e-9, 0.9)     # pooled, allocates nothing
            k.relu(x)
            k.sigmoid(x)
    threads = [threading.Thread(target=busy) for _ in range(3)]
    for t in threads:
        t.start()
    failures = []
    for i in range(FORKS):
        pid = os.fork()
        if pid == 0:
            child()         # ends through sys.exit: the interpreter's normal exit
        code = wait_child(pid, limit=60)
        if code != 0:
            failures.append((i, code))
    stop.set()
    for t in threads:
        t.join()
    print("failures", failures)
""")

# The pool's workers are stopped for the fork and started afresh on both sides; a child
# that inherited a half-busy pool used to hang in its first pooled call or at exit.
@pytest.mark.parametrize("workers", [None, "3"])
def test_forks_while_the_pool_is_busy(run_python_ok, workers):
    threads = int(workers) if workers else len(os.sched_getaffinity(0))
    env = {"FORK_COUNT": "40" if SANITIZED else "300", "CHILD_THREADS": str(min(threads, 2))}
    if workers:
        env["KELVARIN_NUM_THREADS"] = workers
    r = run_python_ok(FORK_STRESS, env=env, timeout=1200)
    assert r.stdout.strip() == "failures []", r.stdout[-2000:]


FORK_AFTER_POOLED_CALL = WAIT_CHILD + textwrap.dedent(r"""
    import os, sys
    import numpy as np
    import kelvarin as k

    x = np.ones(20_000)
    codes = []
    for i in range(int(os.environ["FORK_COUNT"])):
        k.relu(x)
        pid = os.fork()
        if pid == 0:
            sys.exit(0)     # never calls the module: only the interpreter's normal exit
        codes.append(wait_child(pid, limit=30))
    print("failures", [c for c in codes if c != 0])
""")


# A child forked right after a pooled call, which ends without calling the module, used to
# hang at exit waiting for the parent's workers.
def test_children_forked_after_a_pooled_call_exit_normally(run_python_ok):
    r = run_python_ok(FORK_AFTER_POOLED_CALL, env={"FORK_COUNT": "30" if SANITIZED else "200"}, timeout=900)
    assert r.stdout.strip() == "failures []"


FORKS_DURING_THE_FIRST_POOLED_CALL = WAIT_CHILD + textwrap.dedent(r"""
    import os, sys, threading, time, warnings
    import numpy as np
    import kelvarin as k
    warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads alive

    PROCESSES, FORKS, THREADS = (int(os.environ[n]) for n in ("PROCESSES", "FORK_COUNT", "CHILD_THREADS"))
    x = np.linspace(-5.0, 5.0, 20_000)
    # Below the threshold nothing is pooled: the same bits, and the pool stays unstarted.
    sequential = np.concatenate([k.sigmoid(x[i:i + 5_000].copy()) for i in range(0, 20_000, 5_000)])

    def first_pooled_call():
        k.sigmoid(x)

    def pooled_call_on_own_workers():
        return np.array_equal(k.sigmoid(x), sequential) and len(os.listdir("/proc/self/task")) == THREADS

    # 3: the grandchild's call was wrong; 4: the child's; 5: the grandchild hung.
    def child():
        ok = pooled_call_on_own_workers()
        grandchild = os.fork()
        if grandchild == 0:
            os._exit(0 if pooled_call_on_own_workers() else 3)
        code = wait_child(grandchild, limit=30)
        os._exit(4 if not ok else 5 if code == "hung" else code)

    def forks_during_the_first_pooled_call():
        t = threading.Thread(target=first_pooled_call)
        t.start()
        pids = []
        for _ in range(FORKS):
            pid = os.fork()
            if pid == 0:
                child()
            pids.append(pid)
        t.join()
        return [wait_child(pid, limit=60) for pid in pids]

    codes = []
    results = os.path.join(os.environ["RESULTS_DIR"], "codes")
    for _ in range(PROCESSES):
        # A process whose pool has made no call yet, as in a fresh interpreter; in a group of
        # its own, so that nothing it leaves behind outlives it.
        pid = os.fork()
        if pid == 0:
            os.setpgid(0, 0)
            codes = forks_during_the_first_pooled_call()
            with open(results, "w") as f:
                f.write(repr(codes))
            os._exit(0)
        code = wait_child(pid, limit=300)
        try:
            os.killpg(pid, 9)
        except ProcessLookupError:
            pass
        if code == 0:
            with open(results) as f:
                codes += eval(f.read())
        else:
            codes += [f"scenario {code}"] * FORKS
    print("children", len(codes))
    print("failures", sorted(set(c for c in codes if c != 0), key=str))
""")


# The first pooled call of a process made the pool and started its workers while other
# threads could fork: a child then hung on the copied guard or start lock, or ran on one
# thread believing its workers started. Each child and grandchild must run its own workers.
@pytest.mark.parametrize("workers", [None, "3"])
def test_forks_during_the_first_pooled_call(run_python_ok, tmp_path, workers):
    threads = int(workers) if workers else len(os.sched_getaffinity(0))
    env = {"PROCESSES": "25" if SANITIZED else "50", "FORK_COUNT": "4" if SANITIZED else "20",
           "CHILD_THREADS": str(threads), "RESULTS_DIR": str(tmp_path)}
    if workers:
        env["KELVARIN_NUM_THREADS"] = workers
    r = run_python_ok(FORKS_DURING_THE_FIRST_POOLED_CALL, env=env, timeout=1800)
    lines = dict(line.split(" ", 1) for line in r.stdout.strip().splitlines())
    assert lines["failures"] == "[]", r.stdout[-2000:] + r.stderr[-2000:]
    assert int(lines["children"]) == int(env["PROCESSES"]) * int(env["FORK_COUNT"])


# Forks from inside the pool's windows, held open by the native driver's test hook (the
# module has none), and two forks at once from two native threads; every child and
# grandchild must run pooled work on workers of its own within its time limit; and forks
# while another thread writes fault reports, or is blocked writing one to a full pipe, where
# every child must report one of its own.
# Regression (a fork that waited for its own call): a signal handler that forks, taken on the
# thread inside a fresh process's first pooled call at delays spread over that call (one
# delay per process); the parent and the child, which makes a pooled call, must both finish.
# Scenarios that fork once per fresh process, quickly, and need many delays.
COUNTS = {"from_a_handler_in_the_first_call": ("100", "400")}


@pytest.mark.parametrize("scenario", ["making_the_pool", "starting_workers", "entering_a_closed_gate",
                                      "two_at_once", "during_fault_reports", "behind_a_blocked_report",
                                      "from_a_handler_in_the_first_call"])
def test_forks_inside_the_pool_windows(scenario):
    exe = native_driver("work_pool_driver")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELVARIN_")}
    env["KELVARIN_NUM_THREADS"] = "4"
    count = COUNTS.get(scenario, ("10", "40"))[0 if SANITIZED else 1]
    r = subprocess.run([str(exe), "forks", scenario, count], capture_output=True, text=True, env=env, timeout=900)
    assert r.stdout.strip() == f"forks {count} hung 0 failed 0", r.stdout + r.stderr[-3000:]


# Standard error is a pipe drained by a thread of the same process (as in-process capture of
# C-level output works), and another thread's fault report is blocked writing to it while
# the pipe is full. A fork used to wait for that report, whose end waited on the drain, which
# waited on the interpreter lock that the forking thread held.
FORKS_BEHIND_A_BLOCKED_REPORT = WAIT_CHILD + textwrap.dedent(r"""
    import os, sys, tempfile, threading, time, warnings
    import kelvarin as k
    warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads alive

    read_end, write_end = os.pipe()
    os.dup2(write_end, 2)
    os.close(write_end)

    def drain():
        while os.read(read_end, 512):
            time.sleep(0.05)

    def faulting():
        while True:
            try:
                k.kmeans([[1.0, 2.0], [3.0]], 1, 5, 0.0)      # each call faults and reports
            except BaseException:
                pass

    threading.Thread(target=drain, daemon=True).start()
    threading.Thread(target=faulting, daemon=True).start()
    time.sleep(0.5)
    codes = []
    for _ in range(20):
        pid = os.fork()
        if pid == 0:
            # The child's own report still gets written, to a file of its own.
            with tempfile.TemporaryFile() as f:
                os.dup2(f.fileno(), 2)
                try:
                    k.kmeans([[1.0, 2.0], [3.0]], 1, 5, 0.0)
                except BaseException:
                    pass
                f.seek(0)
                os._exit(0 if b"panicked at" in f.read() else 1)
        codes.append(wait_child(pid, limit=30))
    print("codes", codes, flush=True)
""")


def test_forks_behind_a_fault_report_blocked_on_stderr(run_python_ok):
    r = run_python_ok(FORKS_BEHIND_A_BLOCKED_REPORT, timeout=300)
    assert r.stdout.strip() == "codes " + str([0] * 20), r.stdout[-2000:]


# Holds a fork copies from threads that do not come along: daemon threads loop calls that
# hold arrays with the lock released (clip_grad_norm on 2M elements, a step on 20,000), so at
# nearly every fork one of them is inside such a call. No thread of the child would ever let
# those holds go; the child must write every array anyway, and its writes must take effect.
HOLDS_OF_OTHER_THREADS = WAIT_CHILD + textwrap.dedent(r"""
    import os, sys, threading, time, warnings
    import numpy as np
    import kelvarin as k
    warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads alive

    g = np.ones(2_000_000)
    p, g2, v = np.zeros(20_000), np.ones(20_000), np.zeros(20_000)

    def loop(call):
        def run():
            while True:
                call()
        threading.Thread(target=run, daemon=True).start()

    loop(lambda: k.clip_grad_norm(g, 1.0))
    loop(lambda: k.sgd_momentum_step(p, g2, v, 0.1, 0.9))
    time.sleep(0.2)

    def writes():
        try:
            k.clip_grad_norm(g, 0.5)
            p0, v0 = p.copy(), v.copy()
            k.sgd_momentum_step(p, g2, v, 0.1, 0.9)
            stepped = np.array_equal(v, 0.9 * v0 + g2) and np.array_equal(p, p0 - v * 0.1)
            return abs(np.linalg.norm(g) - 0.5) < 1e-9 and stepped
        except BaseException as e:
            print(type(e).__name__, e, file=sys.stderr)
            return False

    def task(i):
        return writes()

    if FORKER == "os_fork":
        codes = []
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                os._exit(0 if writes() else 1)
            codes.append(wait_child(pid))
    else:
        import multiprocessing as mp
        codes = []
        for _ in range(4):
            with mp.get_context("fork").Pool(3) as pool:
                codes += [0 if ok else 1 for ok in pool.map_async(task, range(6)).get(timeout=120)]
    print("children", len(codes), "failed", len(codes) - codes.count(0))
""")


@pytest.mark.parametrize("forker, children", [("os_fork", 20), ("multiprocessing_pool", 24)])
def test_children_write_what_other_threads_held_at_the_fork(run_python_ok, forker, children):
    r = run_python_ok(f"FORKER = {forker!r}\n" + HOLDS_OF_OTHER_THREADS, timeout=600 if SANITIZED else 240)
    assert r.stdout.split() == ["children", str(children), "failed", "0"], r.stderr[-4000:]


# A fork taken inside a call of the forking thread, straight from Python code the call runs
# or from a signal handler that runs there: that call goes on in the child, so its holds stay
# until it ends there, while a daemon thread's hold on another array is gone at once.
FORK_INSIDE_A_CALL = WAIT_CHILD + textwrap.dedent(r"""
    import os, signal, sys, threading, time, warnings
    import numpy as np
    import kelvarin as k
    warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads alive

    p, g, v = np.zeros(1000), np.ones(1000), np.zeros(1000)
    other = np.ones(2_000_000)
    threading.Thread(target=lambda: [k.clip_grad_norm(other, 1.0) for _ in iter(int, 1)], daemon=True).start()
    time.sleep(0.1)

    def refused(call):
        try:
            call()
            return False
        except BaseException as e:
            return "AlreadyBorrowed" in str(e)

    forked = []
    def fork():
        pid = os.fork()
        forked.append(pid)
        if pid == 0:
            # Still inside the step, which holds p, g and v.
            inside = [refused(lambda: k.clip_grad_norm(p, 1.0)), not refused(lambda: k.clip_grad_norm(other, 1.0))]
            print("inside", *inside, file=sys.stderr)
            forked.append(all(inside))

    class Rate:
        def __float__(self):
            if HOW == "directly":
                fork()
            else:
                signal.signal(signal.SIGALRM, lambda *_: fork())
                signal.setitimer(signal.ITIMER_REAL, 0.01)
                while not forked:
                    pass
            return 0.1

    k.sgd_momentum_step(p, g, v, Rate(), 0.9)
    if forked[0] == 0:
        stepped = p[0] == -0.1
        os._exit(0 if forked[1] and stepped and not refused(lambda: k.clip_grad_norm(p, 1.0)) else 1)
    print("child", wait_child(forked[0]), "parent", p[0])
""")


@pytest.mark.parametrize("how", ["directly", "from_a_signal_handler"])
def test_a_fork_inside_a_call_keeps_that_calls_holds_until_it_ends(run_python_ok, how):
    r = run_python_ok(f"HOW = {how!r}\n" + FORK_INSIDE_A_CALL, timeout=600 if SANITIZED else 120)
    assert r.stdout.split() == ["child", "0", "parent", "-0.1"], r.stderr[-4000:]
