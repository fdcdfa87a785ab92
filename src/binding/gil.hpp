// The interpreter lock as seen by the module.
//
// gil_count is this thread's count of open GilScopes (0 outside any call and inside
// without_gil). References dropped while the lock is not surely held are queued in
// pending_decrefs and released at the next GilScope entry or without_gil exit, never while
// holding its mutex.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/foreign_exception.hpp"

namespace kelvarin {

class CallError;

namespace detail {
// Initial-exec: one load off the thread pointer, no lookup call, on every entry.
extern constinit thread_local long t_gil_count __attribute__((tls_model("initial-exec")));
// Set by the interpreter's exit callbacks, on the thread that runs them (the only one that
// holds the lock from then on; see interpreter_lock_held).
extern std::atomic<bool> g_interpreter_exiting;
extern constinit thread_local bool t_runs_interpreter_exit __attribute__((tls_model("initial-exec")));
// Set while the queue of dropped references holds one, so that taking the lock back with
// nothing queued takes no mutex.
extern std::atomic<bool> g_decrefs_pending;
void drain_pending_decrefs();
void queue_python_reference(PyObject* object) noexcept;
}  // namespace detail

inline bool gil_marked_held() noexcept { return detail::t_gil_count > 0; }

// Whether this thread may touch a Python object now. Inside a call it holds the lock, but
// for one case: at exit the interpreter ends every other thread that waits for the lock
// (Python code inside a call, an item's __index__, drops it now and then) by a forced
// unwind, and that unwind runs our destructors on a thread without the lock. It can only
// begin after the exit callbacks have run, so from then on only their thread counts.
inline bool interpreter_lock_held() noexcept {
    if (detail::t_gil_count <= 0) return false;
    if (!detail::g_interpreter_exiting.load(std::memory_order_acquire)) [[likely]]
        return true;
    return detail::t_runs_interpreter_exit;
}

inline void release_python_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (interpreter_lock_held()) [[likely]] {
        Py_DecRef(object);
        return;
    }
    detail::queue_python_reference(object);
}

// Registers the exit callback that interpreter_lock_held relies on. Once, at module
// initialisation, with the lock held.
std::optional<CallError> watch_interpreter_exit();

// Opened by trampoline_core and the initialisation export around every body.
class GilScope {
public:
    GilScope() noexcept {
        ++detail::t_gil_count;
        if (detail::g_decrefs_pending.load(std::memory_order_acquire)) [[unlikely]]
            detail::drain_pending_decrefs();
    }
    ~GilScope() { --detail::t_gil_count; }
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;
};

namespace detail {
// The lock released; retake() takes it back. Never retaken by the destructor: only a forced
// unwind leaves without retake(), and that thread must not ask for the lock again.
class ReleasedLock {
public:
    ReleasedLock() noexcept;
    ~ReleasedLock() = default;
    void retake();
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* m_state;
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
