"""Tensor methods against the NumPy a user would write, measured in the same run.

- construction Tensor(a) and the `data` read-back vs np.array(a, copy=True);
- add, sub, mul_elementwise, mul_scalar, relu_derivative vs the NumPy operators, and
  relu_inplace / add_bias_inplace vs np.maximum(x, 0, out=x) / x += bias;
- matmul at 64, 256 and 1,024 vs np.matmul, with the BLAS of both sides on one thread
  (the module's product always runs on the calling thread).

Reports "<operation> n=<n> vs <peer>" through bench/timing.py.
Run: PYTHONPATH=<build dir> python bench/bench_tensor.py [--quick]
"""

import argparse
import os

# Before NumPy loads its BLAS: one thread, to compare like with like.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

from kelvarin import Tensor  # noqa: E402
from timing import compare  # noqa: E402


def bench_elementwise(sizes, repeat):
    rng = np.random.default_rng(0)
    for n in sizes:
        number = max(1, 2_000_000 // max(n, 1))
        a, b = rng.standard_normal(n), rng.standard_normal(n)
        ta, tb = Tensor(a), Tensor(b)
        compare(f"Tensor(a) n={n}", lambda: Tensor(a), "np.array(copy=True)", lambda: np.array(a, copy=True),
                number=number, repeat=repeat)
        compare(f"data n={n}", lambda: ta.data, "np.array(copy=True)", lambda: np.array(a, copy=True),
                number=number, repeat=repeat)
        for name, ours, peer_name, peer in [
            ("add", lambda: ta.add(tb), "a + b", lambda: a + b),
            ("sub", lambda: ta.sub(tb), "a - b", lambda: a - b),
            ("mul_elementwise", lambda: ta.mul_elementwise(tb), "a * b", lambda: a * b),
            ("mul_scalar", lambda: ta.mul_scalar(1.5), "a * 1.5", lambda: a * 1.5),
            ("relu_derivative", lambda: ta.relu_derivative(), "(a > 0).astype(float)",
             lambda: (a > 0).astype(np.float64)),
            ("relu_inplace", lambda: ta.relu_inplace(), "np.maximum(a, 0, out=a)",
             lambda: np.maximum(a, 0, out=a)),
        ]:
            compare(f"{name} n={n}", ours, peer_name, peer, number=number, repeat=repeat)
        cols = 100
        x = rng.standard_normal((max(n // cols, 1), cols))
        bias = rng.standard_normal(cols)
        tx = Tensor(x)

        def np_bias():
            x.__iadd__(bias)

        compare(f"add_bias_inplace n={x.size}", lambda: tx.add_bias_inplace(bias), "x += bias", np_bias,
                number=number, repeat=repeat)


def bench_matmul(sizes, repeat):
    rng = np.random.default_rng(1)
    for n in sizes:
        a, b = rng.standard_normal((n, n)), rng.standard_normal((n, n))
        ta, tb = Tensor(a), Tensor(b)
        number = max(1, 50_000_000 // (n ** 3))
        for flags, at, bt in [({}, a, b), ({"transpose_b": True}, a, b.T)]:
            label = "matmul" + ("(transpose_b)" if flags else "")
            compare(f"{label} n={n}", lambda: ta.matmul(tb, **flags), "np.matmul", lambda: np.matmul(at, bt),
                    number=number, repeat=repeat)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeat = 3 if args.quick else 7
    bench_elementwise([1_000, 100_000] if args.quick else [1_000, 100_000, 1_000_000, 10_000_000], repeat)
    bench_matmul([64, 256] if args.quick else [64, 256, 1_024], repeat)


if __name__ == "__main__":
    main()
