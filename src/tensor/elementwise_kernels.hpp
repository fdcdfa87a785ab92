// Per-element rules of the tensor's element-wise and in-place methods, and the plain
// loops that apply them to one run of the buffer. The sequential path runs a loop over
// the whole buffer, the pooled path the same loop over each piece, so both give the
// same bits: every element is one IEEE operation on the elements at its own index.
#pragma once

#include <cstddef>

#include "binding/unaligned.hpp"

namespace kelvarin::tensor_kernels {

inline double add_element(double a, double b) { return a + b; }
inline double sub_element(double a, double b) { return a - b; }
inline double mul_element(double a, double b) { return a * b; }

// out[i] = op(a[i], b[i]) for i in [begin, end).
template <double (*Op)(double, double)>
inline void binary_run(const double* a, const double* b, double* out, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = Op(a[i], b[i]);
}

inline void scale_run(const double* a, double factor, double* out, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = a[i] * factor;
}

// An ordered comparison: NaN and -0.0 stay as they are, -inf becomes +0.0. Not a max
// instruction, whose NaN and signed-zero rules differ.
inline void relu_clamp_run(double* x, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) x[i] = x[i] < 0.0 ? 0.0 : x[i];
}

// Rows [row_begin, row_end) of a buffer seen as rows of cols * inner elements: element
// (i, j, r) becomes bias[j] + itself. For rank 2 inner is 1; for higher ranks inner is
// the product of the sizes after the second, so the bias is per channel j. The bias is the
// caller's array memory, at any alignment.
inline void add_bias_row_run(double* x, F64Run bias, std::size_t cols, std::size_t inner,
                             std::size_t row_begin, std::size_t row_end) {
    const std::size_t row_len = cols * inner;
    if (inner == 1) {
        // Rank 2: one straight pass per row, which vectorises.
        for (std::size_t i = row_begin; i < row_end; ++i) {
            double* row = x + i * row_len;
            for (std::size_t j = 0; j < cols; ++j) row[j] = bias[j] + row[j];
        }
        return;
    }
    for (std::size_t i = row_begin; i < row_end; ++i) {
        double* row = x + i * row_len;
        for (std::size_t j = 0; j < cols; ++j) {
            const double b = bias[j];
            double* group = row + j * inner;
            for (std::size_t r = 0; r < inner; ++r) group[r] = b + group[r];
        }
    }
}

}  // namespace kelvarin::tensor_kernels
