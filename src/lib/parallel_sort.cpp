#include "lib/parallel_sort.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "binding/arguments.hpp"
#include "binding/fault.hpp"
#include "binding/foreign_exception.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "binding/work_pool.hpp"
#include "lib/integer_sort.hpp"

namespace kelvarin {
namespace {

// Logical processors available to the process, or 0 when the system cannot say.
std::size_t available_processors() {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<std::size_t>(count);
        if (err != EINVAL) return 0;  // EINVAL: the mask is wider than this set
    }
    return 0;
}

std::string os_error_text(int err) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

struct ChunkTask {
    std::int64_t* data;
    std::size_t length;
    std::int64_t* copy;        // where the sorted chunk is copied, in the merge buffer, or null
    std::exception_ptr error;  // set by the chunk's thread, read after it is joined
};

// Nothing may unwind out of a thread's start routine: whatever the sort throws is carried
// back to the caller through the task.
extern "C" void* run_chunk_task(void* opaque) {
    auto* task = static_cast<ChunkTask*>(opaque);
    try {
        quicksort_in_place(task->data, task->length);
        // The copy of the runs, made here so that the merge buffer's pages are first
        // touched in parallel rather than by the first merge pass.
        if (task->copy != nullptr) std::copy(task->data, task->data + task->length, task->copy);
    } catch (...) {
        if (handling_foreign_exception()) throw;
        task->error = std::current_exception();
    }
    return nullptr;
}

// Owns the started chunk threads: every one is joined before the scope ends, on every
// path out of it, so no thread outlives the call and the chunk writes are ordered before
// anything the caller reads next.
class ChunkThreadScope {
public:
    explicit ChunkThreadScope(std::size_t capacity) { m_threads.reserve(capacity); }
    ChunkThreadScope(const ChunkThreadScope&) = delete;
    ChunkThreadScope& operator=(const ChunkThreadScope&) = delete;
    ~ChunkThreadScope() { join_all(); }

    // Starts one thread on `task`; returns 0 or the system's error code.
    int start(ChunkTask& task) {
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc != 0) return rc;
        rc = set_stack_size(attr);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, &run_chunk_task, &task);
        pthread_attr_destroy(&attr);
        if (rc == 0) m_threads.push_back(thread);  // capacity reserved: cannot throw
        return rc;
    }

    void join_all() noexcept {
        for (pthread_t thread : m_threads) pthread_join(thread, nullptr);
        m_threads.clear();
    }

private:
    static int set_stack_size(pthread_attr_t& attr) {
        return pthread_attr_setstacksize(&attr, thread_stack_size_setting());
    }

    std::vector<pthread_t> m_threads;
};

// Sorts each chunk on its own thread, which then copies it to the same place in `copy`
// unless that is null; returns after every started thread has ended.
void sort_chunks_on_threads(std::int64_t* data, std::int64_t* copy, std::size_t n, std::size_t chunk_length,
                            std::size_t chunks) {
    std::vector<ChunkTask> tasks;
    tasks.reserve(chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t start = i * chunk_length;
        tasks.push_back(ChunkTask{data + start, std::min(chunk_length, n - start),
                                  copy != nullptr ? copy + start : nullptr, nullptr});
    }
    int spawn_error = 0;
    {
        ChunkThreadScope scope(chunks);
        for (ChunkTask& task : tasks) {
            spawn_error = scope.start(task);
            if (spawn_error != 0) break;
        }
        scope.join_all();
    }
    if (spawn_error != 0) fault("failed to spawn thread: " + os_error_text(spawn_error));
    for (ChunkTask& task : tasks) {
        if (!task.error) continue;
        try {
            std::rethrow_exception(task.error);  // anything but a fault (out of memory) passes on as it is
        } catch (const Fault&) {
            // Its diagnostic was written on the chunk's thread.
            fault("a scoped thread panicked");
        }
    }
}

}  // namespace

void parallel_sort_vector(std::vector<std::int64_t>& values) {
    const std::size_t n = values.size();
    if (n < PARALLEL_SORT_THRESHOLD) {
        quicksort_in_place(values.data(), n);
        return;
    }
    std::size_t threads = available_processors();
    if (threads == 0) threads = DEFAULT_SORT_THREADS;
    const std::size_t chunk_length = (n + threads - 1) / threads;
    const std::size_t chunks = (n + chunk_length - 1) / chunk_length;
    if (chunks == 1) {
        sort_chunks_on_threads(values.data(), nullptr, n, chunk_length, chunks);
        return;
    }
    // The other buffer of the merge passes, left uninitialised: the chunk threads copy the
    // sorted chunks into it. Should it not be had before the sort, it is asked for again
    // after it, so a failure to start a thread still comes before running out of memory.
    std::unique_ptr<std::int64_t[]> other(new (std::nothrow) std::int64_t[n]);
    sort_chunks_on_threads(values.data(), other.get(), n, chunk_length, chunks);
    if (!other) {
        other.reset(new std::int64_t[n]);
        std::copy(values.data(), values.data() + n, other.get());
    }

    // Pairwise merge passes: (1st, 2nd), (3rd, 4th), ..., an odd last run carried over.
    // Runs are kept as boundaries and each pass writes into the other of two buffers. Both
    // hold the sorted chunks, so the first pass reads the one that makes the last pass
    // write into `values`.
    std::size_t passes = 0;
    for (std::size_t runs = chunks; runs > 1; runs = (runs + 1) / 2) ++passes;
    std::int64_t* src = passes % 2 == 1 ? other.get() : values.data();
    std::int64_t* dst = passes % 2 == 1 ? values.data() : other.get();
    std::vector<std::size_t> bounds;
    bounds.reserve(chunks + 1);
    for (std::size_t i = 0; i < chunks; ++i) bounds.push_back(i * chunk_length);
    bounds.push_back(n);
    while (bounds.size() > 2) {
        const std::size_t runs = bounds.size() - 1;
        std::vector<std::size_t> next;
        next.reserve(runs / 2 + 2);
        std::size_t r = 0;
        for (; r + 1 < runs; r += 2) {
            const std::size_t a = bounds[r];
            const std::size_t b = bounds[r + 1];
            const std::size_t c = bounds[r + 2];
            merge_sorted_runs(src + a, b - a, src + b, c - b, dst + a);
            next.push_back(a);
        }
        if (r < runs) {
            std::copy(src + bounds[r], src + n, dst + bounds[r]);
            next.push_back(bounds[r]);
        }
        next.push_back(n);
        bounds.swap(next);
        std::swap(src, dst);
    }
}

namespace {
constexpr Parameter kArrParameter[] = {{"arr"}};
}  // namespace

constexpr ArgumentSpec kParallelSortSpec{"parallel_sort", kArrParameter};

CallOutcome parallel_sort_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kParallelSortSpec, call));
    KV_TRY(values, args.convert(0, extract_int_list));
    without_gil([&] { parallel_sort_vector(values); });
    return int64s_to_list(values);
}

}  // namespace kelvarin
