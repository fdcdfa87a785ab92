// Determinant by Gaussian elimination and inverse by Gauss-Jordan elimination, both with
// partial pivoting, on a private copy of a square matrix.
//
// The pivot of a column is the first row holding the largest magnitude (a strict >, so a
// NaN neither wins nor is replaced); a pivot of magnitude below kPivotEpsilon makes the
// determinant +0.0 and the matrix singular. Every row operation is written out in one
// order (the factor computed once per row, then a subtraction of a product), so the
// results are reproducible to the last bit: no blocking, no reordering.
#pragma once

#include <cstddef>
#include <optional>

#include "binding/fast_body.hpp"
#include "ml/rows.hpp"

namespace kelvarin {

inline constexpr double kPivotEpsilon = 1e-12;

// A deep copy when there are n >= 1 rows of exactly n values each, else none.
std::optional<Rows> square_matrix_copy(const Rows& rows, std::size_t n);

// Determinant of a square working copy of n >= 2 rows (consumed).
double gaussian_determinant(Rows a);

// Inverse of a square working copy (consumed), or none when a pivot is too small.
std::optional<Rows> gauss_jordan_inverse(Rows a);

KV_DECLARE_FAST_BODY(kDeterminantSpec, determinant_body);
KV_DECLARE_FAST_BODY(kMatrixInverseSpec, matrix_inverse_body);

}  // namespace kelvarin
