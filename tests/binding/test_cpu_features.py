"""The vector kernels run only where the processor has every feature of their target.

Each kernel family is compiled for a target string of binding/cpu_features.hpp and chosen by
a check made from the same string. The native driver holds each check to the conjunction of
its string's names; the compiler is asked what each string lets it emit; and, where
qemu-x86_64 is installed, the module runs on emulated processors that lack some features
(as virtual machines that mask processor flags do).
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys

import pytest

from reference.edit_distance import levenshtein_two_row
from reference.random_draws import rand_values
from support import PARALLEL_SORT_THRESHOLD, ROOT, SANITIZED, native_driver

HEADER = ROOT / "src" / "binding" / "cpu_features.hpp"


def run_driver():
    return subprocess.run([str(native_driver("cpu_features_driver"))], capture_output=True, text=True, check=False,
                          timeout=300)


def driver_report(run):
    """{"features": {name: bool}, "targets": {macro: (names, bool)}} from a passing run."""
    lines = run.stdout.splitlines()
    assert run.returncode == 0 and lines and lines[-1].startswith("ok "), run.stdout + run.stderr[-3000:]
    features, targets = {}, {}
    for line in lines:
        words = line.split()
        if words[0] == "feature":
            features[words[1]] = words[2] == "1"
        elif words[0] == "target":
            targets[words[1]] = (words[2].split(","), words[3] == "1")
    return {"features": features, "targets": targets}


def test_each_check_is_the_conjunction_of_its_target_names():
    report = driver_report(run_driver())
    header_targets = set(re.findall(r"^#define (KV_TARGET_\w+)", HEADER.read_text(), re.M))
    assert set(report["targets"]) == header_targets


def test_target_attributes_and_processor_questions_have_one_home():
    # A kernel built for a literal string, or a choice asking the processor directly, is how
    # a check falls out of step with the attribute it guards.
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        text = path.read_text()
        for argument in re.findall(r"(?:__attribute__\(\(|gnu::|#pragma GCC )target\(([^()]*)\)", text):
            assert re.fullmatch(r"KV_TARGET_\w+", argument.strip()), f"{path.name}: target({argument})"
        if path != HEADER:
            assert "__builtin_cpu_supports" not in text, path.name


def compiler_macros(compiler, flags):
    run = subprocess.run([compiler, "-x", "c++", "-std=c++20", *flags, "-E", "-dM", os.devnull],
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    return {line.split()[1] for line in run.stdout.splitlines() if line.startswith("#define ")}


# clang's names for the vector lengths that avx512f and avx512vl bring: no processor flag of
# their own, and no name GCC 12 knows.
VECTOR_LENGTHS = {"evex256", "evex512"}


def test_targets_name_everything_the_compiler_may_emit():
    # A target lets the compiler use every feature its names imply (in GCC, sse4.2 brings
    # popcnt; in clang, avx512f brings fma): each string must name them all, or its check
    # lets through processors that lack one. The compiler's instruction-set macros say what
    # it turns on.
    driver = native_driver("cpu_features_driver")
    cache = (driver.parent.parent / "CMakeCache.txt").read_text()
    compiler = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache, re.M).group(1).strip()
    report = driver_report(run_driver())
    baseline = compiler_macros(compiler, [])
    for macro, (names, _) in report["targets"].items():
        added = compiler_macros(compiler, [f"-m{name}" for name in names]) - baseline
        implied = {m[2:-2].lower().replace("_", ".") for m in added if re.fullmatch(r"__[A-Z0-9_]+__", m)}
        implied -= VECTOR_LENGTHS
        assert implied - set(names) == set(), f"{macro} lets the compiler use {sorted(implied - set(names))}"
        assert set(names) <= set(report["features"]), macro


# ---- emulated processors -------------------------------------------------------------------

QEMU = shutil.which("qemu-x86_64")
# Under qemu-x86_64 a sanitizer runtime maps its shadow memory until the host runs out of
# memory (the process is killed after some 40 s), so sanitizer builds are not emulated.


def needs_qemu(test):
    test = pytest.mark.skipif(QEMU is None, reason="qemu-x86_64 is not installed (Debian package qemu-user)")(test)
    return pytest.mark.skipif(SANITIZED, reason="qemu-x86_64 cannot run the sanitizer runtime: it exhausts memory")(test)


# Models that qemu's TCG emulates fully (it has AVX2 from 7.2, no AVX-512), each without a
# feature some kernel was built for: popcnt; nothing; AVX.
MODELS = ["Haswell,-popcnt", "Haswell", "Nehalem"]


def under_qemu(model, argv, stdin=None):
    return subprocess.run([QEMU, "-cpu", model, *argv], input=stdin, capture_output=True, text=True, check=False,
                          timeout=600)


def qemu_errors(run):
    # TCG names the model's features it does not emulate (none a kernel uses) on stderr.
    return "\n".join(line for line in run.stderr.splitlines() if "TCG doesn't support" not in line)


@needs_qemu
@pytest.mark.parametrize("model", MODELS)
def test_driver_on_emulated_processor(model):
    run = under_qemu(model, [str(native_driver("cpu_features_driver"))])
    report = driver_report(run)
    features = report["features"]
    expected_missing = {"Haswell,-popcnt": "popcnt", "Nehalem": "avx"}.get(model)
    if expected_missing:
        assert not features[expected_missing], run.stdout
    for macro, (names, supported) in report["targets"].items():
        assert supported == all(features[name] for name in names), macro
    assert not report["targets"]["KV_TARGET_AVX512F"][1] and not report["targets"]["KV_TARGET_AVX512VL"][1]
    if model == "Haswell" and not report["targets"]["KV_TARGET_AVX2"][1]:
        pytest.skip("this qemu emulates no AVX2 (7.2 and later do): the AVX2 kernels are not reached")


# Every operation below reaches the vector kernels where they are chosen: partitions of more
# than 32 elements, merge-sort leaves from 4,096 elements, parallel_sort's chunks, patterns of
# up to 64 bytes against texts of up to 128 and longer ones (the strips), and the ChaCha
# blocks behind every draw.
MODULE_RUN = """
import json, math, random, sys
import numpy as np
import kelvarin

given = json.load(sys.stdin)
rng = random.Random(given["seed"])
wide = [rng.randrange(-2**63, 2**63) for _ in range(5000)]
few = [rng.randrange(5) for _ in range(5000)]
long = [rng.randrange(-2**63, 2**63) for _ in range(given["parallel"] + 1000)]
wrong = []

def same(name, got, want):
    if got != want:
        wrong.append(name)

same("quicksort 37 reversed", kelvarin.quicksort(list(range(37, 0, -1))), list(range(1, 38)))
for name, data in (("wide", wide), ("few", few)):
    ordered = sorted(data)
    same("quicksort " + name, kelvarin.quicksort(data), ordered)
    same("mergesort " + name, kelvarin.mergesort(data), ordered)
    same("kth_smallest " + name, kelvarin.kth_smallest(data, 1234), ordered[1233])
    same("top_k " + name, kelvarin.top_k(data, 50), ordered[::-1][:50])
same("parallel_sort", kelvarin.parallel_sort(long), sorted(long))

n = 4000
u = kelvarin.Tensor.rand([n]).to_list()
if not (all(0.0 <= x < 1.0 for x in u) and len(set(u)) == n and abs(sum(u) / n - 0.5) < 0.05):
    wrong.append("rand without a seed")
z = kelvarin.Tensor.randn([n]).to_list()
mean = sum(z) / n
if not (abs(mean) < 0.1 and abs(math.sqrt(sum((x - mean) ** 2 for x in z) / n) - 1.0) < 0.1):
    wrong.append("randn without a seed")
kept = kelvarin.dropout(np.ones(n), 0.5)
if not (set(kept.tolist()) <= {0.0, 2.0} and abs(int((kept == 2.0).sum()) - n // 2) < 300):
    wrong.append("dropout without a seed")

print(json.dumps({
    "wrong": wrong,
    "distances": [kelvarin.levenshtein(a, b) for a, b in given["pairs"]],
    "seeded": kelvarin.Tensor.rand([given["draws"]], seed=given["seed"]).to_list(),
}))
"""


@needs_qemu
@pytest.mark.parametrize("model", MODELS)
def test_module_on_emulated_processor(model):
    rng = random.Random(31)
    pairs = []
    for m, n in ((40, 100), (64, 128), (300, 340)):
        pairs.append(tuple("".join(rng.choice("acgt") for _ in range(k)) for k in (n, m)))
    given = {"seed": 31, "parallel": PARALLEL_SORT_THRESHOLD, "pairs": pairs, "draws": 300}
    run = under_qemu(model, [sys.executable, "-c", MODULE_RUN], stdin=json.dumps(given))
    assert run.returncode == 0, qemu_errors(run)[-3000:]
    got = json.loads(run.stdout)
    assert got["wrong"] == []
    assert got["distances"] == [levenshtein_two_row(a.encode(), b.encode()) for a, b in pairs]
    assert got["seeded"] == rand_values(31, 300)
