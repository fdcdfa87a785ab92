// Fused softmax cross-entropy: the mean loss over class-index targets and its gradient
// with respect to the logits, in one pass per row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/fast_body.hpp"
#include "binding/unaligned.hpp"

namespace kelvarin {

// Writes row i of the (unscaled) gradient into `grad_row` and returns the row's loss.
// `target` is the class index as read from the caller's array; it is bounds-checked
// here, where it is used, because the array may have changed since it was validated.
double softmax_cross_entropy_row(F64Run logits_row, double* grad_row, std::size_t classes, std::int64_t target);

KV_DECLARE_FAST_BODY(kSoftmaxCrossEntropySpec, softmax_cross_entropy_body);

}  // namespace kelvarin
