"""The generators and samplers behind Tensor.rand/randn and dropout.

The native generators are reached through seeded Tensor.rand (uniform_unit) and
Tensor.randn (standard_normal), whose elements are the sampler's first n values; they
are compared bit for bit with the pure-Python reference in reference/random_draws.py.
"""

import hashlib
import importlib.util
import math
import struct
from pathlib import Path

import numpy as np
import pytest

import kelvarin
from reference.random_draws import (
    CONSTANTS,
    ZIG_R,
    SeededRng,
    Ziggurat,
    chacha_block,
    chacha_block_from_state,
    keystream_words,
    open_unit,
    pcg32_key,
    rand_values,
    randn_values,
    read_ziggurat_tables,
    uniform_unit,
)
from support import assert_same_bits

Tensor = kelvarin.Tensor
ROOT = Path(__file__).resolve().parents[2]
U64_MAX = 2**64 - 1


def native_rand(n, seed):
    return Tensor.rand([n], seed=seed).data


def native_randn(n, seed):
    return Tensor.randn([n], seed=seed).data


# --- the ziggurat tables ---------------------------------------------------------------

@pytest.fixture(scope="module")
def tables():
    return read_ziggurat_tables()


@pytest.mark.parametrize(
    "name, i, text",
    [
        ("x", 0, "3.910757959537090045"),
        ("x", 1, "3.654152885361008796"),
        ("x", 2, "3.449278298560964462"),
        ("x", 128, "1.535342571438843118"),
        ("x", 255, "0.215241895913273806"),
        ("x", 256, "0.000000000000000000"),
        ("f", 0, "0.000477467764586655"),
        ("f", 1, "0.001260285930498598"),
        # glibc's exp misrounds this one by a bit; the tables use a correctly rounded exp.
        ("f", 94, "0.206405406398679298"),
        ("f", 128, "0.307697412505553769"),
        ("f", 255, "0.977101701282731328"),
        ("f", 256, "1.000000000000000000"),
    ],
)
def test_telling_rows(tables, name, i, text):
    x, f = tables
    value = (x if name == "x" else f)[i]
    assert f"{value:.18f}" == text
    assert value == float(text)


def test_table_shape_and_order(tables):
    x, f = tables
    assert len(x) == len(f) == 257
    assert x[1] == ZIG_R == 3.654152885361009
    assert all(a > b for a, b in zip(x, x[1:]))
    assert all(a < b for a, b in zip(f, f[1:]))


def test_checksum_of_all_514_bit_patterns(tables):
    x, f = tables
    digest = hashlib.sha256(struct.pack("<257d", *x) + struct.pack("<257d", *f)).hexdigest()
    assert digest == "b685935eee7f0ec680b2aabe47f857dc837c5d5d520f09b2e580d2a5c3b96ebd"


def test_header_is_what_the_generator_writes():
    path = ROOT / "tools" / "gen_ziggurat_tables.py"
    spec = importlib.util.spec_from_file_location("gen_ziggurat_tables", path)
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    assert gen.render_header() == (ROOT / "src" / "binding" / "ziggurat_tables.hpp").read_text()


# --- the reference itself --------------------------------------------------------------

def test_reference_chacha_core_at_20_rounds_matches_rfc8439():
    # RFC 8439, 2.3.2: key 00..1f, block count 1, nonce 000000090000004a00000000.
    key = list(struct.unpack("<8I", bytes(range(32))))
    state = [*CONSTANTS, *key, 1, 0x09000000, 0x4A000000, 0]
    block = chacha_block_from_state(state, 20)
    assert [f"{w:08x}" for w in block] == [
        "e4e7f110", "15593bd1", "1fdd0f50", "c47120a3", "c7f4d1c7", "0368c033", "9aaa2204", "4e6cd4c3",
        "466482d2", "09aa9f07", "05d7c214", "a2028bd9", "d19c12b5", "b94e16de", "e883d0cb", "4e3c50a2",
    ]


@pytest.mark.parametrize("first_block", [0, 2**32 - 2, 2**64 - 3])
def test_reference_vector_keystream_equals_scalar_blocks(first_block):
    key = pcg32_key(7)
    expected = []
    for j in range(6):
        expected += chacha_block(key, first_block + j)
    assert keystream_words(key, first_block, 6).tolist() == expected


# --- PCG32 seeding, refill layout and the samplers -------------------------------------

SEED_VALUES = [
    (0, [0.7311134158637046, 0.7734601843532382, 0.025844634233355035, 0.5841592619362002],
     [0.7128130103834549, 0.8583314468179001, -2.4362438894664367, 0.1633442588933682]),
    (42, [0.5265574090027738, 0.5427252099031439, 0.6364650991438949, 0.4059017582307767],
     [0.06942791836196335, 0.13293812199412544, 0.2625763573739537, -0.22530087839099155]),
]


@pytest.mark.parametrize("seed, uniform, normal", SEED_VALUES)
def test_first_values_of_seeds(seed, uniform, normal):
    assert native_rand(4, seed).tolist() == uniform
    assert native_randn(4, seed).tolist() == normal
    assert rand_values(seed, 4) == uniform
    assert randn_values(seed, 4) == normal


def test_uniform_values_across_the_first_refill():
    # Outputs 0..31 come from blocks 0..3, output 32 starts the second refill.
    values = native_rand(33, 0)
    assert values[31] == 0.977053396971188
    assert values[32] == 0.917443807771675


def test_kth_output_is_keystream_words_2k_and_2k_plus_1():
    seed = 12345
    words = keystream_words(pcg32_key(seed), 0, 12)
    outputs = words[0::2].astype(np.uint64) | (words[1::2].astype(np.uint64) << np.uint64(32))
    expected = (outputs >> np.uint64(11)).astype(np.float64) * 2.0**-53
    assert_same_bits(native_rand(len(expected), seed), expected, any_nan=False)


@pytest.mark.parametrize("seed", [0, 1, 2**63, U64_MAX])
def test_uniform_bit_for_bit(seed):
    n = 50_000
    assert_same_bits(native_rand(n, seed), rand_values(seed, n), any_nan=False)


def test_largest_seed_is_valid():
    values = native_rand(3, U64_MAX).tolist()
    assert values == rand_values(U64_MAX, 3)
    assert values != native_rand(3, 0).tolist()


@pytest.mark.parametrize("seed", [0, 42, U64_MAX])
def test_normal_bit_for_bit_including_tail_and_wedge(seed):
    n = 200_000
    zig = Ziggurat()
    expected = randn_values(seed, n, zig)
    assert zig.tail_samples > 0 and zig.wedge_samples > 0
    got = native_randn(n, seed)
    assert_same_bits(got, expected, any_nan=False)
    # Beyond R only through the tail of the base layer.
    assert np.count_nonzero(np.abs(got) > ZIG_R) == zig.tail_samples


def test_uniform_grid_and_range():
    values = native_rand(100_000, 9)
    assert values.min() >= 0.0 and values.max() < 1.0
    scaled = values * 2.0**53
    assert np.array_equal(scaled, np.floor(scaled))


def test_open_unit_grid():
    rng = SeededRng(5)
    for _ in range(1000):
        v = open_unit(rng)
        k = (v - 2.0**-53) * 2.0**52
        assert 0.0 < v < 1.0 and k == math.floor(k)


def test_uniform_unit_extremes_of_the_mapping():
    class Fixed:
        def __init__(self, value):
            self.value = value

        def next_u64(self):
            return self.value

    assert uniform_unit(Fixed(2**11 - 1)) == 0.0
    assert uniform_unit(Fixed(U64_MAX)) == 1.0 - 2.0**-53
    assert open_unit(Fixed(0)) == 2.0**-53
    assert open_unit(Fixed(U64_MAX)) == 1.0 - 2.0**-53
