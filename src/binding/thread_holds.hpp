// What each thread's calls hold: the array holds and instance holds taken and not yet let go,
// one list per thread.
//
// Only a fork reads another thread's list. Its child is a copy of the forking thread alone, so
// the holds of every other thread would stay taken there for ever, and the child could never
// write those arrays or instances. The child's fork handler gives back the other threads'
// instance holds at once (an atomic word each) and leaves their array holds for the child's
// next call with the lock, which queues them first of all: the borrow table is the lock
// holder's to touch, and the handler may neither lock nor allocate. The forking thread's own
// holds stay: its call goes on in the child and lets them go as it ends.
//
// A thread writes its list alone, with the lock held (or in the forced unwind of a thread
// ended at exit). Python's fork holds the lock, so it copies every list between two steps.
// A list is never freed: the list of a thread that ended goes to the next thread to take a
// hold.
#pragma once

#include <atomic>
#include <cstdint>

#include "binding/assert.hpp"

namespace kelvarin {

enum class HoldKind : std::uintptr_t {
    array_shared = 0,
    array_exclusive = 1,
    instance_shared = 2,
    instance_exclusive = 3,
};

namespace detail {

inline constexpr std::uintptr_t kHoldKindBits = 3;

struct HoldList {
    static constexpr std::uint32_t kInlineEntries = 16;
    // entries[0, size): each the held object's address with its HoldKind in the low bits.
    std::uintptr_t* entries = inline_entries;
    std::uint32_t size = 0;
    std::uint32_t capacity = kInlineEntries;
    std::atomic<bool> owned{true};
    // In a fork's child: the list of a thread that did not come along, whose array holds wait
    // for the next call with the lock.
    bool orphaned = false;
    HoldList* next = nullptr;  // the list of lists; set before this one is listed
    std::uintptr_t inline_entries[kInlineEntries] = {};
};

extern constinit thread_local HoldList* t_hold_list __attribute__((tls_model("initial-exec")));

// This thread's first list, or a longer one; std::bad_alloc when there is no memory.
[[gnu::cold]] HoldList& make_room_for_a_hold();

inline std::uintptr_t hold_entry(const void* held, HoldKind kind) noexcept {
    return reinterpret_cast<std::uintptr_t>(held) | static_cast<std::uintptr_t>(kind);
}

}  // namespace detail

// This thread's list with room for one more entry, taken before the hold so that noting it
// cannot fail (std::bad_alloc, before anything is held, when there is no memory).
inline detail::HoldList& hold_list_with_room() {
    detail::HoldList* list = detail::t_hold_list;
    if (list != nullptr && list->size < list->capacity) [[likely]]
        return *list;
    return detail::make_room_for_a_hold();
}

// Once the hold is granted.
inline void note_hold(detail::HoldList& list, const void* held, HoldKind kind) noexcept {
    list.entries[list.size] = detail::hold_entry(held, kind);
    ++list.size;
}

// Before the hold is given back: a child copied between the two then keeps the hold rather
// than giving it back twice.
inline void forget_hold(const void* held, HoldKind kind) noexcept {
    detail::HoldList* list = detail::t_hold_list;
    KV_ASSERT(list != nullptr);
    const std::uintptr_t entry = detail::hold_entry(held, kind);
    // Holds end mostly in the reverse order of their start: the match is near the end.
    for (std::uint32_t i = list->size; i-- > 0;) {
        if (list->entries[i] == entry) {
            list->entries[i] = list->entries[list->size - 1];
            --list->size;
            return;
        }
    }
    KV_ASSERT(!"a hold let go on a thread that did not take it");
}

namespace detail {
// Set in a fork's child while lists of threads that did not come along hold array holds.
extern std::atomic<bool> g_orphaned_holds;
// Queues those holds' releases. With the lock, as the queue is emptied.
void queue_orphaned_array_holds() noexcept;
}  // namespace detail

}  // namespace kelvarin
