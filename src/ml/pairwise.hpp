// Pairwise cosine similarities and Manhattan distances between the rows of two matrices.
//
// A pair of rows is compared over the coordinates both have (the shorter length m); the
// rest of the longer row is ignored, also in its norm. Sums run in coordinate order:
// - cosine: dot, |x|^2 and |y|^2 from +0.0; +0.0 when either squared norm is 0.0,
//   otherwise dot / (sqrt(|x|^2) * sqrt(|y|^2));
// - Manhattan: |x - y| summed from -0.0 (so -0.0 only when m = 0).
// Each result row is computed by one call of the row routine, on the calling thread or on
// the pool (from PARALLEL_THRESHOLD rows of matrix_a), so the path never changes a value.
#pragma once

#include <cstddef>
#include <vector>

#include "binding/fast_body.hpp"
#include "ml/rows.hpp"

namespace kelvarin {

// Running sums of squares of every row of a matrix, each from +0.0 in coordinate order:
// entry m of a row is the squared norm of its first m coordinates, bit for bit what the
// pair loop would sum, so one matrix's norms serve all pair lengths.
class SquaredPrefixes {
public:
    explicit SquaredPrefixes(const Rows& rows);
    // Squared norm of the first m coordinates of row r (m <= the row's length).
    double at(std::size_t r, std::size_t m) const { return m_values[m_start[r] + m]; }

private:
    std::vector<std::size_t> m_start;
    std::vector<double> m_values;
};

// Cosine similarities of x with every row of b, in b's order; `b_norms` are b's prefixes.
std::vector<double> cosine_similarity_row(const std::vector<double>& x, const Rows& b,
                                          const SquaredPrefixes& b_norms);
// Manhattan distances of x to every row of b, in b's order.
std::vector<double> manhattan_distance_row(const std::vector<double>& x, const Rows& b);

// One result row per row of a, in a's order.
Rows pairwise_cosine_rows(const Rows& a, const Rows& b);
Rows pairwise_manhattan_rows(const Rows& a, const Rows& b);

KV_DECLARE_FAST_BODY(kPairwiseCosineSpec, pairwise_cosine_body);
KV_DECLARE_FAST_BODY(kPairwiseManhattanSpec, pairwise_manhattan_body);

}  // namespace kelvarin
