// The work pool's operations on their own, without the module: every operation at sizes
// around the threshold, faults carried back from workers, worker stack sizes and a forked
// child. Built with the module's flags by the test_drivers target; run by
// tests/binding/test_work_pool.py, which reads the WORKERS and STACKS lines and "ALL OK".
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

static void test_every_index_once() {
    auto& pool = WorkPool::get();
    for (std::size_t n : {0u, 1u, 2u, 9'999u, 10'000u, 1'000'003u}) {
        std::vector<std::atomic<int>> hits(n);
        pool.for_each_range(n, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) ok = ok && hits[i].load() == 1;
        CHECK(ok);
    }
}

// Below the threshold one piece runs on the calling thread; from it, the pool's pieces.
static void test_threshold_rule() {
    for (std::size_t count : {std::size_t{9'999}, std::size_t{10'000}}) {
        std::mutex m;
        std::vector<std::pair<std::size_t, std::size_t>> pieces;
        bool off_caller = false;
        const auto caller = std::this_thread::get_id();
        run_from_threshold(count, 40'000, [&](std::size_t b, std::size_t e) {
            std::lock_guard<std::mutex> lock(m);
            pieces.emplace_back(b, e);
            off_caller = off_caller || std::this_thread::get_id() != caller;
        });
        if (count < PARALLEL_THRESHOLD) CHECK(pieces.size() == 1 && pieces[0].first == 0 && pieces[0].second == 40'000 && !off_caller);
        else CHECK(pieces.size() > 1 || WorkPool::get().worker_count() == 1);
    }
    int calls = 0;
    run_from_threshold(0, [&](std::size_t, std::size_t) { ++calls; });
    CHECK(calls == 0);
    // The sequential sum is strictly left to right from -0.0.
    CHECK(std::signbit(sum_from_threshold(0, [](std::size_t) { return 1.0; })));
    CHECK(sum_from_threshold(3, [](std::size_t i) { return i == 0 ? 1e16 : 1.0; }) == 1e16);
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

static void test_worker_faults_reach_the_caller() {
    auto& pool = WorkPool::get();
    std::string message;
    try {
        pool.for_each_range(1'000'000, [](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i)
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
        WorkPool::get().for_each_range(out.size(), [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) out[i] = static_cast<double>(i);
        });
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
    test_every_index_once();
    test_threshold_rule();
    test_pieces_walk_their_indices_in_order();
    test_sums();
    test_worker_faults_reach_the_caller();
    test_worker_stack_size();
    test_forked_child_runs_pooled_work();
    std::printf(failures == 0 ? "ALL OK\n" : "FAILURES %d\n", failures);
    return failures == 0 ? 0 : 1;
}
