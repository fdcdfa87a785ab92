// Element access at any byte address. An array made over a file, socket or shared-memory
// buffer at an odd offset is contiguous but its 8-byte elements are not 8-byte aligned,
// and a double* or int64_t* dereference there is undefined behaviour. So every routine
// that reads or writes array memory goes through the loads and stores here: a memcpy of
// one element, which GCC and Clang compile to one plain move on x86-64 and vectorise like
// a pointer loop (unaligned vector moves), so aligned arrays lose nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvarin {

template <class T>
inline T load_unaligned(const void* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store_unaligned(void* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// One load of a 64-bit integer at any address that the compiler may neither repeat nor
// re-derive later (volatile), for an index checked after the interpreter lock is released.
// The type's alignment of 1 keeps it defined at an odd address; x86-64 still does it as
// a single move.
using UnalignedInt64 = std::int64_t __attribute__((aligned(1)));
inline std::int64_t load_unaligned_once(const void* p) noexcept {
    return *static_cast<const volatile UnalignedInt64*>(p);
}

inline bool is_aligned8(const void* p) noexcept { return (reinterpret_cast<std::uintptr_t>(p) & 7u) == 0; }

// A read-only run of T elements, one after another from any byte address (a contiguous
// array's memory). Indexing and offsets work as on a const T*.
template <class T>
class UnalignedRun {
public:
    UnalignedRun() = default;
    explicit UnalignedRun(const void* first) noexcept : m_bytes(static_cast<const char*>(first)) {}
    T operator[](std::size_t i) const noexcept { return load_unaligned<T>(m_bytes + i * sizeof(T)); }
    UnalignedRun operator+(std::size_t k) const noexcept { return UnalignedRun(m_bytes + k * sizeof(T)); }
    // Element i through load_unaligned_once.
    std::int64_t load_once(std::size_t i) const noexcept
        requires std::same_as<T, std::int64_t>
    {
        return load_unaligned_once(m_bytes + i * sizeof(T));
    }

private:
    const char* m_bytes = nullptr;
};

// The writable run: the same loads, plus set(i, value).
template <class T>
class UnalignedMutRun {
public:
    UnalignedMutRun() = default;
    explicit UnalignedMutRun(void* first) noexcept : m_bytes(static_cast<char*>(first)) {}
    T operator[](std::size_t i) const noexcept { return load_unaligned<T>(m_bytes + i * sizeof(T)); }
    void set(std::size_t i, T v) const noexcept { store_unaligned<T>(m_bytes + i * sizeof(T), v); }
    UnalignedMutRun operator+(std::size_t k) const noexcept { return UnalignedMutRun(m_bytes + k * sizeof(T)); }
    operator UnalignedRun<T>() const noexcept { return UnalignedRun<T>(m_bytes); }

private:
    char* m_bytes = nullptr;
};

using F64Run = UnalignedRun<double>;
using F64MutRun = UnalignedMutRun<double>;
using I64Run = UnalignedRun<std::int64_t>;

}  // namespace kelvarin
