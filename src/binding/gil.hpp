// The interpreter lock as seen by the module, and when a Python object may be let go.
//
// gil_count is this thread's count of open GilScopes (0 outside any call and inside
// without_gil). Two rules keep the interpreter's exit from ending the process:
//
// - A thread may touch an object only while it holds the lock. Inside a call it does, but
//   for one case: once the exit callbacks are done the interpreter ends every other thread
//   that asks for the lock by a forced unwind, and that unwind runs our destructors on a
//   thread without it. From then on (exit_near) the check asks the interpreter, whose
//   thread state for this thread is set exactly while the thread holds the lock. What such
//   a thread lets go is queued, and the next call that holds the lock releases it: the
//   array holds as it starts, the references as it ends.
// - Dropping a last reference can run Python code (__del__, a weakref callback, a
//   generator's finally), and the interpreter may end the thread in there. That unwind
//   ends the process if it starts in a noexcept frame (every destructor) or while one of
//   our exceptions is in flight. So a last reference is never dropped where it is let go:
//   it waits on this thread's list of deferred drops, dropped at a safe point (the end of
//   the call, or a loop that runs Python code anyway). Other drops only count down.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/assert.hpp"
#include "binding/foreign_exception.hpp"

namespace kelvarin {

class CallError;

namespace detail {
// Initial-exec: one load off the thread pointer, no lookup call, on every entry.
extern constinit thread_local long t_gil_count __attribute__((tls_model("initial-exec")));
// Set once the interpreter may end threads that ask for its lock: when the module's exit
// callback runs or is let go, whichever comes first (see watch_interpreter_exit).
extern std::atomic<bool> g_exit_near;
// Set while the queue of what lockless threads let go holds something, so that a call
// with nothing queued takes no mutex.
extern std::atomic<bool> g_queue_pending;

struct DeferredDrops {
    PyObject** items;
    std::uint32_t size;
    std::uint32_t capacity;
};
extern constinit thread_local DeferredDrops t_deferred_drops __attribute__((tls_model("initial-exec")));

void defer_drop(PyObject* object) noexcept;
void queue_python_reference(PyObject* object) noexcept;
void release_queued_borrows() noexcept;
// Makes the queue now (std::bad_alloc if it cannot), for a user that may not make it later.
void make_lockless_queue();
// Around a fork, so that the child finds the queue whole and its mutex free.
void lock_lockless_queue_for_fork() noexcept;
void unlock_lockless_queue_after_fork() noexcept;
// May run Python code: only where the interpreter may end this thread (see the top).
void drop_deferred_references();
}  // namespace detail

inline bool gil_marked_held() noexcept { return detail::t_gil_count > 0; }

// Whether this thread holds the interpreter lock now and may touch a Python object.
inline bool interpreter_lock_held() noexcept {
    if (detail::t_gil_count <= 0) return false;
    if (!detail::g_exit_near.load(std::memory_order_acquire)) [[likely]]
        return true;
    // A thread ended by the interpreter has given up its thread state by then.
    return PyThreadState_GetDict() != nullptr;
}

inline void release_python_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (!interpreter_lock_held()) [[unlikely]] {
        detail::queue_python_reference(object);
        return;
    }
    if (Py_REFCNT(object) > 1) [[likely]] {
        Py_DecRef(object);
        return;
    }
    detail::defer_drop(object);
}

// An array hold let go on a thread without the lock: `release` (which touches only the
// borrow table) runs at the start of the next call that holds it, then the reference goes.
void queue_borrow_release(PyObject* array, void (*release)(PyObject* array)) noexcept;

// Drops the deferred references now. Only in a frame where Python code may run anyway (a
// loop that calls into the interpreter per item), on its normal path.
inline void reach_safe_point() {
    if (detail::t_deferred_drops.size != 0 || detail::g_queue_pending.load(std::memory_order_relaxed))
        [[unlikely]]
        detail::drop_deferred_references();
}

// Registers the exit watch that interpreter_lock_held relies on. Once, at module
// initialisation, with the lock held.
std::optional<CallError> watch_interpreter_exit();

// Opened by trampoline_core, the class slots and the initialisation export around every
// body; finish() on the body's way out, after its result is made.
class GilScope {
public:
    GilScope() noexcept {
        if (detail::g_queue_pending.load(std::memory_order_acquire)) [[unlikely]]
            detail::release_queued_borrows();
        ++detail::t_gil_count;
    }
    ~GilScope() {
        KV_ASSERT(detail::t_gil_count > 0);
        --detail::t_gil_count;
    }
    // The call's deferred drops, and what lockless threads queued. May run Python code.
    void finish() { reach_safe_point(); }
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;
};

namespace detail {
// The lock released; retake() takes it back. Never retaken by the destructor: only a forced
// unwind leaves without retake(), and that thread must not ask for the lock again. Its frames
// further out still count their scopes, so the count comes back for them, while the check
// then asks the interpreter (which says the lock is not held) and what they drop is queued.
class ReleasedLock {
public:
    ReleasedLock() noexcept;
    ~ReleasedLock() {
        if (m_state != nullptr) [[unlikely]]
            left_without_the_lock();
    }
    void retake();
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    [[gnu::cold]] void left_without_the_lock() noexcept;
    PyThreadState* m_state;  // nullptr once retaken
    long m_saved_count;
};
}  // namespace detail

// Runs `work` (native code only) with the interpreter lock released and returns its result.
// A fault in it is caught there, the lock retaken with nothing in flight, and the fault
// thrown again: at interpreter exit retaking the lock ends a daemon thread by a forced
// unwind, which would end the process if it began while another exception unwinds.
template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        without_gil([&] {
            work();
            return true;
        });
    } else {
        std::optional<Result> result;
        std::exception_ptr failure;
        detail::ReleasedLock released;
        try {
            result.emplace(work());
        } catch (...) {
            if (handling_foreign_exception()) throw;
            failure = std::current_exception();
        }
        released.retake();
        if (failure) std::rethrow_exception(std::move(failure));
        return std::move(*result);
    }
}

}  // namespace kelvarin
