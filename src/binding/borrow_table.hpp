// The process-wide array borrow table. One table serves every extension module that follows
// the same convention: it lives behind a capsule stored as the attribute
// kBorrowCapsuleName of NumPy's multiarray module, whose record (SharedBorrowApi) gives
// the table and its four operations. The first cooperating module that finds no capsule
// makes one; every module then calls through the record, so the operations that run are
// those of the module that made it.
//
// The table maps a base address (the owner of an array's memory) to the borrows of that
// memory, keyed by BorrowKey with a count: n > 0 shared holders, -1 one exclusive holder.
// A writable borrow is refused while any overlapping borrow is alive; a shared one while an
// overlapping writable one is. All operations run with the interpreter lock held, their only
// synchronisation.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kelvarin {

inline constexpr const char* kBorrowCapsuleName = "_NUMPY_ARRAY_BORROW_TABLE";

// The capsule's record; the layout is the convention, do not reorder.
struct SharedBorrowApi {
    std::uint64_t version;  // 1
    void* table;            // owned by the capsule
    int (*acquire_shared)(void* table, PyObject* array);     // 0 granted, -1 refused
    int (*acquire_exclusive)(void* table, PyObject* array);  // also -2: not writeable
    void (*release_shared)(void* table, PyObject* array);
    void (*release_exclusive)(void* table, PyObject* array);
};

// What a borrow is keyed by: the memory range the array spans, its data pointer and the
// greatest common divisor of its byte strides.
struct BorrowKey {
    std::uintptr_t range_start;
    std::uintptr_t range_end;
    std::uintptr_t data_ptr;
    std::int64_t gcd_strides;
    bool operator==(const BorrowKey&) const = default;
};

BorrowKey borrow_key(PyObject* array);
// Two keys conflict when their ranges overlap and their data pointers are a multiple of the
// gcd of their stride divisors apart (a gcd of 0: only when the data pointers are equal).
bool borrow_keys_conflict(const BorrowKey& a, const BorrowKey& b) noexcept;

// The record, found or made on first use (faults "Interal borrow checking API error: ...").
const SharedBorrowApi& shared_borrow_api();

}  // namespace kelvarin
