"""The thirteen activations against the NumPy expressions a user would write (and
scipy.special.expit for the sigmoid, where installed), at 10^4, 10^6 and 10^7 elements,
with a single pool worker and with all of them, and whether several Python threads
overlap (the interpreter lock is released during the work).

Reports "<function> n=<n> [<workers>] vs <peer>" through bench/timing.py. Each worker
count runs in its own process, since the pool reads its setting once.
Run: PYTHONPATH=<build dir> python bench/bench_activations.py [--quick]
"""

import argparse
import os
import subprocess
import sys
import threading

import numpy as np

from timing import best_of, compare, cpu_count, report

try:
    from scipy.special import expit
except ImportError:  # scipy is optional
    expit = None


def np_gelu(x):
    return 0.5 * x * (1.0 + np.tanh(0.7978845608028654 * (x + 0.044715 * x ** 3)))


def np_sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def np_silu_derivative(x):
    s = 1.0 / (1.0 + np.exp(-x))
    return s + x * s * (1.0 - s)


PEERS = {
    "relu": lambda x: np.maximum(x, 0),
    "relu_derivative": lambda x: (x > 0).astype(np.float64),
    "leaky_relu": lambda x: np.where(x > 0, x, 0.01 * x),
    "leaky_relu_derivative": lambda x: np.where(x > 0, 1.0, 0.01),
    "elu": lambda x: np.where(x > 0, x, np.exp(x) - 1.0),
    "elu_derivative": lambda x: np.where(x > 0, 1.0, np.exp(x)),
    "gelu": np_gelu,
    "silu": lambda x: x / (1.0 + np.exp(-x)),
    "silu_derivative": np_silu_derivative,
    "sigmoid": np_sigmoid,
    "sigmoid_derivative": lambda x: np_sigmoid(x) * (1.0 - np_sigmoid(x)),
    "tanh": np.tanh,
    "tanh_derivative": lambda x: 1.0 - np.tanh(x) ** 2,
}


def run_sizes(sizes, label):
    import kelvarin

    rng = np.random.default_rng(0)
    for n in sizes:
        x = rng.normal(scale=3.0, size=n)
        for name, peer in PEERS.items():
            f = getattr(kelvarin, name)
            compare(f"{name} n={n:.0e} [{label}]", lambda: f(x), "NumPy", lambda: peer(x))
        if expit is not None:
            compare(f"sigmoid n={n:.0e} [{label}]", lambda: kelvarin.sigmoid(x), "scipy.special.expit",
                    lambda: expit(x))


def run_threads():
    # Four threads each on its own 10^6 strided array (the sequential path, so only the
    # released lock lets them overlap): wall time against one thread doing all four.
    import kelvarin

    arrays = [np.random.default_rng(s).normal(size=2_000_000)[::2] for s in range(4)]

    def serial():
        for a in arrays:
            kelvarin.gelu(a)

    def parallel():
        threads = [threading.Thread(target=kelvarin.gelu, args=(a,)) for a in arrays]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    report("gelu 4 threads x 1e+06 strided", best_of(parallel), "one thread in turn", best_of(serial))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10^4 and 10^6 only")
    parser.add_argument("--child", choices=["one", "all"])
    args = parser.parse_args()
    sizes = [10_000, 1_000_000] if args.quick else [10_000, 1_000_000, 10_000_000]
    if args.child:
        run_sizes(sizes, "1 worker" if args.child == "one" else f"{cpu_count()} workers")
        if args.child == "all":
            run_threads()
        return
    for child, workers in (("one", "1"), ("all", None)):
        env = dict(os.environ)
        env.pop("KELVARIN_NUM_THREADS", None)
        if workers:
            env["KELVARIN_NUM_THREADS"] = workers
        cmd = [sys.executable, __file__, "--child", child] + (["--quick"] if args.quick else [])
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
