// One home for the module's numeric rules; kernels call these instead of re-deriving them.
//
// - 64-bit integer arithmetic wraps modulo 2^64. It is done in unsigned types, so no
//   overflow is ever undefined behaviour.
// - A division or remainder by zero, and a division that overflows (INT64_MIN / -1),
//   is an internal fault, found by explicit checks before the operation.
// - Sizes of results and tables are exact: a product that does not fit is "capacity overflow".
// - Sums of list and array elements run left to right from -0.0, so an empty sum is -0.0
//   and a sum of -0.0 terms keeps its sign. The few sums the module starts at +0.0 say so
//   at their call site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "binding/fault.hpp"

namespace kelvarin {

inline std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_neg(std::int64_t a) {
    return static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(a));
}
inline std::int64_t wrapping_abs(std::int64_t a) { return a < 0 ? wrapping_neg(a) : a; }

inline std::int64_t checked_div(std::int64_t a, std::int64_t b,
                                std::source_location where = std::source_location::current()) {
    if (b == 0) fault("attempt to divide by zero", where);
    if (b == -1 && a == std::numeric_limits<std::int64_t>::min()) fault("attempt to divide with overflow", where);
    return a / b;
}

inline std::int64_t checked_rem(std::int64_t a, std::int64_t b,
                                std::source_location where = std::source_location::current()) {
    if (b == 0) fault("attempt to calculate the remainder with a divisor of zero", where);
    if (b == -1 && a == std::numeric_limits<std::int64_t>::min())
        fault("attempt to calculate the remainder with overflow", where);
    return a % b;
}

inline std::uint64_t checked_div(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    if (b == 0) fault("attempt to divide by zero", where);
    return a / b;
}

inline std::uint64_t checked_rem(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    if (b == 0) fault("attempt to calculate the remainder with a divisor of zero", where);
    return a % b;
}

// Exact size arithmetic for buffers: overflow is "capacity overflow".
inline std::size_t checked_size_mul(std::size_t a, std::size_t b,
                                    std::source_location where = std::source_location::current()) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) fault_capacity_overflow(where);
    return r;
}
inline std::size_t checked_size_add(std::size_t a, std::size_t b,
                                    std::source_location where = std::source_location::current()) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) fault_capacity_overflow(where);
    return r;
}

// Left-to-right sum from -0.0 of f(i) for i in [0, n).
template <class F>
inline double sum_from_neg_zero(std::size_t n, F&& term) {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += term(i);
    return s;
}

inline double sum_from_neg_zero(const double* data, std::size_t n) {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += data[i];
    return s;
}

}  // namespace kelvarin
