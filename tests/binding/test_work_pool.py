"""The WorkPool: its operations through a small native harness built from the pool's own
sources, and its settings, fork behaviour and concurrent callers through the module."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelvarin
from support import assert_same_bits, run_in_threads

ROOT = pathlib.Path(__file__).resolve().parents[2]

HARNESS = r"""
#include "binding/work_pool.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kelvarin;

static int failures = 0;
#define CHECK(cond) do { if (!(cond)) { std::printf("FAIL %s:%d %s\n", __FILE__, __LINE__, #cond); ++failures; } } while (0)

static void test_map_and_for_each() {
    auto& pool = WorkPool::get();
    for (std::size_t n : {0u, 1u, 2u, 9'999u, 10'000u, 1'000'003u}) {
        std::vector<double> out(n, -1.0);
        pool.map_into(std::span(out), [](std::size_t i) { return static_cast<double>(i) * 0.5; });
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) ok = ok && out[i] == static_cast<double>(i) * 0.5;
        CHECK(ok);
        std::vector<std::atomic<int>> hits(n);
        pool.for_each(n, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) ok = ok && hits[i].load() == 1;
        CHECK(ok);
    }
}

static void test_pieces_walk_their_indices_in_order() {
    std::mutex m;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    WorkPool::get().for_each_range(100'000, [&](std::size_t b, std::size_t e) {
        std::lock_guard<std::mutex> lock(m);
        pieces.emplace_back(b, e);
    });
    std::sort(pieces.begin(), pieces.end());
    std::size_t next = 0;
    for (auto [b, e] : pieces) {
        CHECK(b == next && e > b);
        next = e;
    }
    CHECK(next == 100'000);
}

static void test_map_with_state_is_per_thread() {
    std::vector<long> out(200'000);
    std::atomic<int> made{0};
    WorkPool::get().map_with_state(
        std::span(out), [&] { made.fetch_add(1); return std::this_thread::get_id(); },
        [](std::thread::id& owner, std::size_t i) { return owner == std::this_thread::get_id() ? static_cast<long>(i) : -1L; });
    bool ok = true;
    for (std::size_t i = 0; i < out.size(); ++i) ok = ok && out[i] == static_cast<long>(i);
    CHECK(ok);
    CHECK(made.load() >= 1 && static_cast<std::size_t>(made.load()) <= WorkPool::get().worker_count());
}

static void test_sums() {
    auto& pool = WorkPool::get();
    CHECK(std::signbit(pool.sum(0, [](std::size_t) { return 1.0; })));
    // Every piece starts from -0.0 and -0.0 + -0.0 stays -0.0: the sign survives.
    double z = pool.sum(500'000, [](std::size_t) { return -0.0; });
    CHECK(z == 0.0 && std::signbit(z));
    CHECK(pool.sum(1'000'000, [](std::size_t i) { return static_cast<double>(i % 7); }) == 2'999'997.0);
    // Pieces combine as left + right, in index order.
    std::string joined = pool.reduce(
        50'000, std::string(),
        [](std::size_t b, std::size_t e) {
            std::string s;
            for (std::size_t i = b; i < e; ++i) s += std::to_string(i) + ",";
            return s;
        },
        [](std::string l, std::string r) { return l + r; });
    std::string expected;
    for (std::size_t i = 0; i < 50'000; ++i) expected += std::to_string(i) + ",";
    CHECK(joined == expected);
}

static void test_lockstep_and_chunks() {
    auto& pool = WorkPool::get();
    std::vector<double> p(300'001, 1.0), g(300'001);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<double>(i);
    pool.lockstep([](double& a, const double& b) { a -= 2.0 * b; }, std::span(p), std::span<const double>(g));
    bool ok = true;
    for (std::size_t i = 0; i < p.size(); ++i) ok = ok && p[i] == 1.0 - 2.0 * static_cast<double>(i);
    CHECK(ok);
    bool faulted = false;
    try {
        pool.lockstep([](double&, const double&) {}, std::span(p), std::span<const double>(g).first(3));
    } catch (const Fault&) {
        faulted = true;
    }
    CHECK(faulted);
    std::vector<int> rows(10 * 7 + 3, 0);
    pool.for_each_chunk(std::span(rows), 7, [](std::size_t c, std::span<int> chunk) {
        for (int& v : chunk) v += static_cast<int>(c) + 1;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) ok = ok && rows[i] == static_cast<int>(i / 7) + 1;
    CHECK(ok);
}

static void test_worker_faults_reach_the_caller() {
    auto& pool = WorkPool::get();
    std::string message;
    try {
        pool.for_each(1'000'000, [](std::size_t i) {
            if (i == 765'432) fault("worker fault at " + std::to_string(i));
        });
    } catch (const Fault& f) {
        message = f.message();
    }
    CHECK(message == "worker fault at 765432");
    bool bad_alloc = false;
    try {
        pool.sum(1'000'000, [](std::size_t i) -> double {
            if (i == 999'999) throw std::bad_alloc();
            return 1.0;
        });
    } catch (const std::bad_alloc&) {
        bad_alloc = true;
    }
    CHECK(bad_alloc);
    // The pool keeps working afterwards.
    CHECK(pool.sum(100'000, [](std::size_t) { return 1.0; }) == 100'000.0);
}

static pthread_t g_main_thread;

static void test_worker_stack_size() {
    std::mutex m;
    std::set<std::size_t> sizes;
    WorkPool::get().for_each_range(4'000'000, [&](std::size_t, std::size_t) {
        if (pthread_equal(pthread_self(), g_main_thread)) return;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        std::lock_guard<std::mutex> lock(m);
        sizes.insert(size);
    });
    std::printf("STACKS");
    for (std::size_t s : sizes) std::printf(" %zu", s);
    std::printf("\n");
}

static void test_forked_child_runs_pooled_work() {
    auto work = [] {
        std::vector<double> out(2'000'000);
        WorkPool::get().map_into(std::span(out), [](std::size_t i) { return static_cast<double>(i); });
        return WorkPool::get().sum(out.size(), [&](std::size_t i) { return out[i]; }) == 1999999.0 * 2000000.0 / 2;
    };
    CHECK(work());
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = work();
        pid_t grandchild = fork();
        if (grandchild == 0) _exit(work() ? 0 : 1);
        int st = 0;
        waitpid(grandchild, &st, 0);
        _exit(ok && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    CHECK(work());
}

int main() {
    g_main_thread = pthread_self();
    std::printf("WORKERS %zu\n", WorkPool::get().worker_count());
    test_map_and_for_each();
    test_pieces_walk_their_indices_in_order();
    test_map_with_state_is_per_thread();
    test_sums();
    test_lockstep_and_chunks();
    test_worker_faults_reach_the_caller();
    test_worker_stack_size();
    test_forked_child_runs_pooled_work();
    std::printf(failures == 0 ? "ALL OK\n" : "FAILURES %d\n", failures);
    return failures == 0 ? 0 : 1;
}
"""


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    tmp = tmp_path_factory.mktemp("pool")
    (tmp / "harness.cpp").write_text(HARNESS)
    exe = tmp / "harness"
    build = subprocess.run(
        [cxx, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", f"-I{ROOT / 'src'}",
         str(tmp / "harness.cpp"), str(ROOT / "src/binding/work_pool.cpp"), str(ROOT / "src/binding/fault.cpp"),
         "-o", str(exe), "-lpthread"],
        capture_output=True, text=True)
    if build.returncode != 0:
        pytest.fail("harness build failed:\n" + build.stderr[-4000:])

    def run(env=None):
        full = {k: v for k, v in os.environ.items() if not k.startswith("KELVARIN_")}
        full.update(env or {})
        return subprocess.run([str(exe)], capture_output=True, text=True, env=full, timeout=300)

    return run


@pytest.mark.parametrize("workers", ["1", "4", None])
def test_pool_operations(harness, workers):
    r = harness({"KELVARIN_NUM_THREADS": workers} if workers else {})
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[-1] == "ALL OK"
    expected = int(workers) if workers else min(os.cpu_count(), 65_535)
    assert lines[0] == f"WORKERS {expected}"


def worker_stack_sizes(output):
    line = next(l for l in output.splitlines() if l.startswith("STACKS"))
    return [int(v) for v in line.split()[1:]]


def test_thread_stack_size_setting(harness):
    # Only the pool's own workers are measured (the calling thread runs pieces too).
    assert worker_stack_sizes(harness({"KELVARIN_NUM_THREADS": "1"}).stdout) == []
    assert set(worker_stack_sizes(harness({"KELVARIN_NUM_THREADS": "4"}).stdout)) <= {2 << 20}
    big = {"KELVARIN_NUM_THREADS": "4", "KELVARIN_THREAD_STACK_SIZE": str(6 << 20)}
    assert set(worker_stack_sizes(harness(big).stdout)) <= {6 << 20}


@pytest.mark.parametrize("value", ["0", "-3", "abc", ""])
def test_unusable_worker_count_falls_back_to_the_processor_count(harness, value):
    r = harness({"KELVARIN_NUM_THREADS": value})
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[0] == f"WORKERS {os.cpu_count()}"


MODULE_SCRIPT = textwrap.dedent("""
    import os, numpy as np, kelvarin
    x = np.linspace(-30.0, 30.0, 1_000_003)
    before = len(os.listdir('/proc/self/task'))
    out = kelvarin.gelu(x)
    added = len(os.listdir('/proc/self/task')) - before
    print(added, out.view(np.uint64).sum(dtype=np.uint64), kelvarin.mse_loss(x, x * 0.5))
""")


def test_worker_counts_one_and_many_give_the_same_results(run_python):
    results = {}
    for workers in ("1", "3"):
        r = run_python(MODULE_SCRIPT, env={"KELVARIN_NUM_THREADS": workers})
        assert r.returncode == 0, r.stderr
        added, checksum, loss = r.stdout.split()
        results[workers] = (checksum, float(loss))
        assert 0 <= int(added) <= int(workers) - 1
    assert results["1"][0] == results["3"][0]
    assert results["1"][1] == pytest.approx(results["3"][1], rel=1e-12)


def test_forked_child_runs_pooled_work_through_the_module(run_python):
    code = textwrap.dedent("""
        import os, warnings, numpy as np, kelvarin
        warnings.simplefilter('ignore', DeprecationWarning)
        x = np.linspace(-5.0, 5.0, 1_000_000)
        expected = kelvarin.sigmoid(x)          # the pool exists before the fork
        pid = os.fork()
        if pid == 0:
            ok = np.array_equal(kelvarin.sigmoid(x), expected) and kelvarin.mse_loss(x, x) == 0.0
            os._exit(0 if ok else 7)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), np.array_equal(kelvarin.sigmoid(x), expected))
    """)
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "True"]


# Race: callers from several Python threads enter the pool at once (the lock is released
# during the work), each must get exactly its own result.
def test_concurrent_callers_share_the_pool():
    inputs = [np.random.default_rng(s).normal(size=200_000) for s in range(6)]
    expected = [kelvarin.tanh(x) for x in inputs]

    def worker(k):
        for _ in range(5):
            out = kelvarin.tanh(inputs[k])
        return out

    results = run_in_threads(len(inputs), worker)
    for got, want in zip(results, expected):
        assert_same_bits(got, want, any_nan=False)


STALL_SCRIPT = textwrap.dedent("""
    import threading, numpy as np, kelvarin
    t = kelvarin.Tensor(np.full(4_000_000, -1.0))
    x = np.linspace(-1.0, 1.0, 4_000_000)
    start = threading.Barrier(4)
    def work(k):
        start.wait()
        for _ in range(40):
            if k % 2:
                try:
                    t.relu_inplace()
                except RuntimeError:
                    pass
            else:
                kelvarin.sigmoid(x)
    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    print("done")
""")


# Regression (callers stalled in a shared arena): several Python threads entering the pool
# at once, in-place and mapping work mixed, must all finish; a stall ends in the timeout.
def test_mixed_concurrent_callers_all_finish(run_python):
    r = run_python(STALL_SCRIPT, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "done"
