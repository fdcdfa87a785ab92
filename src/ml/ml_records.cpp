#include "ml/ml_records.hpp"

namespace kelvarin {
namespace {

// Registration order: kmeans, pairwise_manhattan, pairwise_cosine, determinant, matrix_inverse.
constexpr MethodRecord kMlRecords[] = {
    MethodRecord{nullptr, nullptr, 0, nullptr, nullptr},  // placeholder until the first body lands
};

}  // namespace

std::span<const MethodRecord> ml_function_records() { return std::span(kMlRecords).first(0); }

}  // namespace kelvarin
