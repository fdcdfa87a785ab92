// WorkPool: the process-wide work-stealing pool behind every parallel path, on plain
// threads of its own. Made at module initialisation, with the interpreter lock held, before
// any pooled call can run; its workers start together at the first pooled call (and again
// at the first after a fork, in the child). Call it only inside without_gil: pool code never
// touches Python objects. Any number of threads may call at once; each call is a job that
// the idle workers share.
//
// Every operation cuts the index range [0, n) into 2^d pieces, halving it d times at the
// middle (the left part takes floor(len/2)). d grows until there are four pieces per thread
// that can run at once (the workers and the caller, at most one per usable processor) and
// none is much longer than 16 Ki indices, short of an empty piece; one such thread gets one
// piece. Each piece walks its indices in increasing order on one thread; a thread takes its
// own share of the pieces in order, then what is left of the others'. The calling thread
// takes part and returns when every piece is done. A call wakes no more sleeping workers
// than its pieces can use, so its cost follows its pieces, not the worker count.
//
// A Fault (or std::bad_alloc) thrown by a piece reaches the caller as the same exception;
// the pieces not yet started are dropped. Never catch it on the worker side.
//
// Routines reach it through run_from_threshold and sum_from_threshold (below), which hold
// the threshold rule; only the unseeded draws, pooled at any length, call it directly:
//
//   run_from_threshold(n, [&](std::size_t b, std::size_t e) { for (i = b; i < e; ++i) out[i] = k(src[i]); });
//   double s = sum_from_threshold(n, [&](std::size_t i) { return a[i] * b[i]; });
//   run_from_threshold(rows, [&](std::size_t b, std::size_t e) { for (r = b; r < e; ++r) row(r); });
//
// Settings, each read once when the pool is made: KELVARIN_NUM_THREADS (a positive worker
// count, else one per logical processor the process may run on; at most 65,535) and
// KELVARIN_THREAD_STACK_SIZE (bytes, default 2 MiB; raised to the platform minimum, and a
// size the system cannot map falls back to the default).
//
// Fork: a fork handler closes a gate so that no new pooled call starts and waits for the
// calls in flight (they never need the interpreter lock); forks at once from several
// threads nest. The parent keeps its workers and reopens the gate when its last fork is
// done; the child, which has only the forking thread, resets every count of other threads
// and starts workers of its own at its next pooled call, with the same settings. A fork
// from a signal handler taken on a thread inside a pooled call waits for the other calls,
// never for its own; while that call runs its job (its pieces, or the wait for them) the
// handlers do nothing, so the child has the parent's pool as it was and must not return
// into the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/arith.hpp"
#include "binding/fault.hpp"

namespace kelvarin {

// Element (or row) count from which a routine takes its parallel path.
inline constexpr std::size_t PARALLEL_THRESHOLD = 10'000;

// The one comparison with PARALLEL_THRESHOLD; `count` is what the routine counts (elements,
// rows or points).
constexpr bool takes_pool_path(std::size_t count) noexcept { return count >= PARALLEL_THRESHOLD; }

// The thread stack-size setting in bytes (KELVARIN_THREAD_STACK_SIZE, default 2 MiB),
// also used by the threads that parallel_sort starts itself. Read by WorkPool::make.
std::size_t thread_stack_size_setting() noexcept;

class PoolCore;

class WorkPool {
public:
    // Reads the settings, makes the pool and registers its fork handlers; later calls do
    // nothing. Called at module initialisation (a test driver calls it first thing).
    static void make();

    // The pool that make() made.
    static WorkPool& get() noexcept;

    // The workers plus the calling thread.
    std::size_t worker_count() const noexcept;

    // piece(begin, end) for pieces covering [0, n); the building block of the rest.
    template <class Piece>
    void for_each_range(std::size_t n, Piece&& piece) {
        run(n, [&](std::size_t b, std::size_t e, std::size_t) { piece(b, e); });
    }

    // Sum of term(i) over [0, n): each piece summed left to right from -0.0, pieces added
    // as left + right. Its last bits may differ from a sequential sum and between calls.
    template <class Term>
    double sum(std::size_t n, Term&& term) {
        return reduce(
            n, -0.0,
            [&](std::size_t b, std::size_t e) {
                double s = -0.0;
                for (std::size_t i = b; i < e; ++i) s += term(i);
                return s;
            },
            [](double left, double right) { return left + right; });
    }

    // General reduction: piece(begin, end) -> Value for each uncut piece, combine(left, right)
    // in index order. identity must be neutral for combine (it starts the running total).
    template <class Value, class Piece, class Combine>
    Value reduce(std::size_t n, Value identity, Piece&& piece, Combine&& combine) {
        // One slot per piece, in index order: no lock and no sort.
        std::vector<std::optional<Value>> results(n == 0 ? 0 : planned_piece_count(n));
        // Out of line: inlined beside the store below, the piece kept its running total in
        // memory instead of a register, a dependency chain several times slower.
        auto compute = [&](std::size_t b, std::size_t e) __attribute__((noinline)) { return piece(b, e); };
        run(
            n, [&](std::size_t b, std::size_t e, std::size_t index) { results[index].emplace(compute(b, e)); },
            results.size());
        Value total = std::move(identity);
        for (std::optional<Value>& value : results)
            if (value) total = combine(std::move(total), std::move(*value));
        return total;
    }

    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // A piece of a job: [begin, end); `index` numbers the pieces in the order of their
    // ranges, from 0.
    using PieceFn = void (*)(void* context, std::size_t begin, std::size_t end, std::size_t index);

    // How many pieces a call on n indices is cut into now (at least 1).
    std::size_t planned_piece_count(std::size_t n) const noexcept;

private:
    explicit WorkPool(PoolCore* core) : m_core(core) {}

    template <class Piece>
    void run(std::size_t n, Piece&& piece, std::size_t max_pieces = SIZE_MAX) {
        if (n == 0) return;
        using P = std::remove_reference_t<Piece>;
        run_job(
            n,
            [](void* context, std::size_t b, std::size_t e, std::size_t index) {
                (*static_cast<P*>(context))(b, e, index);
            },
            const_cast<void*>(static_cast<const void*>(std::addressof(piece))), max_pieces);
    }

    // Runs the pieces (at most max_pieces) of [0, n) on the calling thread and the workers;
    // rethrows the first exception a piece threw.
    void run_job(std::size_t n, PieceFn piece, void* context, std::size_t max_pieces);

    PoolCore* m_core;  // never destroyed: workers may still be parked when the process exits
};

// piece(begin, end) over [0, n): one call piece(0, n) on the calling thread while `count`
// is below the threshold, the pool's pieces from it. A piece that walks its indices with one
// per-element rule gives the same bits on both paths.
template <class Piece>
void run_from_threshold(std::size_t count, std::size_t n, Piece&& piece) {
    if (n == 0) return;
    if (takes_pool_path(count)) WorkPool::get().for_each_range(n, piece);
    else piece(std::size_t{0}, n);
}

template <class Piece>
void run_from_threshold(std::size_t n, Piece&& piece) {
    run_from_threshold(n, n, std::forward<Piece>(piece));
}

// Sum of term(i) over [0, n): strictly left to right from -0.0 below the threshold, the
// pool's grouping (pieces from -0.0, combined left + right) from it.
template <class Term>
double sum_from_threshold(std::size_t n, Term&& term) {
    if (takes_pool_path(n)) return WorkPool::get().sum(n, term);
    return sum_from_neg_zero(n, term);
}

#ifdef KELVARIN_POOL_WINDOW_HOOKS
// Test drivers only: the places where a fork from another thread could once leave the child
// a broken pool. The driver defines the hook (it pauses there); the module has none.
enum class PoolWindow { making_the_pool, starting_workers, entering_a_closed_gate };
void pool_window_hook(PoolWindow window) noexcept;
#endif

}  // namespace kelvarin
