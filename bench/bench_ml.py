"""Timings of kmeans, the pairwise matrices, determinant and matrix_inverse against their
NumPy/SciPy peers (scikit-learn's KMeans where it is installed), measured in one run.

Every kelvarin time includes converting the Python lists in and the result lists out, since
that is how the functions are called; the peers are timed on ready NumPy arrays, and a second
ratio adds the peer's own list conversion (np.array(...) in, .tolist() out) for a like-for-like
view. Each comparison goes through bench/timing.py (ratio peer time / kelvarin time).

    PYTHONPATH=<build dir> python bench/bench_ml.py [--quick]
"""

import argparse
import os
import sys

# kelvarin's elimination is sequential, so NumPy's BLAS gets one thread too unless the caller
# says otherwise (on a busy machine a threaded BLAS can also be far slower).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.spatial.distance import cdist  # noqa: E402

import kelvarin  # noqa: E402
from timing import best_of, report  # noqa: E402

try:
    from sklearn.cluster import KMeans
except ImportError:  # optional peer
    KMeans = None


def report_pair(label, ours, peer_name, peer, peer_with_lists):
    report(label, ours, peer_name, peer)
    report(label, ours, f"{peer_name} with its list conversion", peer_with_lists)


def numpy_lloyd(x, seeds, iters):
    """Lloyd's iteration in NumPy with the same seeds and no early stop (a peer, not an oracle)."""
    c = x[seeds].copy()
    for _ in range(iters):
        d = ((x[:, None, :] - c[None, :, :]) ** 2).sum(axis=2)
        labels = d.argmin(axis=1)
        for j in range(len(c)):
            members = x[labels == j]
            c[j] = members.mean(axis=0) if len(members) else x[seeds[j]]
    return c, labels


def bench_kmeans(quick):
    rng = np.random.default_rng(0)
    cases = [(2_000, 8, 4), (50_000, 8, 8)] if not quick else [(2_000, 8, 4)]
    iters = 10
    for n, dim, k in cases:
        x = rng.normal(size=(n, dim))
        data = x.tolist()
        seeds = [c * (n // k) for c in range(k)]
        repeat = 3
        ours = best_of(lambda: kelvarin.kmeans(data, k, iters, -1.0), repeat=repeat)
        label = f"kmeans n={n} dim={dim} k={k} iters={iters}"
        if KMeans is not None:
            def fit(points):
                return KMeans(n_clusters=k, init=points[seeds], n_init=1, max_iter=iters, tol=0.0,
                              algorithm="lloyd").fit(points)

            def fit_lists():
                model = fit(np.array(data))
                return model.cluster_centers_.tolist(), model.labels_.tolist()

            report_pair(label, ours, "sklearn KMeans", best_of(lambda: fit(x), repeat=repeat),
                        best_of(fit_lists, repeat=repeat))
        peer = best_of(lambda: numpy_lloyd(x, seeds, iters), repeat=repeat)
        lists = best_of(lambda: [a.tolist() for a in numpy_lloyd(np.array(data), seeds, iters)], repeat=repeat)
        report_pair(label, ours, "NumPy Lloyd loop", peer, lists)
    if KMeans is None:
        print("  (scikit-learn not installed: KMeans peer skipped)")


def bench_pairwise(quick):
    rng = np.random.default_rng(1)
    cases = [(1_000, 200, 16), (20_000, 50, 8)] if not quick else [(1_000, 200, 16)]
    for n_a, n_b, dim in cases:
        a = rng.normal(size=(n_a, dim))
        b = rng.normal(size=(n_b, dim))
        la, lb = a.tolist(), b.tolist()
        for name, fn, metric, post in (
            ("pairwise_cosine", kelvarin.pairwise_cosine, "cosine", lambda d: 1.0 - d),
            ("pairwise_manhattan", kelvarin.pairwise_manhattan, "cityblock", lambda d: d),
        ):
            ours = best_of(lambda: fn(la, lb), repeat=3)
            peer = best_of(lambda: post(cdist(a, b, metric)), repeat=3)
            lists = best_of(lambda: post(cdist(np.array(la), np.array(lb), metric)).tolist(), repeat=3)
            report_pair(f"{name} {n_a}x{n_b} dim={dim}", ours, "cdist", peer, lists)


def bench_linalg(quick):
    rng = np.random.default_rng(2)
    for n in (3, 50) if quick else (3, 50, 300):
        m = rng.normal(size=(n, n)) / np.sqrt(n) + np.eye(n)  # well conditioned, no overflow
        rows = m.tolist()
        repeat = 200 if n <= 50 else 3
        ours = best_of(lambda: kelvarin.determinant(rows), repeat=repeat)
        peer = best_of(lambda: np.linalg.det(m), repeat=repeat)
        lists = best_of(lambda: float(np.linalg.det(np.array(rows))), repeat=repeat)
        report_pair(f"determinant n={n}", ours, "numpy.linalg.det", peer, lists)
        ours = best_of(lambda: kelvarin.matrix_inverse(rows), repeat=repeat)
        peer = best_of(lambda: np.linalg.inv(m), repeat=repeat)
        lists = best_of(lambda: np.linalg.inv(np.array(rows)).tolist(), repeat=repeat)
        report_pair(f"matrix_inverse n={n}", ours, "numpy.linalg.inv", peer, lists)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    quick = parser.parse_args(argv).quick
    print("kelvarin times include list conversion in and out; peers run on ready arrays.")
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    bench_kmeans(quick)
    bench_pairwise(quick)
    bench_linalg(quick)


if __name__ == "__main__":
    main(sys.argv[1:])
