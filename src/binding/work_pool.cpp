#include "binding/work_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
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

std::size_t worker_count_setting(std::size_t processors) {
    std::size_t n = 0;
    if (!read_positive_setting("KELVARIN_NUM_THREADS", n)) n = processors;
    return n < kMaxWorkers ? n : kMaxWorkers;
}

// Whether the system could map a stack of `size` bytes now, the way the thread library maps
// one (readable and writable, counted against the commit limit).
bool stack_can_be_mapped(std::size_t size) {
    void* probe = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (probe == MAP_FAILED) return false;
    ::munmap(probe, size);
    return true;
}

// KELVARIN_THREAD_STACK_SIZE, raised to a stack the system can start (its minimum, whole
// pages, as some systems demand); a size it could never map (2^63, or far beyond memory)
// falls back to the default, so the pool and parallel_sort still get their threads.
std::size_t stack_size_setting() {
    std::size_t n = kDefaultStackSize;
    read_positive_setting("KELVARIN_THREAD_STACK_SIZE", n);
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
    if (n != kDefaultStackSize && !stack_can_be_mapped(n)) n = kDefaultStackSize;
    return n;
}

// Read by WorkPool::make, with the interpreter lock held; a plain word, so no guard of a
// function-local static can be copied half-set into a child.
std::size_t g_stack_size = kDefaultStackSize;

#ifdef KELVARIN_POOL_WINDOW_HOOKS
#define KV_POOL_WINDOW(window) pool_window_hook(PoolWindow::window)
#else
#define KV_POOL_WINDOW(window) static_cast<void>(0)
#endif

// Every signal held back on this thread for the scope's length, then the thread's own mask
// again. For the few steps of a pooled call that a fork from a signal handler must not land
// in. The signals of a fault stay open: held back, the kernel ends the process without its
// crash handler, and a process in a fault is past waiting for its fork.
class SignalsHeld {
public:
    SignalsHeld() noexcept {
        sigset_t held;
        sigfillset(&held);
        for (int fault_signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&held, fault_signal);
        pthread_sigmask(SIG_SETMASK, &held, &m_before);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    const sigset_t& before() const noexcept { return m_before; }

private:
    sigset_t m_before;
};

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

// A lock whose waiters sleep, for the fork handlers (one of them may wait there for the
// calls in flight). A futex word, so the child can simply reset it.
class FutexLock {
public:
    void lock() noexcept {
        std::uint32_t seen = 0;
        if (m_word.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
        if (seen != 2) seen = m_word.exchange(2, std::memory_order_acquire);
        while (seen != 0) {
            futex_wait(m_word, 2);
            seen = m_word.exchange(2, std::memory_order_acquire);
        }
    }
    void unlock() noexcept {
        if (m_word.exchange(0, std::memory_order_release) == 2) futex_wake(m_word, 1);
    }
    void reset() noexcept { m_word.store(0, std::memory_order_relaxed); }

private:
    FutexWord m_word{0};  // 0 free, 1 held, 2 held with waiters
};

// Guards a few dozen instructions at a time, taken by every runner many times per call: a
// lock that puts its waiters to sleep would cost more than the work it guards.
class SpinLock {
public:
    void lock() noexcept {
        while (m_held.exchange(true, std::memory_order_acquire))
            for (unsigned i = 1; m_held.load(std::memory_order_relaxed); ++i) spin_step(i);
    }
    void unlock() noexcept { m_held.store(false, std::memory_order_release); }
    void reset() noexcept { m_held.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_held{false};
};

constexpr std::size_t kNotRunning = SIZE_MAX;
// The runner index of this thread while it runs a piece or serves as a worker.
// The thread-locals the fork handlers read are initial-exec, a load off the thread pointer:
// the general model's lookup may allocate on a thread's first touch, which a fork from a
// signal handler must not do.
constinit thread_local std::size_t t_runner __attribute__((tls_model("initial-exec"))) = kNotRunning;

struct RunnerMark {
    explicit RunnerMark(std::size_t runner) { t_runner = runner; }
    ~RunnerMark() { t_runner = kNotRunning; }
    RunnerMark(const RunnerMark&) = delete;
    RunnerMark& operator=(const RunnerMark&) = delete;
};

constexpr std::size_t kCallerRunner = 0;

// How many of one thread's calls are inside the fork gate, in a word of that thread's own
// that only it writes, with one store per change. A fork taken on the thread itself (from a
// signal handler) then reads exactly whether its own call is inside: one count shared by all
// threads, beside a mark of this thread's, would leave an instruction between the two where
// the handler could not tell. Never freed: the slot of a thread that ended goes to the next
// thread that makes its first pooled call.
struct GateSlot {
    alignas(64) FutexWord calls{0};
    std::atomic<bool> owned{true};
    GateSlot* next = nullptr;  // the pool's list of slots; set before the slot is listed
};

// This thread's slot once it made a pooled call. A plain word: a fork handler run on this
// thread from a signal handler reads it without any guard.
constinit thread_local GateSlot* t_gate_slot __attribute__((tls_model("initial-exec"))) = nullptr;

// Hands the slot back when its thread ends; touched only when the slot is taken, since its
// first touch on a thread registers the thread-exit call (and may allocate).
struct GateSlotReturn {
    GateSlot* slot = nullptr;
    ~GateSlotReturn() {
        if (slot == nullptr) return;
        t_gate_slot = nullptr;
        slot->owned.store(false, std::memory_order_release);
    }
};
thread_local GateSlotReturn t_gate_slot_return;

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

// How often [0, n) is halved for `width` threads that run at once, into at most max_pieces
// pieces.
unsigned split_depth(std::size_t n, std::size_t width, std::size_t max_pieces) {
    if (width <= 1) return 0;
    const std::size_t wanted = width * kPiecesPerRunner;
    unsigned depth = 0;
    while ((std::size_t{2} << depth) <= n && (std::size_t{2} << depth) <= max_pieces && depth < 31 &&
           ((std::size_t{1} << depth) < wanted || (n >> depth) > kLongPiece))
        ++depth;
    return depth;
}

// A share of a job: the pieces [front, back), packed in one word. A job has one share per
// thread it can use at once (never one per worker); its owner takes from the front, so each
// walks one contiguous run of memory, and a thread whose share is empty takes from the back
// of another's.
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

    Job(WorkPool::PieceFn p, void* c, std::size_t len, unsigned d, std::size_t width)
        : piece(p), context(c), n(len), depth(d), pieces(std::size_t{1} << d),
          share_count(std::min(width, pieces)) {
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
    std::string fault_reports; // the pieces' fault reports, not yet written (pool lock)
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

    // A runner takes from its own share first (the same one call after call, so that a
    // small call's data stays in that processor's cache; runners past the shares double up),
    // then from the back of the others'.
    bool take(std::size_t runner, std::size_t& piece_index) {
        const std::size_t own = runner % share_count;
        if (shares[own].take_front(piece_index)) return true;
        for (std::size_t k = 1; k < share_count; ++k)
            if (shares[(own + k) % share_count].take_back(piece_index)) return true;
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

constexpr std::uint32_t kNotStarted = 0, kStarting = 1, kStarted = 2;

}  // namespace

// The pool's state. One lock guards the job list; pieces run outside it. Every word that a
// thread other than a forking one can hold or count is one the child's handler resets.
class PoolCore {
public:
    PoolCore(std::size_t target, std::size_t processors)
        : m_target(target), m_processors(processors), m_runners(target) {}

    std::size_t runners() const noexcept { return m_runners.load(std::memory_order_relaxed); }
    // Threads a call can use at once: the runners, at most one per usable processor.
    std::size_t width() const noexcept { return std::min(runners(), m_processors); }

    void run_job(std::size_t n, WorkPool::PieceFn piece, void* context, std::size_t max_pieces);

    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

private:
    // This thread's gate slot, taken at its first pooled call.
    GateSlot& gate_slot() {
        if (GateSlot* slot = t_gate_slot) [[likely]] return *slot;
        return take_gate_slot();
    }
    GateSlot& take_gate_slot();
    GateSlot& take_gate_slot_between_forks();  // under m_fork_lock, with no fork in progress
    void enter_gate(GateSlot& slot);
    void leave_gate(GateSlot& slot);
    void ensure_workers();
    void start_all_workers();
    std::size_t start_workers(std::size_t count);
    void stop_workers();
    static void* worker_entry(void* arg);
    void worker_loop(std::size_t runner);
    // Sleepers woken for a new job of `pieces` pieces: those the job can use, less the
    // workers awake already.
    void wake_for(std::size_t pieces);
    // The job list, under m_lock: a job goes in at the back and out from anywhere.
    void list_last(Job& job);
    void unlist(Job& job);
    // Runs pieces of `job` on `runner` until none is left to take.
    void run_pieces(Job& job, std::size_t runner);
    // Until every piece has finished and no worker holds the job any more; unlists it.
    void wait_for(Job& job);

    const std::size_t m_target;          // the worker-count setting
    const std::size_t m_processors;      // usable processors when the pool was made
    std::atomic<std::size_t> m_runners;  // workers running plus the caller

    SpinLock m_lock;
    Job* m_first = nullptr;
    Job* m_last = nullptr;

    FutexWord m_signal{0};  // bumped when a job arrives and to stop the workers
    std::atomic<std::size_t> m_sleepers{0};
    std::atomic<bool> m_stop{false};

    // kNotStarted, kStarting (one caller starts the workers; m_threads is its own), kStarted.
    std::atomic<std::uint32_t> m_start{kNotStarted};
    // Workers past their start-up (the thread library's and any allocator's set-up for a new
    // thread), counted by the workers themselves.
    FutexWord m_workers_ready{0};
    std::vector<pthread_t> m_threads;
    // The signals the starting caller had blocked: the workers start with every signal
    // blocked, as their starter is then, and take these once past their start-up.
    sigset_t m_worker_signals{};

    // Fork gate: closed by the first of the forks in progress (m_forks, under m_fork_lock)
    // and opened by the last; each thread's slot counts its calls past it.
    FutexWord m_gate_closed{0};
    std::atomic<GateSlot*> m_slots{nullptr};  // pushed at the front under m_fork_lock, never shortened
    FutexLock m_fork_lock;
    std::size_t m_forks = 0;
};

namespace {

// Set once by WorkPool::make; the fork handlers are registered before it is set and do
// nothing until then.
std::atomic<PoolCore*> g_core{nullptr};
WorkPool* g_pool = nullptr;
bool g_handlers_registered = false;

// A fork taken from inside a piece cannot wait for its own call: its handlers do nothing.
constinit thread_local bool t_fork_skipped __attribute__((tls_model("initial-exec"))) = false;

extern "C" void pool_before_fork() noexcept {
    if (PoolCore* core = g_core.load(std::memory_order_acquire)) core->before_fork();
}
extern "C" void pool_after_fork_in_parent() noexcept {
    if (PoolCore* core = g_core.load(std::memory_order_acquire)) core->after_fork_in_parent();
}
extern "C" void pool_after_fork_in_child() noexcept {
    if (PoolCore* core = g_core.load(std::memory_order_acquire)) core->after_fork_in_child();
}

}  // namespace

std::size_t thread_stack_size_setting() noexcept { return g_stack_size; }

// Once per thread, and it allocates (the slot, the thread-exit record): never while a fork
// is in progress, which would copy the allocator in the middle of it into the child (a
// sanitizer's allocator is not fork-safe), nor under a fork from this thread's own signal
// handlers, which would find that allocator's lock held by the thread it runs on.
GateSlot& PoolCore::take_gate_slot() {
    for (;;) {
        {
            SignalsHeld held;
            std::lock_guard<FutexLock> lock(m_fork_lock);
            if (m_forks == 0) return take_gate_slot_between_forks();
        }
        while (m_gate_closed.load(std::memory_order_seq_cst) != 0) futex_wait(m_gate_closed, 1);
    }
}

GateSlot& PoolCore::take_gate_slot_between_forks() {
    GateSlot* slot = nullptr;
    for (GateSlot* s = m_slots.load(std::memory_order_acquire); s != nullptr && slot == nullptr; s = s->next) {
        bool owned = false;
        if (s->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) slot = s;
    }
    if (slot == nullptr) {
        slot = new GateSlot;
        slot->next = m_slots.load(std::memory_order_relaxed);
        m_slots.store(slot, std::memory_order_release);
    }
    t_gate_slot_return.slot = slot;
    t_gate_slot = slot;
    return *slot;
}

// Only this thread writes its count, so a load and a store do: a signal handler that runs
// between them and makes a pooled call of its own leaves the count as it found it.
void PoolCore::enter_gate(GateSlot& slot) {
    for (;;) {
        slot.calls.store(slot.calls.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        if (m_gate_closed.load(std::memory_order_seq_cst) == 0) return;
        KV_POOL_WINDOW(entering_a_closed_gate);
        leave_gate(slot);
        while (m_gate_closed.load(std::memory_order_seq_cst) != 0) futex_wait(m_gate_closed, 1);
    }
}

void PoolCore::leave_gate(GateSlot& slot) {
    slot.calls.store(slot.calls.load(std::memory_order_relaxed) - 1, std::memory_order_seq_cst);
    if (m_gate_closed.load(std::memory_order_seq_cst) != 0) futex_wake(slot.calls, INT_MAX);
}

// Inside the gate, so no fork can copy a half-made start into a child. Callers that come
// while another starts the workers run their call with what is there.
void PoolCore::ensure_workers() {
    if (m_start.load(std::memory_order_acquire) != kNotStarted) return;
    // The start takes no signal on this thread: a fork from a handler here would have to wait
    // for workers in their start-up that this very thread is still creating. A signal that
    // comes meanwhile is taken once every worker is past it.
    SignalsHeld held;
    std::uint32_t state = kNotStarted;
    if (!m_start.compare_exchange_strong(state, kStarting, std::memory_order_acq_rel)) return;
    m_worker_signals = held.before();
    start_all_workers();
}

void PoolCore::start_all_workers() {
    const std::size_t wanted = m_target - 1;  // the calling thread is one of the runners
    std::size_t started = start_workers(wanted);
    if (started < wanted && started > 0) {
        // Short of threads or stack memory: keep half of what started as a margin for what
        // the process allocates later.
        stop_workers();
        started = start_workers(started / 2);
    }
    // The call stays in the gate until every worker is past its start-up: a fork then never
    // copies a thread in the middle of it, whose locks (an allocator's that is not fork-safe,
    // say) the child would find held for ever.
    for (std::uint32_t ready; (ready = m_workers_ready.load(std::memory_order_seq_cst)) < started;)
        futex_wait(m_workers_ready, ready);
    m_runners.store(1 + started, std::memory_order_relaxed);
    m_start.store(kStarted, std::memory_order_release);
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
        if (runner == 1) KV_POOL_WINDOW(starting_workers);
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
    m_workers_ready.store(0, std::memory_order_seq_cst);
    m_stop.store(false, std::memory_order_seq_cst);
}

void* PoolCore::worker_entry(void* arg) {
    g_core.load(std::memory_order_acquire)->worker_loop(reinterpret_cast<std::size_t>(arg));
    return nullptr;
}

void PoolCore::worker_loop(std::size_t runner) {
    RunnerMark mark(runner);
    m_workers_ready.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(m_workers_ready, 1);
    pthread_sigmask(SIG_SETMASK, &m_worker_signals, nullptr);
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

void PoolCore::wake_for(std::size_t pieces) {
    const std::size_t sleeping = m_sleepers.load(std::memory_order_seq_cst);
    if (sleeping == 0) return;
    const std::size_t workers = runners() - 1;
    const std::size_t awake = workers > sleeping ? workers - sleeping : 0;
    const std::size_t wanted = std::min(pieces, width()) - 1;
    if (wanted > awake) futex_wake(m_signal, static_cast<int>(std::min(wanted - awake, sleeping)));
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
    std::string reports;
    {
        HeldFaultReports held(reports);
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
    }
    // Before the last finish: the caller may leave with the job once every piece is done.
    if (!reports.empty()) {
        std::lock_guard<SpinLock> lock(m_lock);
        try {
            job.fault_reports += reports;
        } catch (...) {
            // Out of memory: the report is lost, the fault itself still reaches the caller.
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
    // A fork waits at the gate for the calls inside it, so nothing inside may wait on I/O:
    // the pieces' fault reports are held and written once the call is out of the gate.
    std::string reports;
    struct WriteReports {
        std::string& text;
        ~WriteReports() {
            if (!text.empty()) write_stderr(text);
        }
    } write_reports{reports};
    GateSlot& slot = gate_slot();
    enter_gate(slot);
    struct GateExit {
        PoolCore* core;
        GateSlot& slot;
        ~GateExit() { core->leave_gate(slot); }
    } gate_exit{this, slot};
    ensure_workers();
    RunnerMark mark(kCallerRunner);
    HeldFaultReports held(reports);
    const std::size_t threads = width();
    const unsigned depth = split_depth(n, threads, max_pieces);
    if (depth == 0) return piece(context, 0, n, 0);

    Job job(piece, context, n, depth, threads);
    {
        std::lock_guard<SpinLock> lock(m_lock);
        list_last(job);
    }
    m_signal.fetch_add(1, std::memory_order_seq_cst);
    wake_for(job.pieces);
    run_pieces(job, kCallerRunner);
    wait_for(job);
    reports += job.fault_reports;
    if (job.error) std::rethrow_exception(job.error);
}

// Waits only for the pooled calls in flight. Those never block: their pieces are native code
// that takes no interpreter lock and does no I/O (fault reports are held until the call has
// left the gate), and the calls that come meanwhile wait outside the gate.
//
// A fork taken on a thread whose own call is inside the gate (from a signal handler) waits
// for the others' calls alone: its own goes on once the handler returns. That call is then
// not running its job (while it does, the thread is a runner and the handlers do nothing)
// nor starting the workers (the start takes no signal), so none of its pieces is running
// and no worker is in its start-up.
void PoolCore::before_fork() {
    t_fork_skipped = t_runner != kNotRunning;
    if (t_fork_skipped) return;
    {
        std::lock_guard<FutexLock> lock(m_fork_lock);
        if (m_forks++ == 0) m_gate_closed.store(1, std::memory_order_seq_cst);
    }
    // Every fork waits, and outside the lock: a fork taken inside a call may come while another
    // fork waits for that very call.
    const GateSlot* own = t_gate_slot;
    for (GateSlot* slot = m_slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        if (slot == own) continue;
        for (std::uint32_t calls; (calls = slot->calls.load(std::memory_order_seq_cst)) != 0;)
            futex_wait(slot->calls, calls);
    }
}

void PoolCore::after_fork_in_parent() {
    if (t_fork_skipped) return;
    std::lock_guard<FutexLock> lock(m_fork_lock);
    if (--m_forks != 0) return;  // another fork is still in progress
    m_gate_closed.store(0, std::memory_order_seq_cst);
    futex_wake(m_gate_closed, INT_MAX);
}

void PoolCore::after_fork_in_child() {
    if (t_fork_skipped) return;
    // Only the forking thread lives on: no worker, no other call in flight, no fork in
    // progress. A thread copied in the middle of the gate's raise and fall, of the job list's
    // lock or of a sleep leaves a count that nothing would undo; the parent's thread handles
    // mean nothing here. The forking thread keeps its own count, for the call its signal
    // handler may return to; the other threads' slots go free.
    m_threads.clear();
    m_start.store(kNotStarted, std::memory_order_relaxed);
    m_workers_ready.store(0, std::memory_order_relaxed);
    m_runners.store(m_target, std::memory_order_relaxed);
    m_lock.reset();
    m_first = m_last = nullptr;
    m_sleepers.store(0, std::memory_order_relaxed);
    m_stop.store(false, std::memory_order_relaxed);
    const GateSlot* own = t_gate_slot;
    for (GateSlot* slot = m_slots.load(std::memory_order_relaxed); slot != nullptr; slot = slot->next) {
        if (slot == own) continue;
        slot->calls.store(0, std::memory_order_relaxed);
        slot->owned.store(false, std::memory_order_relaxed);
    }
    m_gate_closed.store(0, std::memory_order_relaxed);
    m_fork_lock.reset();
    m_forks = 0;
}

void WorkPool::make() {
    if (g_pool != nullptr) return;
    const std::size_t processors = usable_processor_count();
    const std::size_t workers = worker_count_setting(processors);
    g_stack_size = stack_size_setting();
    // The handlers come first: a fork from another thread at any later point runs them (a
    // fork before the core is published finds nothing to do).
    if (!g_handlers_registered) {
        pthread_atfork(&pool_before_fork, &pool_after_fork_in_parent, &pool_after_fork_in_child);
        g_handlers_registered = true;
    }
    auto* core = new PoolCore(workers, processors);
    KV_POOL_WINDOW(making_the_pool);
    g_core.store(core, std::memory_order_release);
    g_pool = new WorkPool(core);  // never destroyed: workers may still be parked at exit
}

WorkPool& WorkPool::get() noexcept { return *g_pool; }

std::size_t WorkPool::worker_count() const noexcept { return m_core->runners(); }

std::size_t WorkPool::planned_piece_count(std::size_t n) const noexcept {
    return std::size_t{1} << split_depth(n, m_core->width(), SIZE_MAX);
}

void WorkPool::run_job(std::size_t n, PieceFn piece, void* context, std::size_t max_pieces) {
    m_core->run_job(n, piece, context, max_pieces);
}

}  // namespace kelvarin
