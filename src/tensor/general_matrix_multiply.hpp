// C = op(A) x op(B) on row-major element strides, through the BLAS dgemm of OpenBLAS.
//
// Each operand is given by its start and its (row, column) element strides, one of
// which is 1: a column stride of 1 is a plain row-major matrix, a row stride of 1 a
// transposed one, so a transpose is a flag and never a copy. C is written whole; it must
// be zero-filled by the caller, because a product with an empty dimension calls no BLAS
// at all (a leading dimension of 0 is an illegal BLAS argument).
//
// Sizes and strides are 64-bit; BLAS takes `blasint`. Nothing is narrowed: a product
// whose sizes or leading dimensions do not fit is split into blocks that do, summing the
// partial products over the inner dimension into C.
#pragma once

#include <cstdint>

namespace kelvarin {

struct MatrixOperand {
    const double* start;
    std::uint64_t row_stride;
    std::uint64_t col_stride;
};

// m x k times k x n into c (row stride n, column stride 1). Runs on the calling thread
// only; safe to call from several threads at once.
void general_matrix_multiply(std::uint64_t m, std::uint64_t k, std::uint64_t n, MatrixOperand a, MatrixOperand b,
                             double* c);

// The same with every size and leading dimension handed to BLAS kept at or below
// `block_limit` (>= 1); general_matrix_multiply uses the largest blasint.
void general_matrix_multiply_blocked(std::uint64_t m, std::uint64_t k, std::uint64_t n, MatrixOperand a,
                                     MatrixOperand b, double* c, std::uint64_t block_limit);

}  // namespace kelvarin
