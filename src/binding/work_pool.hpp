// WorkPool: the process-wide work-stealing pool behind every parallel path, a thin layer
// over oneTBB. Created on first use and kept for the process; its worker threads are
// started by oneTBB as work arrives and never stopped. Call it only inside GilRelease:
// pool code never touches Python objects. Any number of threads may call at once.
//
// Every operation splits the index range [0, n) adaptively by the worker count: a piece of
// len indices is cut at its middle (the left part takes floor(len/2)), with no minimum or
// maximum piece length. Each piece walks its indices in increasing order on one thread.
// The calling thread takes part and returns when every piece is done.
//
// A Fault (or std::bad_alloc) thrown on a worker reaches the caller as the same exception;
// the remaining pieces are cancelled. Never catch it on the worker side.
//
// Usage (a kernel `k`, a flat input run `src` of n doubles):
//
//   if (n >= PARALLEL_THRESHOLD && flat) {
//       UninitF64Vec out(n);                                    // owned_array.hpp
//       WorkPool::get().map_into(std::span(out), [&](std::size_t i) { return k(src[i]); });
//   }
//   double s = WorkPool::get().sum(n, [&](std::size_t i) { return a[i] * b[i]; });
//   WorkPool::get().lockstep([&](double& p, const double& g) { p -= lr * g; },
//                            std::span(params, n), std::span<const double>(grads, n));
//   WorkPool::get().for_each_chunk(std::span(rows_data), cols,
//                                  [&](std::size_t row, std::span<double> r) { ... });
//
// Settings, each read once when the pool is made: KELVARIN_NUM_THREADS (a positive worker
// count, else one per logical processor; at most 65,535) and KELVARIN_THREAD_STACK_SIZE
// (bytes, default 2 MiB). In a forked child the parent's workers do not exist; the pool
// then runs the same splitting on the calling thread alone.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "binding/fault.hpp"

namespace kelvarin {

// Element (or row) count from which a routine takes its parallel path.
inline constexpr std::size_t PARALLEL_THRESHOLD = 10'000;

// The thread stack-size setting in bytes (KELVARIN_THREAD_STACK_SIZE, default 2 MiB),
// also used by the threads that parallel_sort starts itself. Read once.
std::size_t thread_stack_size_setting();

class WorkPool {
public:
    using Range = tbb::blocked_range<std::size_t>;

    // The pool, made on first call.
    static WorkPool& get();

    std::size_t worker_count() const noexcept { return m_workers; }

    // piece(begin, end) for pieces covering [0, n); the building block of the rest.
    template <class Piece>
    void for_each_range(std::size_t n, Piece&& piece) {
        if (n == 0) return;
        run([&] {
            tbb::parallel_for(Range(0, n), [&](const Range& r) { piece(r.begin(), r.end()); });
        });
    }

    // f(i) for every i in [0, n).
    template <class F>
    void for_each(std::size_t n, F&& f) {
        for_each_range(n, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) f(i);
        });
    }

    // out[i] = f(i) for every slot of a preallocated vector (sized, not just reserved).
    template <class T, class F>
    void map_into(std::span<T> out, F&& f) {
        T* dst = out.data();
        for_each_range(out.size(), [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) dst[i] = f(i);
        });
    }

    // out[i] = f(state, i), state being the running thread's own, made by make_state() the
    // first time that thread runs a piece of this call.
    template <class T, class MakeState, class F>
    void map_with_state(std::span<T> out, MakeState&& make_state, F&& f) {
        using State = std::decay_t<decltype(make_state())>;
        tbb::enumerable_thread_specific<State> states([&] { return make_state(); });
        T* dst = out.data();
        for_each_range(out.size(), [&](std::size_t b, std::size_t e) {
            State& state = states.local();
            for (std::size_t i = b; i < e; ++i) dst[i] = f(state, i);
        });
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
    // in index order. identity must be neutral for combine (it starts each running total).
    template <class Value, class Piece, class Combine>
    Value reduce(std::size_t n, Value identity, Piece&& piece, Combine&& combine) {
        if (n == 0) return identity;
        Value result = identity;
        run([&] {
            result = tbb::parallel_reduce(
                Range(0, n), identity,
                [&](const Range& r, Value left) { return combine(std::move(left), piece(r.begin(), r.end())); },
                [&](Value left, Value right) { return combine(std::move(left), std::move(right)); });
        });
        return result;
    }

    // f(a[i], b[i], ...) over slices of one length (a differing length is a fault).
    template <class F, class T0, class... Ts>
    void lockstep(F&& f, std::span<T0> first, std::span<Ts>... rest) {
        const std::size_t n = first.size();
        if (((rest.size() != n) || ...)) fault("lock-step slices differ in length");
        for_each_range(n, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) f(first[i], rest[i]...);
        });
    }

    // f(chunk_index, chunk) over consecutive chunks of chunk_len elements (the last one may
    // be shorter); the chunks are split between workers, never one chunk.
    template <class T, class F>
    void for_each_chunk(std::span<T> data, std::size_t chunk_len, F&& f) {
        if (chunk_len == 0) fault("chunk length must be positive");
        const std::size_t chunks = data.size() / chunk_len + (data.size() % chunk_len != 0 ? 1 : 0);
        for_each_range(chunks, [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c) {
                const std::size_t start = c * chunk_len;
                const std::size_t len = data.size() - start < chunk_len ? data.size() - start : chunk_len;
                f(c, data.subspan(start, len));
            }
        });
    }

    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

private:
    WorkPool();
    // Each calling thread works in an arena of its own, sized by the worker count, so callers
    // never queue behind one another; the workers move to where the work is. In a forked
    // child, a one-thread arena of the child's own.
    template <class F>
    void run(F&& f) {
        calling_thread_arena().execute(f);
    }
    tbb::task_arena& calling_thread_arena();
    // Null in the process that made the pool.
    tbb::task_arena* forked_child_arena();

    std::size_t m_workers;
    long m_owner_pid;
};

}  // namespace kelvarin
