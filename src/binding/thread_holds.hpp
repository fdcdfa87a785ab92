// What each thread's calls hold: the array holds taken and not yet let go, one list per
// thread.
//
// Only a fork reads another thread's list. Its child is a copy of the forking thread alone, so
// the holds of every other thread would stay taken there for ever, and the child could never
// write those arrays. The child's fork handler marks the other threads' lists, and the child's
// next call with the lock queues their holds first of all: the borrow table is the lock
// holder's to touch, and the handler may neither lock nor allocate. The forking thread's own
// holds stay: its call goes on in the child and lets them go as it ends.
//
// Instance holds (BorrowFlag) are not noted, so an instance that a call on another thread
// held at the fork stays held in the child: noting them cost about a tenth of a call as short
// as KelvHashMap.get.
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

enum class HoldKind : std::uintptr_t { array_shared = 0, array_exclusive = 1 };

namespace detail {

inline constexpr std::uintptr_t kHoldKindBits = 1;

struct alignas(64) HoldList {
    static constexpr std::uint32_t kInlineEntries = 16;
    // entries[0, size): each the held object's address with its HoldKind in the low bits.
    std::uintptr_t* entries = inline_entries;
    std::uint32_t size = 0;
    std::uint32_t capacity = kInlineEntries;
    constexpr HoldList() = default;
    struct NoRoom {};
    constexpr explicit HoldList(NoRoom) : capacity(0), owned(false) {}
    std::atomic<bool> owned{true};
    // In a fork's child: the list of a thread that did not come along, whose holds wait for
    // the next call with the lock.
    bool orphaned = false;
    HoldList* next = nullptr;  // the list of lists; set before this one is listed
    std::uintptr_t inline_entries[kInlineEntries] = {};
};

// A list with no room, where every thread starts: its first hold makes a list of its own.
extern constinit HoldList g_no_hold_list;
extern constinit thread_local HoldList* t_hold_list __attribute__((tls_model("initial-exec")));

// In this thread's first list, or a longer one; std::bad_alloc when there is no memory.
[[gnu::cold]] void note_hold_in_a_longer_list(std::uintptr_t entry);
void forget_earlier_hold(HoldList& list, std::uintptr_t entry) noexcept;

inline std::uintptr_t hold_entry(const void* held, HoldKind kind) noexcept {
    return reinterpret_cast<std::uintptr_t>(held) | static_cast<std::uintptr_t>(kind);
}

}  // namespace detail

// Once the hold is granted, by the owner of an object that gives it back when it ends:
// std::bad_alloc when there is no memory for a longer list, the hold then given back.
inline void note_hold(const void* held, HoldKind kind) {
    detail::HoldList& list = *detail::t_hold_list;
    if (list.size == list.capacity) [[unlikely]] {
        detail::note_hold_in_a_longer_list(detail::hold_entry(held, kind));
        return;
    }
    list.entries[list.size] = detail::hold_entry(held, kind);
    ++list.size;
}

// Once the hold is given back. With the lock held no fork comes between the two (Python's
// fork holds it); a thread that gives back a hold without it (ended at exit) forgets the hold
// first, so a child copied in between keeps it rather than giving it back twice.
inline void forget_hold(const void* held, HoldKind kind) noexcept {
    detail::HoldList& list = *detail::t_hold_list;
    KV_ASSERT(list.size != 0);
    const std::uintptr_t entry = detail::hold_entry(held, kind);
    // Holds end mostly in the reverse order of their start.
    if (list.entries[list.size - 1] == entry) [[likely]] {
        --list.size;
        return;
    }
    detail::forget_earlier_hold(list, entry);
}

namespace detail {
// Set in a fork's child while lists of threads that did not come along hold holds.
extern std::atomic<bool> g_orphaned_holds;
// Queues those holds' releases. With the lock, as the queue is emptied.
void queue_orphaned_array_holds() noexcept;
}  // namespace detail

}  // namespace kelvarin
