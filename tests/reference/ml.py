"""Pure-Python oracles for k-means, the pairwise matrices, the determinant and the inverse.

Each follows the routine's operation order step by step, so on every input (ragged rows,
NaN, infinities, signed zeros) it gives the very bits the native code must give. Python
floats are IEEE doubles and every operation here rounds once, as the native code does.
"""

import math

LARGEST_FINITE = 1.7976931348623157e308
PIVOT_EPSILON = 1e-12


# ---- k-means -------------------------------------------------------------------------


class ShortPoint(Exception):
    """A point shorter than the first one met the accumulation (the native fault)."""

    def __init__(self, length):
        super().__init__(length)
        self.length = length


def nearest_centroid(point, centroids):
    best = LARGEST_FINITE
    best_index = 0
    for c, centroid in enumerate(centroids):
        m = min(len(point), len(centroid))
        distance = -0.0
        for j in range(m):
            diff = point[j] - centroid[j]
            distance = distance + diff * diff
        if distance < best:
            best = distance
            best_index = c
    return best_index


def kmeans(data, k, max_iters, tolerance):
    """(centroids, labels); raises ValueError for a bad k and ShortPoint for a short point."""
    n = len(data)
    if k < 1 or k > n:
        raise ValueError("Invalid input data size or cluster count 'k'.")
    dim = len(data[0])
    step = n // k
    centroids = [list(data[c * step]) for c in range(k)]
    labels = [0] * n
    for _ in range(max_iters):
        new_labels = [nearest_centroid(p, centroids) for p in data]
        sums = [[0.0] * dim for _ in range(k)]
        counts = [0] * k
        for p, c in zip(data, new_labels):
            counts[c] += 1
            if len(p) < dim:
                raise ShortPoint(len(p))
            row = sums[c]
            for j in range(dim):
                row[j] = p[j] + row[j]
        for c in range(k):
            if counts[c] >= 1:
                sums[c] = [v / float(counts[c]) for v in sums[c]]
            else:
                sums[c] = list(data[c * step])
        shift = 0.0
        for c in range(k):
            m = min(len(centroids[c]), len(sums[c]))
            s = -0.0
            for j in range(m):
                d = centroids[c][j] - sums[c][j]
                s = s + d * d
            shift = shift + math.sqrt(s)
        centroids = sums
        labels = new_labels
        if shift < tolerance:
            break
    return centroids, labels


# ---- pairwise matrices -----------------------------------------------------------------


def cosine_similarity(x, y):
    m = min(len(x), len(y))
    dot = sx = sy = 0.0
    for k in range(m):
        dot = x[k] * y[k] + dot
        sy = y[k] * y[k] + sy
        sx = x[k] * x[k] + sx
    if sx == 0.0 or sy == 0.0:
        return 0.0
    return dot / (math.sqrt(sx) * math.sqrt(sy))


def manhattan_distance(x, y):
    d = -0.0
    for k in range(min(len(x), len(y))):
        d = abs(x[k] - y[k]) + d
    return d


def pairwise_cosine(a, b):
    if not a or not b:
        return []
    return [[cosine_similarity(x, y) for y in b] for x in a]


def pairwise_manhattan(a, b):
    if not a or not b:
        return []
    return [[manhattan_distance(x, y) for y in b] for x in a]


# ---- determinant and inverse -------------------------------------------------------------


def _square_copy(matrix):
    n = len(matrix)
    if n == 0 or any(len(row) != n for row in matrix):
        raise ValueError("Matrix must be square.")
    return [list(row) for row in matrix]


def _pivot_row(a, col, start):
    p = start
    for r in range(start + 1, len(a)):
        if abs(a[r][col]) > abs(a[p][col]):
            p = r
    return p


def determinant(matrix):
    a = _square_copy(matrix)
    n = len(a)
    if n == 1:
        return a[0][0]
    det = 1.0
    for i in range(n):
        p = _pivot_row(a, i, i)
        if p != i:
            a[i], a[p] = a[p], a[i]
            det = -det
        pivot = a[i][i]
        if abs(pivot) < PIVOT_EPSILON:
            return 0.0
        for j in range(i + 1, n):
            f = a[j][i] / pivot
            for k in range(i, n):
                a[j][k] = a[j][k] - a[i][k] * f
        det = det * pivot
    return det


def matrix_inverse(matrix):
    a = _square_copy(matrix)
    n = len(a)
    inv = [[1.0 if r == c else 0.0 for c in range(n)] for r in range(n)]
    for j in range(n):
        p = _pivot_row(a, j, j)
        if abs(a[p][j]) < PIVOT_EPSILON:
            raise ValueError("Matrix is singular and cannot be inverted.")
        if p != j:
            a[j], a[p] = a[p], a[j]
            inv[j], inv[p] = inv[p], inv[j]
        h = a[j][j]
        for k in range(n):
            a[j][k] = a[j][k] / h
            inv[j][k] = inv[j][k] / h
        for l in range(n):
            if l == j:
                continue
            b = a[l][j]
            for m in range(n):
                a[l][m] = a[l][m] - a[j][m] * b
                inv[l][m] = inv[l][m] - inv[j][m] * b
    return inv
