/*
 * Both float sorts run unstable_sort_by: one under plain a < b, the other faulting when any
 * comparison meets a NaN.
 */
#include "lib/unstable_sort.hpp"

#include <cmath>

#include "binding/fault.hpp"

namespace kelvarin {

void sort_floats_unstable(double* data, std::size_t n) {
    unstable_sort_by(data, n, [](double a, double b) { return a < b; });
}

void sort_floats_unstable_nan_fault(double* data, std::size_t n) {
    unstable_sort_by(data, n, [](double a, double b) {
        // Checked inside every comparison, and for n >= 2 every element is compared at least once,
        // so no NaN escapes.
        if (std::isnan(a) || std::isnan(b)) fault_missing_value();
        return a < b;
    });
}

}  // namespace kelvarin
