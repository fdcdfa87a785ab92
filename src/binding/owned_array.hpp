// OwnedF64Array: a new writable C-order float64 NumPy array (rank 1 or 2) whose memory is
// a native vector, handed over without a copy. The vector moves into a PySliceContainer
// (a binding-layer class, never added to the module) that becomes the array's base, so
// the memory is freed through the container when the array dies.
//
// Usage (lock held, after without_gil has returned):
//
//   UninitF64Vec out(n);            // no zero fill: every slot is written by the kernel
//   without_gil([&] { ...fill out... });
//   return vector_into_numpy_array(std::move(out));          // shape (n,)
//   return matrix_into_numpy_array(std::move(out), rows, cols);  // shape (rows, cols)
//
// Failures are internal faults (PanicException): "Failed to create slice container", or
// "Python API call failed" after the pending error is printed; a failed native
// allocation is std::bad_alloc (MemoryError).
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/py_ref.hpp"

namespace kelvarin {

// Asks the kernel to back a large buffer with huge pages (fewer page faults when a fresh
// result is first written); a hint only, ignored where unsupported.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;
inline constexpr std::size_t kHugePageHintBytes = std::size_t{4} << 20;

// An allocator whose value-initialisation leaves doubles unset, so vector(n) or resize(n)
// reserves and sizes without writing; for buffers that are filled completely afterwards.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        if (n >= kHugePageHintBytes / sizeof(T)) advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using UninitF64Vec = std::vector<double, DefaultInitAllocator<double>>;

// 1-D result of shape (values.size(),).
PyRef vector_into_numpy_array(std::vector<double>&& values);
PyRef vector_into_numpy_array(UninitF64Vec&& values);
// 2-D result of shape (rows, cols); values.size() must be rows * cols (else a fault).
PyRef matrix_into_numpy_array(std::vector<double>&& values, std::size_t rows, std::size_t cols);
PyRef matrix_into_numpy_array(UninitF64Vec&& values, std::size_t rows, std::size_t cols);

// The native value of a PySliceContainer: release(owner) frees the buffer of `length`
// elements (room for `capacity`) at `data`.
struct SliceContainerValue {
    void (*release)(void* owner, double* data, std::size_t length, std::size_t capacity) noexcept;
    void* owner;
    double* data;
    std::size_t length;
    std::size_t capacity;
};

// The general form: a new array of the given shape over the container's buffer (the
// container's ownership passes to the array). shape holds 1 or 2 dimensions.
PyRef numpy_array_from_raw_parts(SliceContainerValue value, const std::size_t* shape, int ndim);

}  // namespace kelvarin
