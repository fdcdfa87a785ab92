#include "binding/gil.hpp"

#include <mutex>
#include <vector>

namespace kelvarin {
namespace detail {

constinit thread_local long t_gil_count __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<bool> g_decrefs_pending{false};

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

using detail::drain_pending_decrefs;
using detail::t_gil_count;

GilRelease::GilRelease() : m_saved_count(t_gil_count) {
    t_gil_count = 0;
    m_state = PyEval_SaveThread();
}

GilRelease::~GilRelease() noexcept(false) {
    t_gil_count = m_saved_count;
    PyEval_RestoreThread(m_state);
    drain_pending_decrefs();
}

}  // namespace kelvarin
