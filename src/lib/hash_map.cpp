#include "lib/hash_map.hpp"

#include "binding/arith.hpp"
#include "binding/assert.hpp"
#include "lib/hash_key.hpp"

namespace kelvarin {

std::size_t IntHashMap::find(std::int64_t key) const {
    const std::size_t n = m_slots.size();
    KV_ASSERT(n != 0 && (n & (n - 1)) == 0);  // the mask reaches every slot
    const std::size_t mask = n - 1;
    std::size_t i = static_cast<std::size_t>(hash_key(key)) & mask;
    for (std::size_t visited = 0; visited < n; ++visited, i = (i + 1) & mask) {
        const MapSlot& slot = m_slots[i];
        if (slot.state == SlotState::empty) return kAbsent;
        if (slot.state == SlotState::occupied && slot.key == key) return i;
    }
    return kAbsent;
}

std::optional<std::int64_t> IntHashMap::get(std::int64_t key) const {
    const std::size_t i = find(key);
    if (i == kAbsent) return std::nullopt;
    return m_slots[i].value;
}

std::optional<std::int64_t> IntHashMap::remove(std::int64_t key) {
    const std::size_t i = find(key);
    if (i == kAbsent) return std::nullopt;
    m_slots[i].state = SlotState::deleted;
    --m_live;
    return m_slots[i].value;
}

void IntHashMap::grow() {
    const std::size_t n = checked_size_mul(m_slots.size(), 2);
    const std::size_t mask = n - 1;
    std::vector<MapSlot> fresh(n, MapSlot{SlotState::empty, 0, 0});
    for (const MapSlot& slot : m_slots) {
        if (slot.state != SlotState::occupied) continue;
        // A fresh table has no tombstones and no equal key: the first Empty slot from home.
        // The new table is at most half full, so one is always met within n visits.
        std::size_t i = static_cast<std::size_t>(hash_key(slot.key)) & mask;
        std::size_t visited = 0;
        while (fresh[i].state != SlotState::empty) {
            if (++visited == n) fault("hash map growth found no free slot");
            i = (i + 1) & mask;
        }
        fresh[i] = slot;
    }
    m_slots = std::move(fresh);
}

std::optional<std::int64_t> IntHashMap::insert(std::int64_t key, std::int64_t value) {
    // (live + 1) * 10 >= slots * 7 cannot overflow: live < slots and slots * 24 bytes fit memory.
    if ((m_live + 1) * 10 >= static_cast<std::uint64_t>(m_slots.size()) * kMaxLoadTenths) grow();

    const std::size_t n = m_slots.size();
    const std::size_t mask = n - 1;
    std::size_t i = static_cast<std::size_t>(hash_key(key)) & mask;
    std::size_t free_slot = kAbsent;
    for (std::size_t visited = 0; visited < n; ++visited, i = (i + 1) & mask) {
        MapSlot& slot = m_slots[i];
        if (slot.state == SlotState::occupied) {
            if (slot.key == key) return std::exchange(slot.value, value);
            continue;
        }
        if (free_slot == kAbsent) free_slot = i;
        // A tombstone may hide the key further on; an Empty slot ends the probe.
        if (slot.state == SlotState::empty) break;
    }
    // The load test keeps three tenths of the slots free, so one was met.
    if (free_slot == kAbsent) fault("hash map insertion found no free slot");
    m_slots[free_slot] = MapSlot{SlotState::occupied, key, value};
    ++m_live;
    return std::nullopt;
}

namespace {

// The given field of every occupied slot, in slot order.
template <std::int64_t MapSlot::*kField>
std::vector<std::int64_t> occupied_fields(const std::vector<MapSlot>& slots, std::uint64_t live) {
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(live));
    for (const MapSlot& slot : slots)
        if (slot.state == SlotState::occupied) out.push_back(slot.*kField);
    return out;
}

}  // namespace

std::vector<std::int64_t> IntHashMap::keys() const { return occupied_fields<&MapSlot::key>(m_slots, m_live); }

std::vector<std::int64_t> IntHashMap::values() const { return occupied_fields<&MapSlot::value>(m_slots, m_live); }

std::vector<std::pair<std::int64_t, std::int64_t>> IntHashMap::items() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    out.reserve(static_cast<std::size_t>(m_live));
    for (const MapSlot& slot : m_slots)
        if (slot.state == SlotState::occupied) out.emplace_back(slot.key, slot.value);
    return out;
}

}  // namespace kelvarin
