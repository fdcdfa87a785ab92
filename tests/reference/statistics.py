"""Pure-Python oracles for the list statistics and products, in the module's exact order
of operations: every sum left to right from -0.0; the four statistics of an empty list
are +0.0 without summing."""

import math


def mean(values):
    n = len(values)
    if n == 0:
        return 0.0
    s = -0.0
    for x in values:
        s = s + x
    return s / float(n)


def population_variance(values):
    n = len(values)
    if n == 0:
        return 0.0
    m = mean(values)
    acc = -0.0
    for x in values:
        d = x - m
        acc = acc + d * d
    return acc / float(n)


def std_dev(values):
    return math.sqrt(population_variance(values))


def median(values):
    """For NaN-free input: the sorted order is unique up to signed zeros' placement."""
    n = len(values)
    if n == 0:
        return 0.0
    if n == 1:
        return values[0]
    v = sorted(values)
    if n % 2 == 1:
        return v[n // 2]
    return (v[n // 2 - 1] + v[n // 2]) * 0.5


def dot_product(a, b):
    s = -0.0
    for x, y in zip(a, b):
        s = s + x * y
    return s


def matmul(a, b):
    """i-p-j order skipping zeros of a; only for well-formed rows."""
    k = len(b)
    n = len(b[0])
    c = [[0.0] * n for _ in a]
    for i, row in enumerate(a):
        for p in range(k):
            v = row[p]
            if v == 0.0:
                continue
            for j in range(n):
                c[i][j] = c[i][j] + b[p][j] * v
    return c
