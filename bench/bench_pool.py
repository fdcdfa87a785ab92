"""The work pool: per-call cost and throughput of pooled routines, the cost of a fork taken
while the pool is idle and while it is busy, and Tensor.matmul against NumPy's `a @ b`
limited to one BLAS thread.

With --against DIR (a folder holding another build of the module), every pooled case runs in
both builds, alternately in fresh processes, and prints the ratio (other time / this time;
above 1 means this build is faster); the median of --rounds rounds.

Run: PYTHONPATH=<build dir> python bench/bench_pool.py [--against DIR] [--rounds N] [--quick]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

CASES = textwrap.dedent(r"""
    import json, os, sys, threading, time
    import numpy as np
    import kelvarin as k

    def best(fn, repeat=7, budget=0.2):
        fn()
        number = 1
        while True:
            t0 = time.perf_counter(); [fn() for _ in range(number)]; t = time.perf_counter() - t0
            if t > 0.02 or number >= 100_000:
                break
            number *= 4
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter(); [fn() for _ in range(number)]; times.append((time.perf_counter() - t0) / number)
        return min(times)

    rng = np.random.default_rng(0)
    x7 = rng.standard_normal(10**7); x6 = x7[:10**6].copy()
    x20k = x7[:20_000].copy(); x10k = x7[:10_000].copy()
    p6, v6, g6 = x6.copy(), np.zeros(10**6), x6[::-1].copy()
    p7, v7, g7 = x7.copy(), np.zeros(10**7), x7[::-1].copy()
    m6 = np.zeros(10**6)
    logits = rng.standard_normal((20_000, 10))
    out7 = np.empty_like(x7)
    parts = len(os.sched_getaffinity(0))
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
    print(json.dumps({name: best(cases[name]) for name in wanted}))
""")

FORK_COST = textwrap.dedent(r"""
    import os, threading, time, warnings
    import numpy as np
    import kelvarin as k
    warnings.simplefilter("ignore", DeprecationWarning)
    x = np.ones(20_000)

    def fork_ms(count):
        times = []
        for _ in range(count):
            t0 = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            times.append((time.perf_counter() - t0) * 1e3)
        return min(times), statistics.median(times)

    import statistics
    k.relu(x)
    idle = fork_ms(50)
    stop = threading.Event()
    def busy():
        while not stop.is_set():
            k.relu(x)
    threads = [threading.Thread(target=busy) for _ in range(3)]
    for t in threads: t.start()
    time.sleep(0.05)
    loaded = fork_ms(50)
    stop.set()
    for t in threads: t.join()
    print(f"fork while the pool is idle: {idle[0]:.2f} ms best, {idle[1]:.2f} ms median")
    print(f"fork while 3 threads keep the pool busy: {loaded[0]:.2f} ms best, {loaded[1]:.2f} ms median")
""")

MATMUL = textwrap.dedent(r"""
    import time
    import numpy as np
    import kelvarin as k
    n = 1024
    a = np.random.default_rng(1).standard_normal((n, n)); b = np.random.default_rng(2).standard_normal((n, n))
    ta, tb = k.Tensor(a), k.Tensor(b)
    def best(fn, repeat=5):
        fn(); times = []
        for _ in range(repeat):
            t0 = time.perf_counter(); fn(); times.append(time.perf_counter() - t0)
        return min(times)
    ours, peer = best(lambda: ta.matmul(tb)), best(lambda: a @ b)
    print(f"Tensor.matmul {n}x{n} vs a @ b (one BLAS thread): {peer / ours:.2f}x")
""")


def run(code, path, *args, env=None):
    full = dict(os.environ, PYTHONPATH=path, **(env or {}))
    r = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=full)
    if r.returncode != 0:
        sys.exit(r.stderr)
    return r.stdout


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
    print(f"logical processors: {len(os.sched_getaffinity(0))}")
    if opts.against:
        mine, theirs = {n: [] for n in names}, {n: [] for n in names}
        for _ in range(rounds):
            for store, path in ((mine, here), (theirs, opts.against)):
                for name, t in json.loads(run(CASES, path, json.dumps(names))).items():
                    store[name].append(t)
        for name in names:
            ours, other = statistics.median(mine[name]), statistics.median(theirs[name])
            print(f"{name}: {ours * 1e6:.1f} us, against the other build {other / ours:.2f}x")
    else:
        mine = {name: [t] for name, t in json.loads(run(CASES, here, json.dumps(names))).items()}
        for name in names:
            print(f"{name}: {mine[name][0] * 1e6:.1f} us")
    copy, relu = statistics.median(mine["all-core copy 10^7"]), statistics.median(mine["relu 10^7"])
    print(f"relu 10^7 runs at {copy / relu:.2f} of the all-core copy bandwidth")
    print(run(FORK_COST, here), end="")
    print(run(MATMUL, here, env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}), end="")


if __name__ == "__main__":
    main()
