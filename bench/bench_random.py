"""Random draws against NumPy: Tensor.rand / Tensor.randn of 10^7 values, seeded (one
ChaCha12 stream on the calling thread) and unseeded (split over the pool, one generator
per thread), against np.random.default_rng(seed).random / .standard_normal; and dropout
against the NumPy mask expression x * (rng.random(n) < keep) / keep.

Reports "<what> [<workers>] vs <peer>" through bench/timing.py. Each worker count runs in its own process, since the pool reads its setting once.
Run: PYTHONPATH=<build dir> python bench/bench_random.py [--quick]
"""

import argparse
import os
import subprocess
import sys

import numpy as np

from timing import compare


def run_one(n, repeat):
    import kelvarin

    Tensor = kelvarin.Tensor
    workers = os.environ.get("KELVARIN_NUM_THREADS", "all")
    x = np.random.default_rng(0).standard_normal(n)
    p = 0.5
    keep = 1.0 - p

    def np_dropout():
        return x * (np.random.default_rng(1).random(n) < keep) / keep

    cases = [
        ("rand seeded", lambda: Tensor.rand([n], seed=1), "default_rng(1).random",
         lambda: np.random.default_rng(1).random(n)),
        ("rand unseeded", lambda: Tensor.rand([n]), "default_rng(1).random",
         lambda: np.random.default_rng(1).random(n)),
        ("randn seeded", lambda: Tensor.randn([n], seed=1), "default_rng(1).standard_normal",
         lambda: np.random.default_rng(1).standard_normal(n)),
        ("randn unseeded", lambda: Tensor.randn([n]), "default_rng(1).standard_normal",
         lambda: np.random.default_rng(1).standard_normal(n)),
        ("dropout seeded", lambda: kelvarin.dropout(x, p, 1), "numpy mask expression", np_dropout),
        ("dropout unseeded", lambda: kelvarin.dropout(x, p), "numpy mask expression", np_dropout),
    ]
    for name, ours, peer_name, peer in cases:
        compare(f"{name} n={n} [{workers} workers]", ours, peer_name, peer, repeat=repeat)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10^6 values, fewer repeats")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    n = 10**6 if args.quick else 10**7
    repeat = 3 if args.quick else 5
    if args.child:
        run_one(n, repeat)
        return
    for workers in ["1", None]:
        env = dict(os.environ)
        if workers is None:
            env.pop("KELVARIN_NUM_THREADS", None)
        else:
            env["KELVARIN_NUM_THREADS"] = workers
        cmd = [sys.executable, __file__, "--child"] + (["--quick"] if args.quick else [])
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
