"""Pure-Python oracles for the Tensor class.

A tensor is modelled as (shape, flat values in row-major order). The rules are written
out element by element, so they can be compared bit for bit with the module.
"""

import math

U64 = 1 << 64


def element_count(shape):
    """Exact product; 0 as soon as a size is 0; None beyond 2^64 - 1."""
    if any(s == 0 for s in shape):
        return 0
    n = 1
    for s in shape:
        n *= s
    return n if n < U64 else None


def c_order_strides(shape):
    """Row-major strides, multiplied modulo 2^64."""
    strides = [0] * len(shape)
    if not shape:
        return strides
    strides[-1] = 1
    for i in range(len(shape) - 1, 0, -1):
        strides[i - 1] = (shape[i] * strides[i]) % U64
    return strides


def nested_list(shape, flat):
    """The leaves are the flat values in order; a size 0 is an empty list at its level."""
    it = iter(flat)

    def build(dims):
        if not dims:
            return next(it)
        return [build(dims[1:]) for _ in range(dims[0])]

    return build(list(shape))


def relu_clamp(flat):
    """An ordered comparison: NaN and -0.0 stay, -inf becomes +0.0."""
    return [0.0 if x < 0.0 else x for x in flat]


def relu_derivative(flat):
    return [1.0 if x > 0.0 else 0.0 for x in flat]


def add_bias(shape, flat, bias):
    """Element (i, j, rest...) becomes bias[j] + element, for rank 2 and above."""
    cols = shape[1]
    inner = 1
    for s in shape[2:]:
        inner *= s
    out = list(flat)
    for k in range(len(out)):
        j = (k // inner) % cols
        out[k] = bias[j] + out[k]
    return out


def matmul(a_rows, b_rows, transpose_a=False, transpose_b=False):
    """op(A) x op(B) on lists of rows, with math.fsum for a correctly rounded oracle."""
    a = [list(r) for r in zip(*a_rows)] if transpose_a else a_rows
    b = [list(r) for r in zip(*b_rows)] if transpose_b else b_rows
    n = len(b)
    q = len(b[0]) if b else 0
    return [[math.fsum(row[l] * b[l][j] for l in range(n)) for j in range(q)] for row in a]
