"""Softmax, cross-entropy, one-hot, losses, optimiser steps and clipping against NumPy
(and scipy.special.softmax where installed) at typical training sizes.

Reports one comparison per call through bench/timing.py.
Run: PYTHONPATH=<build dir> python bench/bench_formulas.py [--quick]
"""

import argparse

import numpy as np

import kelvarin
from timing import compare

try:
    from scipy.special import softmax as scipy_softmax
except ImportError:  # scipy is optional
    scipy_softmax = None


def np_softmax(x):
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def np_softmax_cross_entropy(logits, targets):
    p = np_softmax(logits)
    rows = np.arange(len(targets))
    loss = -np.log(np.maximum(p[rows, targets], 1e-15)).mean()
    p[rows, targets] -= 1.0
    return loss, p / len(targets)


def bench_rows(rng, batch, classes):
    x = rng.normal(size=(batch, classes))
    targets = rng.integers(0, classes, size=batch)
    shape = f"{batch}x{classes}"
    compare(f"softmax {shape}", lambda: kelvarin.softmax(x), "NumPy", lambda: np_softmax(x))
    if scipy_softmax is not None:
        compare(f"softmax {shape}", lambda: kelvarin.softmax(x), "scipy.special.softmax",
                lambda: scipy_softmax(x, axis=1))
    compare(f"softmax_cross_entropy {shape}", lambda: kelvarin.softmax_cross_entropy(x, targets), "NumPy",
            lambda: np_softmax_cross_entropy(x, targets))
    eye = np.eye(classes)
    compare(f"one_hot {batch} of {classes}", lambda: kelvarin.one_hot(targets, classes), "NumPy eye[indices]",
            lambda: eye[targets])


def bench_losses(rng, n):
    p = rng.uniform(0.01, 0.99, size=n)
    t = rng.uniform(size=n)
    peers = {
        "mse_loss": lambda: np.mean((p - t) ** 2),
        "mae_loss": lambda: np.mean(np.abs(p - t)),
        "bce_loss": lambda: -np.mean(t * np.log(np.clip(p, 1e-15, 1 - 1e-15))
                                     + (1 - t) * np.log(1 - np.clip(p, 1e-15, 1 - 1e-15))),
        "categorical_cross_entropy": lambda: -np.sum(t * np.log(np.clip(p, 1e-15, 1 - 1e-15))) / n,
    }
    for name, peer in peers.items():
        fn = getattr(kelvarin, name)
        compare(f"{name} n={n:,}", lambda: fn(p, t), "NumPy", peer)


def bench_optimisers(rng, n, repeat):
    params, grads = rng.normal(size=n), rng.normal(size=n)
    vel = np.zeros(n)
    m, v = np.zeros(n), np.zeros(n)
    lr, mom, b1, b2, eps = 0.01, 0.9, 0.9, 0.999, 1e-8

    def np_sgd():
        vel[:] = mom * vel + grads
        params[:] -= vel * lr

    def np_adam(t=3):
        m[:] = (1 - b1) * grads + m * b1
        v[:] = (1 - b2) * grads * grads + v * b2
        params[:] -= (m / (1 - b1**t)) * lr / (np.sqrt(v / (1 - b2**t)) + eps)

    compare(f"sgd_momentum_step n={n:,}", lambda: kelvarin.sgd_momentum_step(params, grads, vel, lr, mom),
            "NumPy", np_sgd, repeat=repeat)
    compare(f"adam_step n={n:,}", lambda: kelvarin.adam_step(params, grads, m, v, t=3), "NumPy", np_adam,
            repeat=repeat)

    g = rng.normal(size=n)

    def np_clip(max_norm=1e9):
        norm = np.sqrt(np.dot(g, g))
        if norm > max_norm:
            g[:] *= max_norm / norm
        return norm

    compare(f"clip_grad_norm n={n:,} (no scaling)", lambda: kelvarin.clip_grad_norm(g, 1e9), "NumPy", np_clip,
            repeat=repeat)
    compare(f"clip_grad_norm n={n:,} (scaling)", lambda: kelvarin.clip_grad_norm(g, 1.0), "NumPy",
            lambda: np_clip(1.0), repeat=repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="skip the 10^7-element optimiser sizes")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    bench_rows(rng, 256, 1000)
    bench_rows(rng, 20_000, 10)
    bench_losses(rng, 1_000_000)
    bench_optimisers(rng, 1_000_000, repeat=5)
    if not args.quick:
        bench_optimisers(rng, 10_000_000, repeat=3)


if __name__ == "__main__":
    main()
