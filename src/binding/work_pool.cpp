#include "binding/work_pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <unistd.h>

#include <pthread.h>

#include <charconv>
#include <condition_variable>
#include <vector>
#include <cstdlib>
#include <memory>
#include <mutex>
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

std::size_t worker_count_setting() {
    std::size_t n = 0;
    if (!read_positive_setting("KELVARIN_NUM_THREADS", n)) {
        n = std::thread::hardware_concurrency();
        if (n == 0) n = 1;
    }
    return n < kMaxWorkers ? n : kMaxWorkers;
}

// The one-thread arena of a forked child, made again after each further fork. The workers
// of the parent do not exist in a child, so work there must never wait for them.
struct ChildArena {
    long pid = 0;
    tbb::task_arena* arena = nullptr;  // never destroyed
};
std::mutex g_child_mutex;
ChildArena g_child;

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

namespace {

struct ProbeGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

void* park_until_open(void* arg) {
    auto* gate = static_cast<ProbeGate*>(arg);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [gate] { return gate->open; });
    return nullptr;
}

// How many of `wanted` threads with the pool's stack size the system starts at once. The
// work-stealing library starts its workers later, from worker threads, where a refused
// start cannot be handed back to any caller and ends the process; probing here, on the
// calling thread, keeps the worker count to what can start.
std::size_t startable_threads(std::size_t wanted) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, thread_stack_size_setting());
    ProbeGate gate;
    std::vector<pthread_t> started;
    started.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, park_until_open, &gate) != 0) break;
        started.push_back(thread);
    }
    pthread_attr_destroy(&attr);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    for (pthread_t thread : started) pthread_join(thread, nullptr);
    return started.size();
}

std::size_t workers_that_can_start(std::size_t wanted) {
    const std::size_t extra = wanted - 1;  // the calling thread is one of the workers
    const std::size_t started = startable_threads(extra);
    if (started == extra) return wanted;
    // Short of threads or stack memory: keep half of what started as a margin for what the
    // process allocates later.
    return 1 + started / 2;
}

}  // namespace

WorkPool::WorkPool() : m_workers(workers_that_can_start(worker_count_setting())), m_owner_pid(::getpid()) {
    // The controls must outlive every worker, so they are never destroyed. The parallelism
    // limit counts the calling thread, so the pool starts m_workers - 1 threads of its own.
    new tbb::global_control(tbb::global_control::thread_stack_size, thread_stack_size_setting());
    new tbb::global_control(tbb::global_control::max_allowed_parallelism, m_workers);
}

WorkPool& WorkPool::get() {
    // Never destroyed: workers may still be parked when the process exits.
    static WorkPool* pool = new WorkPool();
    return *pool;
}

tbb::task_arena& WorkPool::calling_thread_arena() {
    if (tbb::task_arena* child = forked_child_arena()) return *child;
    // Released when the calling thread ends.
    thread_local std::unique_ptr<tbb::task_arena> arena;
    if (!arena) arena = std::make_unique<tbb::task_arena>(static_cast<int>(m_workers));
    return *arena;
}

tbb::task_arena* WorkPool::forked_child_arena() {
    const long pid = ::getpid();
    if (pid == m_owner_pid) return nullptr;
    std::lock_guard<std::mutex> lock(g_child_mutex);
    if (g_child.pid != pid) {
        g_child.arena = new tbb::task_arena(1);
        g_child.pid = pid;
    }
    return g_child.arena;
}

}  // namespace kelvarin
