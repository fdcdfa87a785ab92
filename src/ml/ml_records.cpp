/*
 * Collects the five machine-learning entry points into one constant table of method records, each
 * pairing a body with its argument spec. The table is handed out as a span.
 */
#include "ml/ml_records.hpp"

#include "ml/kmeans.hpp"
#include "ml/linalg.hpp"
#include "ml/pairwise.hpp"

namespace kelvarin {
namespace {

// Registration order: kmeans, pairwise_manhattan, pairwise_cosine, determinant, matrix_inverse.
constexpr MethodRecord kMlRecords[] = {
    fast_record<kmeans_body>(kKmeansSpec),
    fast_record<pairwise_manhattan_body>(kPairwiseManhattanSpec),
    fast_record<pairwise_cosine_body>(kPairwiseCosineSpec),
    fast_record<determinant_body>(kDeterminantSpec),
    fast_record<matrix_inverse_body>(kMatrixInverseSpec),
};

}  // namespace

std::span<const MethodRecord> ml_function_records() { return kMlRecords; }

}  // namespace kelvarin
