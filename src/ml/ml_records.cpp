#include "ml/ml_records.hpp"

#include "ml/kmeans.hpp"
#include "ml/linalg.hpp"
#include "ml/pairwise.hpp"

namespace kelvarin {
namespace {

// Registration order: kmeans, pairwise_manhattan, pairwise_cosine, determinant, matrix_inverse.
constexpr MethodRecord kMlRecords[] = {
    fast_record<kmeans_body>("kmeans", "kmeans(data, k, max_iters, tolerance)\n--\n\n"),
    fast_record<pairwise_manhattan_body>("pairwise_manhattan", "pairwise_manhattan(matrix_a, matrix_b)\n--\n\n"),
    fast_record<pairwise_cosine_body>("pairwise_cosine", "pairwise_cosine(matrix_a, matrix_b)\n--\n\n"),
    fast_record<determinant_body>("determinant", "determinant(matrix)\n--\n\n"),
    fast_record<matrix_inverse_body>("matrix_inverse", "matrix_inverse(matrix)\n--\n\n"),
};

}  // namespace

std::span<const MethodRecord> ml_function_records() { return kMlRecords; }

}  // namespace kelvarin
