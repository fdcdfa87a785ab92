"""The work pool: per-call cost and throughput of pooled routines with all workers against
one worker, relu against the machine's all-core copy, the cost of a fork taken while the
pool is busy against one taken while it is idle, a 20,000-element pooled call and a fork at
2,048 workers against the default worker count (each setting in fresh processes; the call's
goal: within 2x), and Tensor.matmul against NumPy's `a @ b` limited to one BLAS thread.

With --against DIR (a folder holding another build of the module), every pooled case runs in
both builds, alternately in fresh processes, and is reported against the other build; the
median of --rounds rounds. Each comparison goes through bench/timing.py.

Run: PYTHONPATH=<build dir> python bench/bench_pool.py [--against DIR] [--rounds N] [--quick]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

from timing import cpu_count, report

BENCH = os.path.dirname(os.path.abspath(__file__))

CASES = textwrap.dedent(r"""
    import json, sys, threading
    import numpy as np
    import kelvarin as k
    from timing import best_of, cpu_count

    rng = np.random.default_rng(0)
    x7 = rng.standard_normal(10**7); x6 = x7[:10**6].copy()
    x20k = x7[:20_000].copy(); x10k = x7[:10_000].copy()
    p6, v6, g6 = x6.copy(), np.zeros(10**6), x6[::-1].copy()
    p7, v7, g7 = x7.copy(), np.zeros(10**7), x7[::-1].copy()
    m6 = np.zeros(10**6)
    logits = rng.standard_normal((20_000, 10))
    out7 = np.empty_like(x7)
    parts = cpu_count()
    bounds = np.linspace(0, 10**7, parts + 1).astype(int)

    def copy_on_all_cores():
        # NumPy releases the interpreter lock while it copies: the machine's copy bandwidth.
        threads = [threading.Thread(target=np.copyto, args=(out7[b:e], x7[b:e]))
                   for b, e in zip(bounds[:-1], bounds[1:])]
        for t in threads: t.start()
        for t in threads: t.join()

    cases = {
        "all-core copy 10^7": copy_on_all_cores,
        "relu 10^4": lambda: k.relu(x10k),
        "relu 2*10^4": lambda: k.relu(x20k),
        "relu 10^7": lambda: k.relu(x7),
        "sigmoid 10^6": lambda: k.sigmoid(x6),
        "sigmoid 10^7": lambda: k.sigmoid(x7),
        "mse_loss 10^6": lambda: k.mse_loss(x6, g6),
        "sgd_momentum_step 10^6": lambda: k.sgd_momentum_step(p6, g6, v6, 0.01, 0.9),
        "sgd_momentum_step 10^7": lambda: k.sgd_momentum_step(p7, g7, v7, 0.01, 0.9),
        "adam_step 10^6": lambda: k.adam_step(p6, g6, m6, v6, t=1),
        "softmax 2*10^4 rows": lambda: k.softmax(logits),
        "dropout unseeded 10^6": lambda: k.dropout(x6, 0.5),
    }
    wanted = json.loads(sys.argv[1])
    print(json.dumps({name: best_of(cases[name], repeat=7) for name in wanted}))
""")

FORK_COST = textwrap.dedent(r"""
    import json, os, threading, time, warnings
    import numpy as np
    import kelvarin as k
    from timing import timings
    warnings.simplefilter("ignore", DeprecationWarning)
    x = np.ones(20_000)

    def fork():
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)

    k.relu(x)
    idle = timings(fork, repeat=50, number=1)
    stop = threading.Event()
    def busy():
        while not stop.is_set():
            k.relu(x)
    threads = [threading.Thread(target=busy) for _ in range(3)]
    for t in threads: t.start()
    time.sleep(0.05)
    loaded = timings(fork, repeat=50, number=1)
    stop.set()
    for t in threads: t.join()
    print(json.dumps({"idle": idle, "busy": loaded}))
""")

# One pooled 20,000-element call of each kind (a map and a sum) and a fork of the idle
# process, under the worker-count setting of the environment.
AT_WORKER_SETTING = textwrap.dedent(r"""
    import json, os, statistics, warnings
    import numpy as np
    import kelvarin as k
    from timing import best_of, timings
    warnings.simplefilter("ignore", DeprecationWarning)
    x = np.random.default_rng(0).standard_normal(20_000); y = x[::-1].copy()

    def fork():
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)

    k.sigmoid(x)                                # the workers start
    print(json.dumps({"sigmoid 2*10^4": best_of(lambda: k.sigmoid(x), repeat=7),
                      "mse_loss 2*10^4": best_of(lambda: k.mse_loss(x, y), repeat=7),
                      "fork": statistics.median(timings(fork, repeat=30, number=1))}))
""")
MANY_WORKERS = "2048"

MATMUL = textwrap.dedent(r"""
    import json
    import numpy as np
    import kelvarin as k
    from timing import best_of
    n = 1024
    a = np.random.default_rng(1).standard_normal((n, n)); b = np.random.default_rng(2).standard_normal((n, n))
    ta, tb = k.Tensor(a), k.Tensor(b)
    print(json.dumps([best_of(lambda: ta.matmul(tb)), best_of(lambda: a @ b)]))
""")


def run(code, path, *args, env=None):
    """The JSON that code prints, run on the module in `path` (the bench folder beside it)."""
    full = {k: v for k, v in os.environ.items() if k != "KELVARIN_NUM_THREADS"}  # all workers unless env says
    full.update(PYTHONPATH=os.pathsep.join(p for p in (path, BENCH) if p), **(env or {}))
    r = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=full)
    if r.returncode != 0:
        sys.exit(r.stderr)
    return json.loads(r.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", help="folder of another build to compare with")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    opts = parser.parse_args()
    here = os.environ.get("PYTHONPATH", "")
    names = ["all-core copy 10^7", "relu 10^4", "relu 2*10^4", "relu 10^7", "sigmoid 10^6", "sigmoid 10^7", "mse_loss 10^6",
             "sgd_momentum_step 10^6", "sgd_momentum_step 10^7", "adam_step 10^6", "softmax 2*10^4 rows",
             "dropout unseeded 10^6"]
    rounds = 1 if opts.quick else opts.rounds
    print(f"logical processors: {cpu_count()}")
    # This build with all workers, and the peer: the other build, or this one on one worker.
    if opts.against:
        peer_name, peer_path, peer_env = "the other build", opts.against, {}
    else:
        peer_name, peer_path, peer_env = "1 worker", here, {"KELVARIN_NUM_THREADS": "1"}
    mine, theirs = {n: [] for n in names}, {n: [] for n in names}
    for _ in range(rounds):
        for store, path, env in ((mine, here, {}), (theirs, peer_path, peer_env)):
            for name, t in run(CASES, path, json.dumps(names), env=env).items():
                store[name].append(t)
    for name in names[1:]:
        report(f"{name} [all workers]", statistics.median(mine[name]), peer_name, statistics.median(theirs[name]))
    report("relu 10^7 [all workers]", statistics.median(mine["relu 10^7"]), "all-core copy 10^7",
           statistics.median(mine["all-core copy 10^7"]))
    forks = run(FORK_COST, here)
    report("fork while 3 threads keep the pool busy (best)", min(forks["busy"]), "fork while idle (best)",
           min(forks["idle"]))
    report("fork while 3 threads keep the pool busy (median)", statistics.median(forks["busy"]),
           "fork while idle (median)", statistics.median(forks["idle"]))
    many, default = {}, {}
    for _ in range(rounds):
        for store, env in ((many, {"KELVARIN_NUM_THREADS": MANY_WORKERS}), (default, {})):
            for name, t in run(AT_WORKER_SETTING, here, env=env).items():
                store.setdefault(name, []).append(t)
    for name in many:
        goal = None if name == "fork" else 0.5
        report(f"{name} [{MANY_WORKERS} workers]", statistics.median(many[name]), "default workers",
               statistics.median(default[name]), goal=goal)
    ours, peer = run(MATMUL, here, env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
    report("Tensor.matmul 1024x1024", ours, "a @ b (one BLAS thread)", peer)


if __name__ == "__main__":
    main()
