// IntHashMap: the table behind KelvHashMap, a map from signed 64-bit keys to signed 64-bit
// values. Pure C++, no Python.
//
// Layout. One array of fixed-size slots {state, key, value}; the slot count is a power of
// two, 16 at creation and doubled by each growth. A key's home slot is hash_key(key) masked
// by (slot count - 1). States: Empty (never filled since the table was made; ends every
// probe), Deleted (a tombstone; stepped over by lookups, reusable by insertions; its stale
// key and value are never read) and Occupied.
//
// Probing. Linear, one slot at a time, wrapping from the last slot to slot 0. Every probe
// visits at most slot-count slots, so a table full of tombstones can never spin: a lookup
// that visits them all reports the key absent.
//
// Insertion. Before every insertion, even one that only replaces a present key's value,
// the table doubles when (live + 1) * 10 >= slots * 7; growth re-places the live pairs in
// ascending old-slot order, each into the first Empty slot from its home (a fresh table
// holds no equal key, so no key is compared), and drops the tombstones. The probe then
// overwrites an equal key's value, or stores the new pair in the first tombstone met, else
// in the Empty slot that ended the probe. The load test keeps three tenths of the slots
// non-Occupied, so a free slot always exists.
//
// Deletion. A found slot becomes Deleted; it returns to Empty only through growth, and the
// table never shrinks. Keys, values and items are listed in ascending slot order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kelvarin {

enum class SlotState : std::uint64_t { empty = 0, deleted = 1, occupied = 2 };

struct MapSlot {
    SlotState state;
    std::int64_t key;
    std::int64_t value;
};

class IntHashMap {
public:
    static constexpr std::size_t kInitialSlots = 16;
    static constexpr std::uint64_t kMaxLoadTenths = 7;

    IntHashMap() : m_slots(kInitialSlots, MapSlot{SlotState::empty, 0, 0}) {}

    // The previous value under `key`, if any.
    std::optional<std::int64_t> insert(std::int64_t key, std::int64_t value);
    std::optional<std::int64_t> get(std::int64_t key) const;
    std::optional<std::int64_t> remove(std::int64_t key);
    bool contains(std::int64_t key) const { return find(key) != kAbsent; }

    std::uint64_t size() const noexcept { return m_live; }
    std::size_t slot_count() const noexcept { return m_slots.size(); }

    // Ascending slot order.
    std::vector<std::int64_t> keys() const;
    std::vector<std::int64_t> values() const;
    std::vector<std::pair<std::int64_t, std::int64_t>> items() const;

private:
    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

    std::size_t find(std::int64_t key) const;
    void grow();

    std::vector<MapSlot> m_slots;
    std::uint64_t m_live = 0;
};

}  // namespace kelvarin
