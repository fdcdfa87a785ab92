#include "binding/gil.hpp"

#include <mutex>
#include <vector>

#include "binding/call_error.hpp"
#include "binding/py_ref.hpp"

namespace kelvarin {
namespace detail {

constinit thread_local long t_gil_count __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<bool> g_decrefs_pending{false};
std::atomic<bool> g_interpreter_exiting{false};
constinit thread_local bool t_runs_interpreter_exit __attribute__((tls_model("initial-exec"))) = false;

namespace {

// Python references dropped on threads that did not hold the lock. Touched only under
// its mutex; drained (outside the mutex) by whoever next holds the lock.
struct PendingDecrefs {
    std::mutex mutex;
    std::vector<PyObject*> queue;
};

PendingDecrefs* g_pending = nullptr;  // created on first use, never freed
std::once_flag g_pending_once;

PendingDecrefs& pending() {
    std::call_once(g_pending_once, [] { __atomic_store_n(&g_pending, new PendingDecrefs(), __ATOMIC_RELEASE); });
    return *g_pending;
}

}  // namespace

void drain_pending_decrefs() {
    // Set only after g_pending is made, so this also covers a queue never made.
    if (!g_decrefs_pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> queued;
    {
        std::lock_guard<std::mutex> lock(g_pending->mutex);
        if (g_pending->queue.empty()) return;
        queued.swap(g_pending->queue);
        g_decrefs_pending.store(false, std::memory_order_relaxed);
    }
    for (PyObject* p : queued) Py_DecRef(p);
}

void queue_python_reference(PyObject* object) noexcept {
    try {
        PendingDecrefs& p = pending();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.queue.push_back(object);
        g_decrefs_pending.store(true, std::memory_order_release);
    } catch (...) {
        // Out of memory while queueing: leaking one reference beats touching it unlocked.
    }
}

}  // namespace detail

namespace {

PyObject* mark_interpreter_exit(PyObject*, PyObject*) {
    detail::t_runs_interpreter_exit = true;
    detail::g_interpreter_exiting.store(true, std::memory_order_seq_cst);
    return Py_NewRef(Py_None);
}

PyMethodDef g_exit_watch_definition = {"_mark_interpreter_exit", &mark_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

std::optional<CallError> watch_interpreter_exit() {
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return fetch_python_error();
    PyRef callback = PyRef::steal(PyCFunction_New(&g_exit_watch_definition, nullptr));
    if (!callback) return fetch_python_error();
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
    if (!registered) return fetch_python_error();
    return std::nullopt;
}

namespace detail {

ReleasedLock::ReleasedLock() noexcept : m_saved_count(t_gil_count) {
    t_gil_count = 0;
    m_state = PyEval_SaveThread();
}

void ReleasedLock::retake() {
    // The count comes back only once the lock has: if taking it ends this thread, the
    // unwind finds the count at 0 and queues what it drops.
    PyEval_RestoreThread(m_state);
    t_gil_count = m_saved_count;
    drain_pending_decrefs();
}

}  // namespace detail

}  // namespace kelvarin
