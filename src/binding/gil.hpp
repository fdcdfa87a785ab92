// The interpreter lock as seen by the module.
//
// gil_count is this thread's count of open GilScopes (0 outside any call and inside a
// GilRelease). References dropped while it is 0 are queued in pending_decrefs and
// released at the next GilScope entry or GilRelease exit, never while holding its mutex.
#pragma once

#include <Python.h>

#include <atomic>

namespace kelvarin {

namespace detail {
// Initial-exec: one load off the thread pointer, no lookup call, on every entry.
extern constinit thread_local long t_gil_count __attribute__((tls_model("initial-exec")));
// Set while the queue of dropped references holds one, so that taking the lock back with
// nothing queued takes no mutex.
extern std::atomic<bool> g_decrefs_pending;
void drain_pending_decrefs();
void queue_python_reference(PyObject* object) noexcept;
}  // namespace detail

inline void release_python_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (detail::t_gil_count > 0) [[likely]] {
        Py_DecRef(object);
        return;
    }
    detail::queue_python_reference(object);
}
inline bool gil_marked_held() noexcept { return detail::t_gil_count > 0; }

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

// Releases the interpreter lock around native work. The lock is retaken when the scope
// ends, also when a fault unwinds out of it. Not noexcept on purpose: retaking the lock
// at interpreter exit ends a daemon thread by a forced unwind, which must pass through.
class GilRelease {
public:
    GilRelease();
    ~GilRelease() noexcept(false);
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* m_state;
    long m_saved_count;
};

}  // namespace kelvarin
