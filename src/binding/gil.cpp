#include "binding/gil.hpp"

#include <mutex>
#include <vector>

namespace kelvarin {
namespace {

thread_local long t_gil_count = 0;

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

void drain_pending_decrefs() {
    if (__atomic_load_n(&g_pending, __ATOMIC_ACQUIRE) == nullptr) return;
    std::vector<PyObject*> queued;
    {
        std::lock_guard<std::mutex> lock(g_pending->mutex);
        if (g_pending->queue.empty()) return;
        queued.swap(g_pending->queue);
    }
    for (PyObject* p : queued) Py_DecRef(p);
}

}  // namespace

bool gil_marked_held() noexcept { return t_gil_count > 0; }

void release_python_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (t_gil_count > 0) {
        Py_DecRef(object);
        return;
    }
    try {
        PendingDecrefs& p = pending();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.queue.push_back(object);
    } catch (...) {
        // Out of memory while queueing: leaking one reference beats touching it unlocked.
    }
}

GilScope::GilScope() noexcept {
    ++t_gil_count;
    drain_pending_decrefs();
}

GilScope::~GilScope() { --t_gil_count; }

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
