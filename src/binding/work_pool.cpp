#include "binding/work_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

namespace kelvarin {
namespace {

constexpr std::size_t kMaxWorkers = 65'535;
constexpr std::size_t kDefaultStackSize = std::size_t{2} << 20;
constexpr std::size_t kMinStackSize = std::size_t{64} << 10;

// A positive decimal integer setting, or nothing.
bool read_positive_setting(const char* name, std::size_t& out) {
    const char* text = std::getenv(name);
    if (text == nullptr) return false;
    std::string_view v(text);
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc() || end != v.data() + v.size() || value == 0) return false;
    out = value;
    return true;
}

// The logical processors this process may run on (a process confined to a few of them gets
// no more workers than it can run at once).
std::size_t usable_processor_count() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::size_t worker_count_setting() {
    std::size_t n = 0;
    if (!read_positive_setting("KELVARIN_NUM_THREADS", n)) n = usable_processor_count();
    return n < kMaxWorkers ? n : kMaxWorkers;
}

// Futexes: the kernel keeps no user-space state for them, so a wait or wake is safe on
// either side of a fork, and a waker needs no lock of its own.
using FutexWord = std::atomic<std::uint32_t>;
static_assert(sizeof(FutexWord) == sizeof(std::uint32_t) && FutexWord::is_always_lock_free);

void futex_wait(FutexWord& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(FutexWord& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Step i of a busy wait on something another thread finishes in a few instructions: every
// 128th step yields the processor, in case that thread lost its own.
void spin_step(unsigned i) {
    if (i % 128 == 0) ::sched_yield();
    else cpu_relax();
}

// Waits a short while for `word` to leave `seen`, first on the processor, then yielding it.
// Pooled calls tend to come in bursts; a worker that went to sleep between two of them
// would make the next one pay for the wake-up.
bool spin_until_changed(const FutexWord& word, std::uint32_t seen) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPauseFor = std::chrono::microseconds(20);
    constexpr auto kYieldFor = std::chrono::microseconds(200);
    const auto start = Clock::now();
    for (unsigned i = 1;; ++i) {
        if (word.load(std::memory_order_acquire) != seen) return true;
        if (i % 64 != 0) {
            cpu_relax();
            continue;
        }
        const auto waited = Clock::now() - start;
        if (waited >= kYieldFor) return false;
        if (waited >= kPauseFor) ::sched_yield();
    }
}

// Guards a few dozen instructions at a time, taken by every runner many times per call: a
// lock that puts its waiters to sleep would cost more than the work it guards.
class SpinLock {
public:
    void lock() noexcept {
        while (m_held.exchange(true, std::memory_order_acquire))
            for (unsigned i = 1; m_held.load(std::memory_order_relaxed); ++i) spin_step(i);
    }
    void unlock() noexcept { m_held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_held{false};
};

constexpr std::size_t kNotRunning = SIZE_MAX;
// The runner index of this thread while it runs a piece or serves as a worker.
thread_local std::size_t t_runner = kNotRunning;

struct RunnerMark {
    explicit RunnerMark(std::size_t runner) { t_runner = runner; }
    ~RunnerMark() { t_runner = kNotRunning; }
    RunnerMark(const RunnerMark&) = delete;
    RunnerMark& operator=(const RunnerMark&) = delete;
};

constexpr std::size_t kCallerRunner = 0;
// Pieces per runner: enough for runners that fall behind (a slow core, a preempted thread)
// to be made up by the others, few enough that taking a piece stays a small cost.
constexpr std::size_t kPiecesPerRunner = 4;

// Piece `leaf` of [0, n) halved `depth` times, each cut at the middle with floor(len/2)
// on the left. Needs n >= 2^depth, so no piece is empty.
std::pair<std::size_t, std::size_t> leaf_range(std::size_t n, unsigned depth, std::size_t leaf) {
    std::size_t begin = 0, end = n;
    for (unsigned level = depth; level-- > 0;) {
        const std::size_t mid = begin + (end - begin) / 2;
        if ((leaf >> level) & 1) begin = mid;
        else end = mid;
    }
    return {begin, end};
}

// Long runs are cut further, so that the runners of a busy machine stay balanced.
constexpr std::size_t kLongPiece = 1 << 14;

// How often [0, n) is halved for `runners` runners, into at most max_pieces pieces.
unsigned split_depth(std::size_t n, std::size_t runners, std::size_t max_pieces) {
    if (runners <= 1) return 0;
    const std::size_t wanted = runners * kPiecesPerRunner;
    unsigned depth = 0;
    while ((std::size_t{2} << depth) <= n && (std::size_t{2} << depth) <= max_pieces && depth < 31 &&
           ((std::size_t{1} << depth) < wanted || (n >> depth) > kLongPiece))
        ++depth;
    return depth;
}

// A runner's share of a job: the pieces [front, back), packed in one word. The owner takes
// from the front, so each runner walks one contiguous run of memory; a runner whose share is
// empty takes from the back of another's.
struct Share {
    alignas(64) std::atomic<std::uint64_t> bounds{0};

    static std::uint64_t pack(std::uint64_t front, std::uint64_t back) { return front << 32 | back; }
    static std::uint64_t front(std::uint64_t b) { return b >> 32; }
    static std::uint64_t back(std::uint64_t b) { return b & 0xffff'ffffu; }

    bool take_front(std::size_t& piece) {
        std::uint64_t b = bounds.load(std::memory_order_relaxed);
        while (front(b) < back(b)) {
            if (bounds.compare_exchange_weak(b, pack(front(b) + 1, back(b)), std::memory_order_relaxed)) {
                piece = front(b);
                return true;
            }
        }
        return false;
    }

    bool take_back(std::size_t& piece) {
        std::uint64_t b = bounds.load(std::memory_order_relaxed);
        while (front(b) < back(b)) {
            if (bounds.compare_exchange_weak(b, pack(front(b), back(b) - 1), std::memory_order_relaxed)) {
                piece = back(b) - 1;
                return true;
            }
        }
        return false;
    }

    bool empty() const {
        const std::uint64_t b = bounds.load(std::memory_order_relaxed);
        return front(b) >= back(b);
    }

    // The pieces left, which no one can take any more.
    std::size_t drop() {
        const std::uint64_t b = bounds.exchange(0, std::memory_order_relaxed);
        return front(b) < back(b) ? back(b) - front(b) : 0;
    }
};

// One pooled call; it lives on the calling thread's stack for the length of the call. A
// worker announces itself as a helper (under the pool lock, while the job is listed) before
// it takes a piece, and the caller returns only once the last helper has let go.
struct Job {
    static constexpr std::size_t kInlineShares = 16;

    Job(WorkPool::PieceFn p, void* c, std::size_t len, unsigned d, std::size_t runners)
        : piece(p), context(c), n(len), depth(d), pieces(std::size_t{1} << d), share_count(runners) {
        if (share_count > kInlineShares) heap_shares = std::make_unique<Share[]>(share_count);
        shares = heap_shares ? heap_shares.get() : inline_shares;
        for (std::size_t r = 0; r < share_count; ++r)
            shares[r].bounds.store(Share::pack(r * pieces / share_count, (r + 1) * pieces / share_count),
                                   std::memory_order_relaxed);
    }

    const WorkPool::PieceFn piece;
    void* const context;
    const std::size_t n;
    const unsigned depth;
    const std::size_t pieces;
    const std::size_t share_count;
    Share inline_shares[kInlineShares];
    std::unique_ptr<Share[]> heap_shares;
    Share* shares;

    alignas(64) std::atomic<std::size_t> finished{0};
    alignas(64) std::atomic<std::size_t> helpers{0};
    std::exception_ptr error;  // the first exception a piece threw (pool lock)
    Job* prev = nullptr;       // the job list (pool lock)
    Job* next = nullptr;

    // Set to 1 when the last piece finishes; the caller sleeps on it.
    FutexWord done{0};
    std::atomic<bool> caller_sleeping{false};

    bool has_pieces() const {
        for (std::size_t r = 0; r < share_count; ++r)
            if (!shares[r].empty()) return true;
        return false;
    }

    bool take(std::size_t runner, std::size_t& piece_index) {
        if (runner < share_count && shares[runner].take_front(piece_index)) return true;
        for (std::size_t k = 1; k <= share_count; ++k)
            if (shares[(runner + k) % share_count].take_back(piece_index)) return true;
        return false;
    }

    void finish(std::size_t count) {
        if (count == 0 || finished.fetch_add(count, std::memory_order_acq_rel) + count != pieces) return;
        done.store(1, std::memory_order_seq_cst);
        if (caller_sleeping.load(std::memory_order_seq_cst)) futex_wake(done, 1);
    }

    // After a piece threw: the pieces not yet taken count as finished without running.
    void drop_untaken() {
        std::size_t dropped = 0;
        for (std::size_t r = 0; r < share_count; ++r) dropped += shares[r].drop();
        finish(dropped);
    }
};

}  // namespace

// The pool's state. One lock guards the job list; pieces run outside it.
class PoolCore {
public:
    explicit PoolCore(std::size_t target) : m_target(target), m_runners(target) {}

    std::size_t runners() const noexcept { return m_runners.load(std::memory_order_relaxed); }

    void run_job(std::size_t n, WorkPool::PieceFn piece, void* context, std::size_t max_pieces);

    void before_fork();
    void after_fork();

private:
    void enter_gate();
    void leave_gate();
    void ensure_workers();
    std::size_t start_workers(std::size_t count);
    void stop_workers();
    static void* worker_entry(void* arg);
    void worker_loop(std::size_t runner);
    // The job list, under m_lock: a job goes in at the back and out from anywhere.
    void list_last(Job& job);
    void unlist(Job& job);
    // Runs pieces of `job` until none is left to take.
    void run_pieces(Job& job, std::size_t runner);
    // Until every piece has finished and no worker holds the job any more; unlists it.
    void wait_for(Job& job);

    const std::size_t m_target;          // the worker-count setting
    std::atomic<std::size_t> m_runners;  // workers running plus the caller

    SpinLock m_lock;
    Job* m_first = nullptr;
    Job* m_last = nullptr;

    FutexWord m_signal{0};  // bumped when a job arrives and to stop the workers
    std::atomic<std::uint32_t> m_sleepers{0};
    std::atomic<bool> m_stop{false};

    std::mutex m_start_mutex;  // starting the workers; m_threads
    std::atomic<bool> m_started{false};
    std::vector<pthread_t> m_threads;

    // Fork gate: closed by the fork handler; m_in_flight counts the calls past it.
    FutexWord m_gate_closed{0};
    FutexWord m_in_flight{0};
    bool m_fork_skipped = false;
};

namespace {

PoolCore* g_core = nullptr;  // set once by WorkPool's constructor

extern "C" void pool_before_fork() noexcept { g_core->before_fork(); }
extern "C" void pool_after_fork() noexcept { g_core->after_fork(); }

}  // namespace

std::size_t thread_stack_size_setting() {
    static const std::size_t size = [] {
        std::size_t n = kDefaultStackSize;
        read_positive_setting("KELVARIN_THREAD_STACK_SIZE", n);
        // Below the system's minimum no thread could start at all; whole pages, as some
        // systems demand.
        const long min_stack = ::sysconf(_SC_THREAD_STACK_MIN);
        std::size_t floor = kMinStackSize;
        if (min_stack > 0 && static_cast<std::size_t>(min_stack) > floor) floor = static_cast<std::size_t>(min_stack);
        if (n < floor) n = floor;
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) {
            const auto p = static_cast<std::size_t>(page);
            std::size_t rounded;
            if (!__builtin_add_overflow(n, p - 1, &rounded)) n = rounded / p * p;
        }
        return n;
    }();
    return size;
}

void PoolCore::enter_gate() {
    for (;;) {
        m_in_flight.fetch_add(1, std::memory_order_seq_cst);
        if (m_gate_closed.load(std::memory_order_seq_cst) == 0) return;
        leave_gate();
        while (m_gate_closed.load(std::memory_order_seq_cst) != 0) futex_wait(m_gate_closed, 1);
    }
}

void PoolCore::leave_gate() {
    if (m_in_flight.fetch_sub(1, std::memory_order_seq_cst) == 1 && m_gate_closed.load(std::memory_order_seq_cst) != 0)
        futex_wake(m_in_flight, INT_MAX);
}

void PoolCore::ensure_workers() {
    if (m_started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(m_start_mutex);
    if (m_started.load(std::memory_order_relaxed)) return;
    const std::size_t wanted = m_target - 1;  // the calling thread is one of the runners
    std::size_t started = start_workers(wanted);
    if (started < wanted && started > 0) {
        // Short of threads or stack memory: keep half of what started as a margin for what
        // the process allocates later.
        stop_workers();
        started = start_workers(started / 2);
    }
    m_runners.store(1 + started, std::memory_order_relaxed);
    m_started.store(true, std::memory_order_release);
}

std::size_t PoolCore::start_workers(std::size_t count) {
    m_threads.reserve(count);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, thread_stack_size_setting());
    for (std::size_t runner = 1; runner <= count; ++runner) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, &PoolCore::worker_entry, reinterpret_cast<void*>(runner)) != 0) break;
        m_threads.push_back(thread);
    }
    pthread_attr_destroy(&attr);
    return m_threads.size();
}

void PoolCore::stop_workers() {
    m_stop.store(true, std::memory_order_seq_cst);
    m_signal.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(m_signal, INT_MAX);
    for (pthread_t thread : m_threads) pthread_join(thread, nullptr);
    m_threads.clear();
    m_stop.store(false, std::memory_order_seq_cst);
}

void* PoolCore::worker_entry(void* arg) {
    g_core->worker_loop(reinterpret_cast<std::size_t>(arg));
    return nullptr;
}

void PoolCore::worker_loop(std::size_t runner) {
    RunnerMark mark(runner);
    for (;;) {
        const std::uint32_t seen = m_signal.load(std::memory_order_seq_cst);
        if (m_stop.load(std::memory_order_seq_cst)) return;
        Job* job = nullptr;
        {
            std::lock_guard<SpinLock> lock(m_lock);
            for (Job* j = m_first; j != nullptr; j = j->next) {
                if (!j->has_pieces()) continue;
                job = j;
                j->helpers.fetch_add(1, std::memory_order_relaxed);
                // Concurrent calls take turns: the job served goes to the back of the list.
                if (j != m_last) {
                    unlist(*j);
                    list_last(*j);
                }
                break;
            }
        }
        if (job != nullptr) {
            run_pieces(*job, runner);
            job->helpers.fetch_sub(1, std::memory_order_release);  // the last touch of the job
            continue;
        }
        if (spin_until_changed(m_signal, seen)) continue;
        m_sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (m_signal.load(std::memory_order_seq_cst) == seen) futex_wait(m_signal, seen);
        m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void PoolCore::list_last(Job& job) {
    job.prev = m_last;
    job.next = nullptr;
    (m_last ? m_last->next : m_first) = &job;
    m_last = &job;
}

void PoolCore::unlist(Job& job) {
    (job.prev ? job.prev->next : m_first) = job.next;
    (job.next ? job.next->prev : m_last) = job.prev;
}

void PoolCore::run_pieces(Job& job, std::size_t runner) {
    std::size_t ran = 0;
    for (std::size_t piece; job.take(runner, piece); ++ran) {
        const auto [begin, end] = leaf_range(job.n, job.depth, piece);
        try {
            job.piece(job.context, begin, end, piece);
        } catch (...) {
            {
                std::lock_guard<SpinLock> lock(m_lock);
                if (!job.error) job.error = std::current_exception();
            }
            job.drop_untaken();
        }
    }
    job.finish(ran);
}

void PoolCore::wait_for(Job& job) {
    while (job.done.load(std::memory_order_acquire) == 0) {
        if (spin_until_changed(job.done, 0)) break;
        job.caller_sleeping.store(true, std::memory_order_seq_cst);
        if (job.done.load(std::memory_order_seq_cst) == 0) futex_wait(job.done, 0);
        job.caller_sleeping.store(false, std::memory_order_seq_cst);
    }
    {
        std::lock_guard<SpinLock> lock(m_lock);
        unlist(job);
    }
    // Unlisted, so no new helper comes; the present ones are past their last piece.
    for (unsigned i = 1; job.helpers.load(std::memory_order_acquire) != 0; ++i) spin_step(i);
}

void PoolCore::run_job(std::size_t n, WorkPool::PieceFn piece, void* context, std::size_t max_pieces) {
    // A piece that calls the pool again runs the inner job itself.
    if (t_runner != kNotRunning) return piece(context, 0, n, 0);
    enter_gate();
    struct GateExit {
        PoolCore* core;
        ~GateExit() { core->leave_gate(); }
    } gate_exit{this};
    ensure_workers();
    RunnerMark mark(kCallerRunner);
    const std::size_t width = runners();
    const unsigned depth = split_depth(n, width, max_pieces);
    if (depth == 0) return piece(context, 0, n, 0);

    Job job(piece, context, n, depth, width);
    {
        std::lock_guard<SpinLock> lock(m_lock);
        list_last(job);
    }
    m_signal.fetch_add(1, std::memory_order_seq_cst);
    if (const std::uint32_t sleeping = m_sleepers.load(std::memory_order_seq_cst); sleeping != 0)
        futex_wake(m_signal, static_cast<int>(std::min<std::size_t>(sleeping, job.pieces - 1)));
    run_pieces(job, kCallerRunner);
    wait_for(job);
    if (job.error) std::rethrow_exception(job.error);
}

void PoolCore::before_fork() {
    // A fork from inside a piece cannot wait for its own call; nothing is stopped then.
    m_fork_skipped = t_runner != kNotRunning;
    if (m_fork_skipped) return;
    m_gate_closed.store(1, std::memory_order_seq_cst);
    for (std::uint32_t calls; (calls = m_in_flight.load(std::memory_order_seq_cst)) != 0;)
        futex_wait(m_in_flight, calls);
    std::lock_guard<std::mutex> lock(m_start_mutex);
    stop_workers();
    m_started.store(false, std::memory_order_relaxed);
}

void PoolCore::after_fork() {
    if (m_fork_skipped) return;
    m_gate_closed.store(0, std::memory_order_seq_cst);
    futex_wake(m_gate_closed, INT_MAX);
}

WorkPool::WorkPool() : m_core(new PoolCore(worker_count_setting())) {
    g_core = m_core;
    // Parent and child alike reopen the gate; the next pooled call starts new workers.
    pthread_atfork(&pool_before_fork, &pool_after_fork, &pool_after_fork);
}

WorkPool& WorkPool::get() {
    // Never destroyed: workers may still be parked when the process exits.
    static WorkPool* pool = new WorkPool();
    return *pool;
}

std::size_t WorkPool::worker_count() const noexcept { return m_core->runners(); }

std::size_t WorkPool::planned_piece_count(std::size_t n) const noexcept {
    return std::size_t{1} << split_depth(n, m_core->runners(), SIZE_MAX);
}

void WorkPool::run_job(std::size_t n, PieceFn piece, void* context, std::size_t max_pieces) {
    m_core->run_job(n, piece, context, max_pieces);
}

}  // namespace kelvarin
