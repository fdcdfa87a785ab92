#include "binding/gil.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/call_error.hpp"
#include "binding/py_ref.hpp"
#include "binding/thread_holds.hpp"

namespace kelvarin {
namespace detail {

constinit thread_local long t_gil_count __attribute__((tls_model("initial-exec"))) = 0;
constinit thread_local DeferredDrops t_deferred_drops __attribute__((tls_model("initial-exec"))) = {nullptr, 0, 0};
std::atomic<bool> g_queue_pending{false};
std::atomic<bool> g_exit_near{false};

namespace {

struct QueuedBorrow {
    PyObject* array;
    void (*release)(PyObject*);
};

// The queue's lock: a word that names its holder, so that a fork taken on the holding thread
// (from a signal handler inside a queue section) knows it holds it and does not wait for
// itself. Taking it and naming the holder are one step, so there is no moment between them.
// Sections are short and never wait, so a taker spins.
class QueueLock {
public:
    void lock() noexcept {
        const void* self = holder_id();
        const void* none = nullptr;
        while (!m_holder.compare_exchange_weak(none, self, std::memory_order_acquire, std::memory_order_relaxed)) {
            none = nullptr;
            std::this_thread::yield();
        }
    }
    void unlock() noexcept { m_holder.store(nullptr, std::memory_order_release); }
    bool held_by_this_thread() const noexcept {
        return m_holder.load(std::memory_order_relaxed) == holder_id();
    }

private:
    static const void* holder_id() noexcept { return &t_holder_tag; }
    static constinit thread_local char t_holder_tag __attribute__((tls_model("initial-exec")));
    std::atomic<const void*> m_holder{nullptr};
};
constinit thread_local char QueueLock::t_holder_tag = 0;

// What threads without the lock let go. Touched only under its lock; emptied (outside the
// lock) by whoever next holds the interpreter lock.
struct LocklessQueue {
    QueueLock mutex;
    std::vector<PyObject*> references;
    std::vector<QueuedBorrow> borrows;
};

LocklessQueue* g_queue = nullptr;  // made on first use, never freed
std::once_flag g_queue_once;

LocklessQueue& lockless_queue() {
    std::call_once(g_queue_once, [] { __atomic_store_n(&g_queue, new LocklessQueue(), __ATOMIC_RELEASE); });
    return *g_queue;
}

// Frees a thread's list as the thread ends. A list that still holds references belongs to
// a thread the interpreter ended mid-drop, in a process that is ending: they are left.
struct DeferredDropsOwner {
    ~DeferredDropsOwner() {
        if (t_deferred_drops.size == 0) std::free(t_deferred_drops.items);
        t_deferred_drops = {nullptr, 0, 0};
    }
};

}  // namespace

void defer_drop(PyObject* object) noexcept {
    DeferredDrops& list = t_deferred_drops;
    if (list.size == list.capacity) [[unlikely]] {
        const bool first = list.items == nullptr;
        const std::uint32_t grown = list.capacity == 0 ? 64 : list.capacity * 2;
        void* items = grown > list.capacity ? std::realloc(list.items, sizeof(PyObject*) * grown) : nullptr;
        if (items == nullptr) {
            // No memory to wait with: dropping it here beats leaking it.
            Py_DecRef(object);
            return;
        }
        list.items = static_cast<PyObject**>(items);
        list.capacity = grown;
        if (first) {
            try {
                static thread_local DeferredDropsOwner owner;
                (void)owner;
            } catch (...) {
                // Its registration failed: the list outlives the thread.
            }
        }
    }
    list.items[list.size++] = object;
}

void drop_deferred_references() {
    if (g_queue_pending.load(std::memory_order_acquire)) {
        std::vector<PyObject*> queued;
        {
            std::lock_guard<QueueLock> lock(g_queue->mutex);
            queued.swap(g_queue->references);
            if (g_queue->borrows.empty() && !g_orphaned_holds.load(std::memory_order_acquire))
                g_queue_pending.store(false, std::memory_order_relaxed);
        }
        for (PyObject* p : queued) release_python_reference(p);
    }
    // Last in, first out: a drop may defer more, or a call it runs may empty the list.
    DeferredDrops& list = t_deferred_drops;
    while (list.size != 0) Py_DecRef(list.items[--list.size]);
}

void queue_python_reference(PyObject* object) noexcept {
    try {
        LocklessQueue& q = lockless_queue();
        std::lock_guard<QueueLock> lock(q.mutex);
        q.references.push_back(object);
        g_queue_pending.store(true, std::memory_order_release);
    } catch (...) {
        // Out of memory while queueing: leaking one reference beats touching it unlocked.
    }
}

void release_queued_borrows() noexcept {
    // A fork's child: the holds of the threads that did not come along go first.
    queue_orphaned_array_holds();
    // Set only after g_queue is made.
    std::vector<QueuedBorrow> borrows;
    {
        std::lock_guard<QueueLock> lock(g_queue->mutex);
        if (g_queue->borrows.empty()) return;
        borrows.swap(g_queue->borrows);
        try {
            g_queue->references.reserve(g_queue->references.size() + borrows.size());
            for (const QueuedBorrow& b : borrows) g_queue->references.push_back(b.array);
        } catch (...) {
            // Out of memory: the holds still go; the arrays' references are left.
        }
    }
    for (const QueuedBorrow& b : borrows) b.release(b.array);
}

void make_lockless_queue() { (void)lockless_queue(); }

namespace {
// Whether this thread's fork took the queue's lock: set and read on the forking thread alone.
constinit thread_local bool t_queue_locked_for_fork __attribute__((tls_model("initial-exec"))) = false;
}  // namespace

void lock_lockless_queue_for_fork() noexcept {
    LocklessQueue* q = __atomic_load_n(&g_queue, __ATOMIC_ACQUIRE);
    t_queue_locked_for_fork = false;
    // A fork from a signal handler inside this thread's own queue section: the child goes on
    // with that section, which lets the lock go.
    if (q == nullptr || q->mutex.held_by_this_thread()) return;
    q->mutex.lock();
    t_queue_locked_for_fork = true;
}

void unlock_lockless_queue_after_fork() noexcept {
    if (!t_queue_locked_for_fork) return;
    t_queue_locked_for_fork = false;
    g_queue->mutex.unlock();
}

}  // namespace detail

void queue_borrow_release(PyObject* array, void (*release)(PyObject* array)) noexcept {
    try {
        detail::LocklessQueue& q = detail::lockless_queue();
        std::lock_guard<detail::QueueLock> lock(q.mutex);
        q.borrows.push_back({array, release});
        detail::g_queue_pending.store(true, std::memory_order_release);
    } catch (...) {
        // Out of memory while queueing: the hold and the reference are left.
    }
}

namespace {

constexpr const char* kExitWatchName = "kelvarin._exit_watch";

void mark_exit_near() noexcept { detail::g_exit_near.store(true, std::memory_order_seq_cst); }

PyObject* exit_watch_called(PyObject*, PyObject*) {
    mark_exit_near();
    return Py_NewRef(Py_None);
}

void exit_watch_released(PyObject*) { mark_exit_near(); }

PyMethodDef g_exit_watch_definition = {"_exit_watch", &exit_watch_called, METH_NOARGS, nullptr};

}  // namespace

// The interpreter ends threads only after its exit callbacks have run, and lets go of their
// list only then too: callbacks registered before the import run after ours, and daemon
// threads still take the lock between them. The list holds the one reference to the
// callback, which holds the one to its capsule, so the capsule's destructor runs when the
// list is let go: after the last callback, or at once if the program clears the list or
// unregisters ours (early is safe: the check then only asks the interpreter). A first
// import while the callbacks run registers after the list was read; it is let go with the
// rest.
std::optional<CallError> watch_interpreter_exit() {
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return fetch_python_error();
    static int tag;
    PyRef capsule = PyRef::steal(PyCapsule_New(&tag, kExitWatchName, &exit_watch_released));
    if (!capsule) return fetch_python_error();
    PyRef callback = PyRef::steal(PyCFunction_New(&g_exit_watch_definition, capsule.get()));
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
    // The count comes back only once the lock has: a thread ended in here comes back through
    // left_without_the_lock.
    PyEval_RestoreThread(m_state);
    m_state = nullptr;
    t_gil_count = m_saved_count;
}

void ReleasedLock::left_without_the_lock() noexcept {
    // The interpreter ends threads only once it is exiting, and the mark may not be set yet
    // (a program that kept the exit callback alive): from now on every check asks it.
    mark_exit_near();
    t_gil_count = m_saved_count;
}

}  // namespace detail

}  // namespace kelvarin
