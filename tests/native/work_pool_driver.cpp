// The work pool's operations on their own, without the module: every operation at sizes
// around the threshold, faults carried back from workers, worker stack sizes and a forked
// child. Built with the module's flags by the test_drivers target; run by
// tests/binding/test_work_pool.py, which reads the WORKERS and STACKS lines and "ALL OK".
//
// `work_pool_driver forks SCENARIO COUNT` instead forks COUNT times from inside one of the
// pool's windows (held open by the test hook below, which the module does not have) or from
// two threads at once; every child and grandchild must run pooled work on its own workers
// within a time limit; or, in `during_fault_reports`, forks while another thread writes fault
// reports (or behind one blocked on a full standard error, `behind_a_blocked_report`), and
// every child must report a fault of its own; or, in `from_a_handler_in_the_first_call`,
// forks from a signal handler taken on the thread that makes a fresh process's first pooled
// call, at delays spread over that call. It prints "forks N hung H failed F"; run by
// tests/reliability/test_fork.py.
#include "binding/work_pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "binding/fault.hpp"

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
        else CHECK(pieces.size() == WorkPool::get().planned_piece_count(40'000));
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

// ---- forks from inside the pool's windows ------------------------------------------------

// The window the hook holds open, and how long; the hook tells the forking thread it is there.
static std::atomic<int> g_armed_window{-1};
static std::atomic<bool> g_in_window{false};
// Pieces of the busy threads running now: a fork must never copy one mid-run.
static std::atomic<int> g_pieces_running{0};
constexpr auto kWindowHold = std::chrono::milliseconds(50);

void kelvarin::pool_window_hook(PoolWindow window) noexcept {
    if (static_cast<int>(window) != g_armed_window.load()) return;
    g_in_window.store(true);
    std::this_thread::sleep_for(kWindowHold);
    g_in_window.store(false);
}

static std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// A pooled sum that must come out right, after which the process runs its own workers.
static bool pooled_work_on_own_workers() {
    std::vector<double> v(200'000);
    WorkPool::get().for_each_range(v.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) v[i] = static_cast<double>(i);
    });
    const bool right = WorkPool::get().sum(v.size(), [&](std::size_t i) { return v[i]; }) == 199999.0 * 200000.0 / 2;
    return right && WorkPool::get().worker_count() > 1 && thread_count() == WorkPool::get().worker_count();
}

// Exit code of `pid` within the time limit, or -1 (killed) when it hung.
static int wait_child(pid_t pid, int limit_seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The child's part of every scenario (`make` first when the fork may have come before the
// pool was published): pooled work, then a grandchild that does the same.
static pid_t fork_checked_child(bool make) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    g_armed_window.store(-1);
    if (make) WorkPool::make();
    bool ok = g_pieces_running.load() == 0 && pooled_work_on_own_workers();
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(pooled_work_on_own_workers() ? 0 : 1);
    ok = wait_child(grandchild) == 0 && ok;
    _exit(ok ? 0 : 1);
}

struct Tally {
    int forks = 0, hung = 0, failed = 0;
    void add(int code) {
        ++forks;
        hung += code == -1;
        failed += code != 0 && code != -1;
    }
};

// Forks while another thread is held inside `window`, reached by `reach` on that thread.
template <class Reach>
static void fork_inside(PoolWindow window, bool child_makes, Reach reach, Tally& tally) {
    g_armed_window.store(static_cast<int>(window));
    g_in_window.store(false);
    std::thread other(reach);
    while (!g_in_window.load()) std::this_thread::yield();
    const pid_t pid = fork_checked_child(child_makes);
    other.join();
    g_armed_window.store(-1);
    tally.add(wait_child(pid));
}

// Each fork runs in a process of its own (forked from this one before its pool was made),
// so that every fork meets the pool's first moments again. The scenario is given the
// process's number.
template <class Scenario>
static void in_fresh_processes(int count, Tally& tally, Scenario scenario, int limit_seconds = 120) {
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            Tally mine;
            if constexpr (std::is_invocable_v<Scenario, Tally&, int>) scenario(mine, i);
            else scenario(mine);
            _exit(mine.forks == 1 && mine.hung == 0 && mine.failed == 0 ? 0 : mine.hung ? 2 : 1);
        }
        const int code = wait_child(pid, limit_seconds);
        ++tally.forks;
        tally.hung += code == -1 || code == 2;
        tally.failed += code != 0 && code != -1 && code != 2;
    }
}

static void pool_call_loop(std::atomic<bool>& stop, std::size_t n) {
    while (!stop.load())
        WorkPool::get().for_each_range(n, [](std::size_t, std::size_t) {
            g_pieces_running.fetch_add(1);
            g_pieces_running.fetch_sub(1);
        });
}

// One thread raising faults of its own and one making pooled calls whose first piece
// faults, until stopped: each fault writes a report.
struct ReportingThreads {
    std::atomic<bool> stop{false};
    std::thread own{[this] {
        while (!stop.load()) {
            try {
                fault("a report on its way");
            } catch (const Fault&) {
            }
        }
    }};
    std::thread pooled{[this] {
        while (!stop.load()) {
            try {
                WorkPool::get().for_each_range(100'000, [](std::size_t b, std::size_t) {
                    if (b == 0) fault("a report from a piece");
                });
            } catch (const Fault&) {
            }
        }
    }};

    void stop_and_join() {
        stop.store(true);
        own.join();
        pooled.join();
    }
};

// A child that reports a fault of its own (to /dev/null when `quiet`), then runs pooled work.
static pid_t fork_reporting_child(bool quiet) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (quiet) dup2(open("/dev/null", O_WRONLY), 2);
    bool reported = false;
    try {
        fault("a report in the child");
    } catch (const Fault&) {
        reported = true;
    }
    _exit(reported && pooled_work_on_own_workers() ? 0 : 1);
}

// ---- a fork from a signal handler on the thread inside the first pooled call -------------

// The signal handler's result: the child's exit code (-1 when it hung), or kNotHandled.
constexpr int kNotHandled = -2;
static std::atomic<int> g_handler_result{kNotHandled};
// A sanitized build with a slow machine can take its time; a hang still ends the process.
constexpr int kHandlerChildLimit = 30;

// Takes the fork the way a crash helper or an embedding program does: the child makes one
// pooled call and ends, the parent waits for it, all inside the handler.
extern "C" void fork_from_the_handler(int) {
    const int saved_errno = errno;
    const pid_t pid = fork();
    if (pid == 0) {
        static double v[50'000];
        WorkPool::get().for_each_range(std::size(v), [](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) v[i] = 1.0;
        });
        double total = 0.0;
        for (double x : v) total += x;
        _exit(total == static_cast<double>(std::size(v)) ? 0 : 1);
    }
    g_handler_result.store(pid < 0 ? 1 : wait_child(pid, kHandlerChildLimit));
    errno = saved_errno;
}

static void no_piece(std::size_t, std::size_t) {}

static void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a fresh process's first pooled call takes here (most of it the workers' start-up),
// the longest of a few: the span the signal's delays are spread over.
static std::chrono::nanoseconds first_call_span() {
    std::chrono::nanoseconds longest{0};
    for (int probe = 0; probe < 5; ++probe) {
        int ends[2];
        if (pipe(ends) != 0) break;
        const pid_t pid = fork();
        if (pid == 0) {
            WorkPool::make();
            const auto start = std::chrono::steady_clock::now();
            WorkPool::get().for_each_range(100'000, no_piece);
            const std::int64_t ns = (std::chrono::steady_clock::now() - start).count();
            _exit(write(ends[1], &ns, sizeof ns) == sizeof ns ? 0 : 1);
        }
        close(ends[1]);
        std::int64_t ns = 0;
        if (read(ends[0], &ns, sizeof ns) == sizeof ns) longest = std::max(longest, std::chrono::nanoseconds(ns));
        close(ends[0]);
        wait_child(pid);
    }
    return longest;
}

// In a fresh process: a timer aims the signal at this thread `delay` after it begins the
// process's first pooled call. A timer, not a thread that sends it: a thread just joined can
// still be listed in /proc for a moment, and the parent's check below counts threads.
static void fork_from_a_handler_in_the_first_call(Tally& tally, std::chrono::nanoseconds delay) {
    WorkPool::make();
    struct sigaction action {};
    action.sa_handler = &fork_from_the_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigevent aim{};
    aim.sigev_notify = SIGEV_THREAD_ID;
    aim.sigev_signo = SIGUSR1;
    aim._sigev_un._tid = gettid();
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &aim, &timer) != 0) return tally.add(1);
    itimerspec when{};
    clock_gettime(CLOCK_MONOTONIC, &when.it_value);
    const std::int64_t at = when.it_value.tv_nsec + delay.count();
    when.it_value.tv_sec += at / 1'000'000'000;
    when.it_value.tv_nsec = at % 1'000'000'000;
    timer_settime(timer, TIMER_ABSTIME, &when, nullptr);
    WorkPool::get().for_each_range(100'000, no_piece);
    while (g_handler_result.load() == kNotHandled) cpu_pause();  // a late signal lands here
    timer_delete(timer);
    const int code = g_handler_result.load();
    if (code != 0) std::fprintf(stderr, "delay %lld ns: the handler's child ended with %d\n", static_cast<long long>(delay.count()), code);
    // The parent's pool runs on after the fork.
    const bool parent_ok = code != 0 || pooled_work_on_own_workers();
    if (!parent_ok) std::fprintf(stderr, "delay %lld ns: the parent's pool is wrong after the fork\n", static_cast<long long>(delay.count()));
    tally.add(parent_ok ? code : 1);
}

static int run_fork_scenario(std::string_view scenario, int count) {
    Tally tally;
    if (scenario == "making_the_pool") {
        in_fresh_processes(count, tally, [](Tally& t) {
            fork_inside(PoolWindow::making_the_pool, true, [] { WorkPool::make(); }, t);
        });
    } else if (scenario == "starting_workers") {
        in_fresh_processes(count, tally, [](Tally& t) {
            WorkPool::make();
            fork_inside(PoolWindow::starting_workers, false,
                        [] { WorkPool::get().for_each_range(100'000, [](std::size_t, std::size_t) {}); }, t);
        });
    } else if (scenario == "entering_a_closed_gate") {
        // The gate is closed only while a fork is in progress: a caller that keeps entering
        // is held between its raise and fall of the in-flight count by some of the forks.
        WorkPool::make();
        g_armed_window.store(static_cast<int>(PoolWindow::entering_a_closed_gate));
        std::atomic<bool> stop{false};
        std::thread caller(pool_call_loop, std::ref(stop), std::size_t{16});
        for (int i = 0; i < count; ++i) tally.add(wait_child(fork_checked_child(false)));
        stop.store(true);
        caller.join();
    } else if (scenario == "two_at_once") {
        // Two native threads fork together while a third keeps the pool busy: both forks
        // wait in the handlers at the same time.
        WorkPool::make();
        std::atomic<bool> stop{false};
        std::thread busy(pool_call_loop, std::ref(stop), std::size_t{200'000});
        std::barrier start(2);
        std::mutex m;
        auto forker = [&] {
            for (int i = 0; i < count / 2; ++i) {
                start.arrive_and_wait();
                const int code = wait_child(fork_checked_child(false));
                std::lock_guard<std::mutex> lock(m);
                tally.add(code);
            }
        };
        std::thread a(forker), b(forker);
        a.join();
        b.join();
        stop.store(true);
        busy.join();
    } else if (scenario == "during_fault_reports") {
        // One thread keeps writing fault reports, its own and its pooled pieces', while this
        // one forks: each child reports a fault of its own, then runs pooled work.
        register_fault_fork_handler();
        WorkPool::make();
        const int saved_stderr = dup(2);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        // Its own reports on one thread, a pooled call's on another: the pool's handlers
        // wait for that call, so its pieces' reports must still get through.
        ReportingThreads reporting;
        for (int i = 0; i < count; ++i) tally.add(wait_child(fork_reporting_child(false), 10));
        reporting.stop_and_join();
        dup2(saved_stderr, 2);
        close(devnull);
        close(saved_stderr);
    } else if (scenario == "behind_a_blocked_report") {
        // Standard error is a full pipe that no one drains until the end (as when the thread
        // that would drain it needs a lock the forking thread holds). One thread is blocked
        // writing its report, holding the report mutex; a pooled call's piece faults too.
        // No fork may wait for either, and each child still reports a fault of its own.
        register_fault_fork_handler();
        WorkPool::make();
        alarm(120);  // a fork that waits for ever ends the driver
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return 2;
        const int saved_stderr = dup(2);
        dup2(pipe_ends[1], 2);
        close(pipe_ends[1]);
        fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK);
        const char filler[4096] = {};
        while (write(2, filler, sizeof filler) > 0) {
        }
        fcntl(2, F_SETFL, fcntl(2, F_GETFL) & ~O_NONBLOCK);
        ReportingThreads reporting;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < count; ++i) tally.add(wait_child(fork_reporting_child(true), 10));
        reporting.stop.store(true);
        std::thread drain([&] {
            char buffer[4096];
            while (read(pipe_ends[0], buffer, sizeof buffer) > 0) {
            }
        });
        reporting.stop_and_join();
        dup2(saved_stderr, 2);  // the pipe's last writing end: the drain reads its end
        close(saved_stderr);
        drain.join();
        close(pipe_ends[0]);
        alarm(0);
    } else if (scenario == "from_a_handler_in_the_first_call") {
        // The delays run from the call's start to a little past its usual end.
        const auto span = first_call_span() * 5 / 4;
        in_fresh_processes(
            count, tally,
            [span, count](Tally& t, int i) { fork_from_a_handler_in_the_first_call(t, span * i / count); },
            2 * kHandlerChildLimit);
    } else {
        std::printf("unknown scenario %.*s\n", static_cast<int>(scenario.size()), scenario.data());
        return 2;
    }
    std::printf("forks %d hung %d failed %d\n", tally.forks, tally.hung, tally.failed);
    return tally.hung == 0 && tally.failed == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "forks") return run_fork_scenario(argv[2], std::atoi(argv[3]));
    WorkPool::make();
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
