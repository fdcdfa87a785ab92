#include "binding/thread_holds.hpp"

#include <Python.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "binding/array_views.hpp"
#include "binding/gil.hpp"

namespace kelvarin {
namespace detail {

constinit HoldList g_no_hold_list{HoldList::NoRoom{}};
constinit thread_local HoldList* t_hold_list __attribute__((tls_model("initial-exec"))) = &g_no_hold_list;
std::atomic<bool> g_orphaned_holds{false};

namespace {

// Every list ever made, pushed at the front with the lock held, never shortened.
std::atomic<HoldList*> g_hold_lists{nullptr};

// Hands the list back when its thread ends. A list that still notes holds is kept: a fork's
// child gives those back.
struct HoldListReturn {
    HoldList* list = nullptr;
    ~HoldListReturn() {
        if (list == nullptr) return;
        t_hold_list = &g_no_hold_list;
        if (list->size == 0) list->owned.store(false, std::memory_order_release);
    }
};
thread_local HoldListReturn t_hold_list_return;

extern "C" void holds_before_fork() noexcept { lock_lockless_queue_for_fork(); }
extern "C" void holds_after_fork_in_parent() noexcept { unlock_lockless_queue_after_fork(); }
extern "C" void holds_after_fork_in_child() noexcept;

bool g_fork_handlers_registered = false;  // lock held

HoldList& take_hold_list() {
    for (HoldList* list = g_hold_lists.load(std::memory_order_acquire); list != nullptr; list = list->next) {
        bool owned = false;
        if (list->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) return *list;
    }
    // Before the first list: the queue that a child's orphaned holds go to, made where making
    // it may fail, and the handlers of every later fork.
    if (!g_fork_handlers_registered) {
        make_lockless_queue();
        if (pthread_atfork(&holds_before_fork, &holds_after_fork_in_parent, &holds_after_fork_in_child) != 0)
            throw std::bad_alloc();
        g_fork_handlers_registered = true;
    }
    auto* list = new HoldList;
    list->next = g_hold_lists.load(std::memory_order_relaxed);
    g_hold_lists.store(list, std::memory_order_release);
    return *list;
}

void grow(HoldList& list) {
    const std::uint32_t capacity = list.capacity * 2;
    if (capacity <= list.capacity) throw std::bad_alloc();
    auto* entries = static_cast<std::uintptr_t*>(std::malloc(sizeof(std::uintptr_t) * capacity));
    if (entries == nullptr) throw std::bad_alloc();
    std::memcpy(entries, list.entries, sizeof(std::uintptr_t) * list.size);
    std::uintptr_t* old = list.entries;
    list.entries = entries;
    list.capacity = capacity;
    if (old != list.inline_entries) std::free(old);
}

}  // namespace

void note_hold_in_a_longer_list(std::uintptr_t entry) {
    HoldList* list = t_hold_list;
    if (list == &g_no_hold_list) {
        list = &take_hold_list();
        t_hold_list_return.list = list;
        t_hold_list = list;
    }
    if (list->size == list->capacity) grow(*list);
    list->entries[list->size] = entry;
    ++list->size;
}

// The later entries move down a place, so the list keeps the order the holds started in.
void forget_earlier_hold(HoldList& list, std::uintptr_t entry) noexcept {
    for (std::uint32_t i = list.size; i-- > 0;) {
        if (list.entries[i] == entry) {
            std::memmove(list.entries + i, list.entries + i + 1, sizeof(std::uintptr_t) * (list.size - 1 - i));
            --list.size;
            return;
        }
    }
    KV_ASSERT(!"a hold let go on a thread that did not take it");
}

void queue_orphaned_array_holds() noexcept {
    if (!g_orphaned_holds.exchange(false, std::memory_order_acq_rel)) return;
    for (HoldList* list = g_hold_lists.load(std::memory_order_acquire); list != nullptr; list = list->next) {
        if (!list->orphaned) continue;
        for (std::uint32_t i = 0; i < list->size; ++i) {
            const std::uintptr_t entry = list->entries[i];
            auto* array = reinterpret_cast<PyObject*>(entry & ~kHoldKindBits);
            queue_borrow_release(array, static_cast<HoldKind>(entry & kHoldKindBits) == HoldKind::array_shared
                                            ? &release_shared_array_hold
                                            : &release_exclusive_array_hold);
        }
        list->size = 0;
        list->orphaned = false;
        list->owned.store(false, std::memory_order_release);
    }
}

namespace {

// Only the forking thread lives on. No lock, no allocation: the other threads may have held
// either when the fork copied them.
extern "C" void holds_after_fork_in_child() noexcept {
    unlock_lockless_queue_after_fork();
    const HoldList* own = t_hold_list;
    bool orphaned = false;
    for (HoldList* list = g_hold_lists.load(std::memory_order_acquire); list != nullptr; list = list->next) {
        if (list == own || !list->owned.load(std::memory_order_relaxed)) continue;
        if (list->size == 0) {
            list->owned.store(false, std::memory_order_release);
        } else {
            list->orphaned = true;
            orphaned = true;
        }
    }
    if (orphaned) {
        g_orphaned_holds.store(true, std::memory_order_release);
        g_queue_pending.store(true, std::memory_order_release);
    }
}

}  // namespace

}  // namespace detail
}  // namespace kelvarin
