"""Pure-Python reference of the module's random draws, written from their definition.

- Seeding: a PCG32 step (state advanced first, then XSH-RR output) run eight times turns
  a 64-bit seed into the eight 32-bit key words.
- Key stream: the ChaCha block function with 32-bit words, a 64-bit block counter in words
  12-13 and a 64-bit stream number (always 0) in words 14-15; 12 rounds. The generator
  buffers four blocks (64 words) per refill and a 64-bit output is two consecutive words,
  low first, also across a refill.
- Samplers: uniform_unit, open_unit and the 256-layer ziggurat standard_normal, in the
  same double-precision operation order as the native code; exp and ln are math.exp and
  math.log, which are the C runtime's functions.

`chacha_block` is the plain scalar definition (also checked at 20 rounds against the
RFC 8439 vector); `keystream_words` computes many blocks at once with NumPy so that long
reference runs stay quick. Both must agree.
"""

from __future__ import annotations

import math
import re
import struct
from pathlib import Path

import numpy as np

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF
CONSTANTS = struct.unpack("<4I", b"expand 32-byte k")
PCG_MULTIPLIER = 6364136223846793005
PCG_INCREMENT = 11634580027462260723
BLOCKS_PER_REFILL = 4
WORDS_PER_REFILL = 16 * BLOCKS_PER_REFILL

ZIG_R = 3.654152885361009

_HEADER = Path(__file__).resolve().parents[2] / "src" / "binding" / "ziggurat_tables.hpp"


def _rotl32(v: int, n: int) -> int:
    return ((v << n) | (v >> (32 - n))) & MASK32


def pcg32_key(seed: int) -> list[int]:
    s = seed & MASK64
    key = []
    for _ in range(8):
        s = (s * PCG_MULTIPLIER + PCG_INCREMENT) & MASK64
        t = (((s >> 18) ^ s) >> 27) & MASK32
        r = s >> 59
        key.append(((t >> r) | (t << ((32 - r) & 31))) & MASK32)
    return key


def _quarter_round(x: list[int], a: int, b: int, c: int, d: int) -> None:
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotl32(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotl32(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotl32(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotl32(x[b] ^ x[c], 7)


_COLUMNS = ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15))
_DIAGONALS = ((0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14))


def chacha_state(key: list[int], counter: int, stream: int = 0) -> list[int]:
    counter &= MASK64
    return [*CONSTANTS, *key, counter & MASK32, counter >> 32, stream & MASK32, (stream >> 32) & MASK32]


def chacha_block_from_state(state: list[int], rounds: int) -> list[int]:
    x = list(state)
    for _ in range(rounds // 2):
        for q in _COLUMNS:
            _quarter_round(x, *q)
        for q in _DIAGONALS:
            _quarter_round(x, *q)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


def chacha_block(key: list[int], counter: int, rounds: int = 12) -> list[int]:
    return chacha_block_from_state(chacha_state(key, counter), rounds)


def keystream_words(key: list[int], first_block: int, blocks: int, rounds: int = 12) -> np.ndarray:
    """Words of blocks first_block .. first_block + blocks - 1 (counter mod 2^64), as uint32."""
    counters = (np.arange(blocks, dtype=np.uint64) + np.uint64(first_block & MASK64))
    state = np.empty((16, blocks), dtype=np.uint32)
    for w in range(4):
        state[w] = CONSTANTS[w]
    for w in range(8):
        state[4 + w] = key[w]
    state[12] = (counters & np.uint64(MASK32)).astype(np.uint32)
    state[13] = (counters >> np.uint64(32)).astype(np.uint32)
    state[14] = 0
    state[15] = 0
    x = state.copy()

    def rotl(v: np.ndarray, n: int) -> np.ndarray:
        return (v << np.uint32(n)) | (v >> np.uint32(32 - n))

    def qr(a: int, b: int, c: int, d: int) -> None:
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        for q in _COLUMNS:
            qr(*q)
        for q in _DIAGONALS:
            qr(*q)
    x += state
    return x.T.reshape(-1)


class SeededRng:
    """A fresh generator from `seed`; its outputs follow the refill rules exactly."""

    def __init__(self, seed: int, prefetch_refills: int = 64):
        self.key = pcg32_key(seed)
        self.counter = 0
        self.buffer: list[int] = []
        self.index = WORDS_PER_REFILL
        self.refills = 0
        self._prefetch = max(1, prefetch_refills)
        self._pending: list[int] = []

    def _refill(self) -> None:
        if not self._pending:
            words = keystream_words(self.key, self.counter, BLOCKS_PER_REFILL * self._prefetch)
            self._pending = words.tolist()
            self._pending.reverse()
        chunk = [self._pending.pop() for _ in range(WORDS_PER_REFILL)]
        self.buffer = chunk
        self.counter = (self.counter + BLOCKS_PER_REFILL) & MASK64
        self.refills += 1

    def next_u64(self) -> int:
        if self.index < WORDS_PER_REFILL - 1:
            r = self.buffer[self.index] | (self.buffer[self.index + 1] << 32)
            self.index += 2
        elif self.index == WORDS_PER_REFILL - 1:
            low = self.buffer[WORDS_PER_REFILL - 1]
            self._refill()
            r = low | (self.buffer[0] << 32)
            self.index = 1
        else:
            self._refill()
            r = self.buffer[0] | (self.buffer[1] << 32)
            self.index = 2
        return r


def _double_from_bits(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def uniform_unit(rng: SeededRng) -> float:
    return (rng.next_u64() >> 11) * 2.0**-53


def open_unit(rng: SeededRng) -> float:
    d = _double_from_bits((rng.next_u64() >> 12) | 0x3FF0000000000000)
    return d + (-(1.0 - 2.0**-53))


def read_ziggurat_tables(path: Path = _HEADER) -> tuple[list[float], list[float]]:
    """NORMAL_ZIG_X and NORMAL_ZIG_F as the native header stores them."""
    text = path.read_text()
    out = []
    for name in ("NORMAL_ZIG_X", "NORMAL_ZIG_F"):
        body = re.search(name + r"\[\d+\] = \{(.*?)\};", text, re.S).group(1)
        out.append([float(tok) for tok in body.replace("\n", " ").split(",") if tok.strip()])
    return out[0], out[1]


class Ziggurat:
    """standard_normal with counters of how each sample was produced."""

    def __init__(self, tables: tuple[list[float], list[float]] | None = None):
        self.x, self.f = tables if tables is not None else read_ziggurat_tables()
        self.tail_samples = 0
        self.wedge_samples = 0

    def standard_normal(self, rng: SeededRng) -> float:
        x_tab, f_tab = self.x, self.f
        while True:
            b = rng.next_u64()
            i = b & 0xFF
            u = _double_from_bits((b >> 12) | 0x4000000000000000) + (-3.0)
            x = x_tab[i] * u
            if x_tab[i + 1] > abs(x):
                return x
            if i == 0:
                while True:
                    a = open_unit(rng)
                    c = open_unit(rng)
                    t = math.log(a) / ZIG_R
                    y = math.log(c) * (-2.0)
                    if not t * t > y:
                        break
                self.tail_samples += 1
                return t - ZIG_R if u < 0.0 else ZIG_R - t
            w = uniform_unit(rng)
            q = ((f_tab[i] - f_tab[i + 1]) * w) + f_tab[i + 1]
            if math.exp((x * x) * (-0.5)) > q:
                self.wedge_samples += 1
                return x


def rand_values(seed: int, n: int) -> list[float]:
    rng = SeededRng(seed)
    return [uniform_unit(rng) for _ in range(n)]


def randn_values(seed: int, n: int, zig: Ziggurat | None = None) -> list[float]:
    rng = SeededRng(seed)
    zig = zig or Ziggurat()
    return [zig.standard_normal(rng) for _ in range(n)]
