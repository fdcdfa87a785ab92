"""Contiguous arrays whose data is not 8-byte aligned (made over a buffer at an odd
offset) are read, and written in place, exactly like an aligned copy."""
import numpy as np
import pytest

import kelvarin
from support import panic_message

GUARD = 0xA5
OFFSETS = (3, 1, 5, 7)  # a different odd offset per argument: their misalignments differ


class Placement:
    """Makes each argument array: an aligned copy, or a copy at an odd offset inside a
    buffer of its own, with guard bytes before and after it."""

    def __init__(self, unaligned):
        self.unaligned = unaligned
        self.buffers = []

    def __call__(self, values, dtype=np.float64):
        a = np.ascontiguousarray(values, dtype=dtype)
        if not self.unaligned:
            return a.copy()
        offset = OFFSETS[len(self.buffers) % len(OFFSETS)]
        buf = bytearray([GUARD]) * (offset + a.nbytes + 8)
        out = np.frombuffer(buf, dtype, count=a.size, offset=offset).reshape(a.shape)
        out[...] = a
        assert out.flags.c_contiguous and out.flags.writeable and not out.flags.aligned
        self.buffers.append((buf, offset, a.nbytes))
        return out

    def guards_intact(self):
        return all(set(buf[:off]) == {GUARD} and set(buf[off + size:]) == {GUARD}
                   for buf, off, size in self.buffers)


# Each case makes its arguments with `make`, calls the entry point once and returns what
# must match: the result and every array argument afterwards (the in-place state, and the
# inputs, which must be unchanged).
def sgd(make, n, rng):
    params, grads, velocity = (make(rng.normal(size=n)) for _ in range(3))
    return kelvarin.sgd_momentum_step(params, grads, velocity, 0.01, 0.9), params, grads, velocity


def adam(make, n, rng):
    params, grads, m = (make(rng.normal(size=n)) for _ in range(3))
    v = make(rng.uniform(0.0, 2.0, size=n))
    return kelvarin.adam_step(params, grads, m, v, lr=0.01, t=3), params, grads, m, v


def clip(make, n, rng):
    # Multiples of 1/8 below 1000: every partial sum of squares is exact, so the pooled sum
    # has the same bits whatever its grouping.
    grads = make(rng.integers(-8000, 8000, size=n) / 8.0)
    return kelvarin.clip_grad_norm(grads, 1.0), grads


def dropout_seeded(make, n, rng):
    x = make(rng.normal(size=n))
    return kelvarin.dropout(x, 0.3, seed=7), x


def dropout_unseeded_keep_all(make, n, rng):
    # p = 0 keeps every element times 1.0: the pooled unseeded path, bit for bit.
    x = make(rng.normal(size=n))
    return kelvarin.dropout(x, 0.0), x


def softmax(make, n, rng):
    x = make(rng.normal(scale=5.0, size=(n, 3)))
    return kelvarin.softmax(x), x


def cross_entropy(make, n, rng):
    logits = make(rng.normal(scale=5.0, size=(n, 3)))
    targets = make(rng.integers(0, 3, size=n), np.int64)
    loss, grad = kelvarin.softmax_cross_entropy(logits, targets)
    return loss, grad, logits, targets


def one_hot(make, n, rng):
    indices = make(rng.integers(0, 5, size=n), np.int64)
    return kelvarin.one_hot(indices, 5), indices


def add_bias(make, n, rng):
    t = kelvarin.Tensor(rng.normal(size=(3, n)))
    bias = make(rng.normal(size=n))
    return t.add_bias_inplace(bias), t.data, bias


CASES = [sgd, adam, clip, dropout_seeded, dropout_unseeded_keep_all, softmax, cross_entropy, one_hot, add_bias]


def as_bits(value):
    if value is None:
        return None
    a = np.asarray(value)
    return (a.dtype, a.shape, a.view(np.uint64 if a.dtype == np.float64 else np.int64).tolist())


@pytest.mark.parametrize("n", [7, 20_000])  # 20,000 takes the pooled path where there is one
@pytest.mark.parametrize("case", CASES, ids=lambda case: case.__name__)
def test_unaligned_gives_the_bits_of_an_aligned_copy(case, n):
    aligned, shifted = Placement(unaligned=False), Placement(unaligned=True)
    want = case(aligned, n, np.random.default_rng(n))
    got = case(shifted, n, np.random.default_rng(n))
    assert shifted.buffers, "the case made no unaligned argument"
    assert [as_bits(v) for v in got] == [as_bits(v) for v in want]
    assert shifted.guards_intact()


def test_unseeded_dropout_masks_unaligned_input():
    x = Placement(unaligned=True)(np.random.default_rng(5).normal(size=20_000))
    out = kelvarin.dropout(x, 0.5)
    kept = out != 0.0
    assert np.array_equal(out[kept], x[kept] * 2.0)
    assert 9_000 < kept.sum() < 11_000


def unaligned_buffer(n):
    return Placement(unaligned=True)(np.arange(1.0, n + 1.0))


@pytest.mark.parametrize(
    "call",
    [
        lambda a: kelvarin.sgd_momentum_step(a, a, np.zeros(10), 0.1, 0.9),
        lambda a: kelvarin.sgd_momentum_step(a[:6], np.ones(6), a[4:], 0.1, 0.9),
        lambda a: kelvarin.adam_step(a[:5], np.ones(5), np.zeros(5), a[3:8]),
        lambda a: kelvarin.adam_step(np.zeros(6), a[4:], a[:6], np.zeros(6)),
    ],
    ids=["same-array", "overlapping-writers", "writer-overlaps-writer", "reader-overlaps-writer"],
)
def test_overlapping_unaligned_arguments_are_refused(call):
    a = unaligned_buffer(10)
    before = a.tobytes()
    assert panic_message(lambda: call(a)).endswith("AlreadyBorrowed")
    assert a.tobytes() == before
    # Every borrow was released: the whole array can be written again.
    kelvarin.clip_grad_norm(a, 1e9)


def test_disjoint_unaligned_slices_of_one_buffer_are_accepted():
    a = unaligned_buffer(9)
    params, grads, velocity = a[:3], a[3:6], a[6:]
    kelvarin.sgd_momentum_step(params, grads, velocity, 0.5, 1.0)
    assert velocity.tolist() == [11.0, 13.0, 15.0]
    assert params.tolist() == [1.0 - 5.5, 2.0 - 6.5, 3.0 - 7.5]
