/*
 * Implements the borrow table's four operations, the key each borrow is stored under, and the
 * capsule that shares them with other modules. shared_borrow_api looks the capsule up on NumPy's
 * multiarray module once. When it is absent, it makes one with this file's operations and a fresh
 * table, then caches the record. Each acquire or release resolves the array to its base address
 * and computes its BorrowKey. It then reads or changes the count under that key in the base's
 * inner map, and borrow_keys_conflict decides between different keys.
 */
#include "binding/borrow_table.hpp"

#include <cstddef>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "binding/arith.hpp"
#include "binding/call_error.hpp"
#include "binding/fault.hpp"
#include "binding/numpy_api.hpp"

namespace kelvarin {
namespace {

struct BorrowKeyHash {
    // Uses only the fields that operator== compares, so equal keys hash equally, as unordered_map
    // requires; each later field is folded in by xor, multiply and a shifted add.
    std::size_t operator()(const BorrowKey& k) const noexcept {
        std::uint64_t h = k.range_start;
        for (std::uint64_t v : {static_cast<std::uint64_t>(k.range_end), static_cast<std::uint64_t>(k.data_ptr),
                                static_cast<std::uint64_t>(k.gcd_strides)})
            h = (h ^ v) * 0x9E3779B97F4A7C15ull + (h >> 29);
        return static_cast<std::size_t>(h);
    }
};

using InnerMap = std::unordered_map<BorrowKey, std::intptr_t, BorrowKeyHash>;
using BorrowTable = std::unordered_map<std::uintptr_t, InnerMap>;

std::uint64_t magnitude(std::int64_t v) noexcept {
    // The negation is done in unsigned arithmetic, so INT64_MIN gives 2^63 instead of overflowing.
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// The owner of an array's memory: down the chain of array bases to the last array, or to
// the first base that is not an array.
std::uintptr_t base_address(PyObject* array) {
    PyObject* current = array;
    // Views of views all reach the same owner, so every view of one buffer lands in the same inner
    // map and can be checked against the others.
    for (;;) {
        PyObject* base = npy_fields(current).base;
        if (base == nullptr) return reinterpret_cast<std::uintptr_t>(current);
        if (!is_numpy_array(base)) return reinterpret_cast<std::uintptr_t>(base);
        current = base;
    }
}

// The four operations. They are called from other modules too, so nothing may unwind out
// of them; a failed allocation of a table node ends the process.
int acquire_shared(void* table_ptr, PyObject* array) noexcept {
    auto& table = *static_cast<BorrowTable*>(table_ptr);
    const std::uintptr_t base = base_address(array);
    const BorrowKey key = borrow_key(array);
    auto found = table.find(base);
    // No borrow on this memory yet: the base gets an inner map holding one shared holder.
    if (found == table.end()) {
        table[base].emplace(key, 1);
        return 0;
    }
    InnerMap& inner = found->second;
    if (auto it = inner.find(key); it != inner.end()) {
        // An exclusive holder of the same key (-1) refuses, and a count already at its maximum
        // refuses rather than wrapping.
        if (it->second < 0 || it->second == std::numeric_limits<std::intptr_t>::max()) return -1;
        ++it->second;
        return 0;
    }
    // A new key is blocked only by overlapping exclusive holders; shared holders never block each
    // other.
    for (const auto& [other, count] : inner)
        if (count < 0 && borrow_keys_conflict(key, other)) return -1;
    inner.emplace(key, 1);
    return 0;
}

int acquire_exclusive(void* table_ptr, PyObject* array) noexcept {
    // Checked before the table is touched, so a read-only array gives -2 even when nothing is
    // borrowed.
    if ((npy_fields(array).flags & kNpyWriteable) == 0) return -2;
    auto& table = *static_cast<BorrowTable*>(table_ptr);
    const std::uintptr_t base = base_address(array);
    const BorrowKey key = borrow_key(array);
    auto found = table.find(base);
    if (found == table.end()) {
        table[base].emplace(key, -1);
        return 0;
    }
    InnerMap& inner = found->second;
    // Any holder of the identical key, shared or exclusive, refuses.
    if (inner.contains(key)) return -1;
    for (const auto& [other, count] : inner)
        if (count != 0 && borrow_keys_conflict(key, other)) return -1;
    inner.emplace(key, -1);
    return 0;
}

void release_shared(void* table_ptr, PyObject* array) noexcept {
    auto& table = *static_cast<BorrowTable*>(table_ptr);
    auto found = table.find(base_address(array));
    // A release with no entry for the base or key is ignored.
    if (found == table.end()) return;
    InnerMap& inner = found->second;
    auto it = inner.find(borrow_key(array));
    if (it == inner.end()) return;
    // When the last shared holder leaves, the entry goes. If it was the base's only entry, the
    // whole inner map goes, so the table never keeps an empty map.
    if (--it->second == 0) {
        if (inner.size() == 1)
            table.erase(found);
        else
            inner.erase(it);
    }
}

void release_exclusive(void* table_ptr, PyObject* array) noexcept {
    auto& table = *static_cast<BorrowTable*>(table_ptr);
    auto found = table.find(base_address(array));
    if (found == table.end()) return;
    InnerMap& inner = found->second;
    // With at most one entry left, that entry is taken as this borrow's, and the base's whole map
    // is erased instead of the key.
    if (inner.size() <= 1)
        table.erase(found);
    else
        inner.erase(borrow_key(array));
}

void destroy_capsule(PyObject* capsule) noexcept {
    // Frees the table and the record. A failed lookup clears its error, because a capsule
    // destructor cannot report one.
    auto* api = static_cast<SharedBorrowApi*>(PyCapsule_GetPointer(capsule, kBorrowCapsuleName));
    if (api == nullptr) {
        PyErr_Clear();
        return;
    }
    delete static_cast<BorrowTable*>(api->table);
    delete api;
}

// The record in use, found or made once; the capsule holding it is never released.
// Interpreter lock.
const SharedBorrowApi* g_shared_borrow_api = nullptr;

Expected<const SharedBorrowApi*> find_or_make_capsule() {
    const std::string name = numpy_core_module_name() + ".multiarray";
    KV_TRY(multiarray, steal_or_fetch(PyImport_ImportModule(name.c_str())));
    PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), kBorrowCapsuleName));
    // No capsule yet: this module makes it, so its own functions become the ones every cooperating
    // module calls.
    if (!capsule) {
        PyErr_Clear();
        auto* api = new SharedBorrowApi{1, nullptr, &acquire_shared, &acquire_exclusive, &release_shared,
                                        &release_exclusive};
        api->table = new BorrowTable();
        capsule = PyRef::steal(PyCapsule_New(api, kBorrowCapsuleName, &destroy_capsule));
        if (!capsule) {
            // The capsule was not made, so nothing owns the record and table yet, and they are
            // freed here.
            delete static_cast<BorrowTable*>(api->table);
            delete api;
            return fetch_python_error();
        }
        if (PyObject_SetAttrString(multiarray.get(), kBorrowCapsuleName, capsule.get()) != 0)
            return fetch_python_error();
    }
    // A capsule found on the module may have been made elsewhere, so its exact type is checked and
    // it is opened under its own name.
    if (!PyCapsule_CheckExact(capsule.get())) return CallError::cannot_convert(capsule.get(), "PyCapsule");
    const char* capsule_name = PyCapsule_GetName(capsule.get());
    if (capsule_name == nullptr && PyErr_Occurred()) return fetch_python_error();
    auto* api = static_cast<const SharedBorrowApi*>(PyCapsule_GetPointer(capsule.get(), capsule_name));
    if (api == nullptr) return fetch_python_error();
    // Later versions are accepted, since only the fields of version 1 are read.
    if (api->version < 1)
        return CallError::runtime_error("version " + std::to_string(api->version) +
                                        " of the array borrow table interface is not supported");
    // Kept for the process, so the record stays valid.
    capsule.release();
    return api;
}

}  // namespace

BorrowKey borrow_key(PyObject* array) {
    const NpyArrayFields& a = npy_fields(array);
    const auto data = reinterpret_cast<std::uintptr_t>(a.data);
    BorrowKey key{data, data, data, 1};
    // Starts as the empty range at data with stride divisor 1; a 0-d array keeps that key.
    if (a.nd <= 0) return key;
    bool empty = false;
    for (int d = 0; d < a.nd; ++d) empty = empty || a.dimensions[d] == 0;
    if (!empty) {
        // Wrapping sums: NumPy keeps the extent within the address space.
        std::uint64_t start_offset = 0, end_offset = 0;
        // Each dimension adds (dim - 1) * stride to the end when non-negative, else to the start.
        // For example, shape (3, 4), strides (32, -8) and 8-byte elements give end 64 + 8 = 72 and
        // start -24, so the range is [data - 24, data + 72).
        for (int d = 0; d < a.nd; ++d) {
            const std::int64_t offset = wrapping_mul(a.dimensions[d] - 1, a.strides[d]);
            if (offset >= 0)
                end_offset += static_cast<std::uint64_t>(offset);
            else
                start_offset += static_cast<std::uint64_t>(offset);
        }
        end_offset += descr_element_size(a.descr);
        key.range_start = static_cast<std::uintptr_t>(data + start_offset);
        key.range_end = static_cast<std::uintptr_t>(data + end_offset);
    }
    // Folds the stride magnitudes with std::gcd, so strides (24, -16) give 8; a single dimension
    // keeps its signed stride, such as -8.
    std::int64_t g = a.strides[0];
    for (int d = 1; d < a.nd; ++d)
        g = static_cast<std::int64_t>(std::gcd(magnitude(g), magnitude(a.strides[d])));
    key.gcd_strides = g;
    return key;
}

bool borrow_keys_conflict(const BorrowKey& a, const BorrowKey& b) noexcept {
    // Half-open ranges that do not overlap never conflict.
    if (a.range_start >= b.range_end || b.range_start >= a.range_end) return false;
    // Every element address of an array is congruent to its data pointer modulo its stride
    // divisor. Two layouts can therefore share an address only when the pointers differ by a
    // multiple of the gcd: divisors 16 and 24 give 8, so pointers 4 bytes apart never meet.
    const std::uint64_t g = std::gcd(magnitude(a.gcd_strides), magnitude(b.gcd_strides));
    const std::uint64_t distance = a.data_ptr >= b.data_ptr ? a.data_ptr - b.data_ptr : b.data_ptr - a.data_ptr;
    // A divisor of 0 means only zero strides, so each array is just its start address.
    if (g == 0) return distance == 0;
    return distance % g == 0;
}

const SharedBorrowApi& shared_borrow_api() {
    // The record is cached after the first success. A failure faults rather than returning, so
    // every caller gets a record.
    if (g_shared_borrow_api == nullptr) {
        auto api = find_or_make_capsule();
        if (!api) {
            fault("Interal borrow checking API error: " + describe_error(std::move(api).error()));
        }
        g_shared_borrow_api = *api;
    }
    return *g_shared_borrow_api;
}

}  // namespace kelvarin
