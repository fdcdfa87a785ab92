// One-hot encoding of class indices, and the single read of a class index shared with
// the fused softmax cross-entropy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/fast_body.hpp"
#include "binding/unaligned.hpp"

namespace kelvarin {

// Class indices are validated with the interpreter lock held and used after it has been
// released, when another Python thread may have rewritten the array. Each use therefore
// loads the index exactly once (volatile, so the compiler cannot load it again between
// the bounds check and the store) and checks it right there.
inline std::int64_t load_class_index(I64Run indices, std::size_t i) { return indices.load_once(i); }

// Sets out[i * num_classes + indices[i]] = 1.0 for every i < n; `out` holds n * num_classes
// zeros. An index outside [0, num_classes) is the index-out-of-bounds fault.
void one_hot_fill(I64Run indices, std::size_t n, std::size_t num_classes, double* out);

KV_DECLARE_FAST_BODY(kOneHotSpec, one_hot_body);

}  // namespace kelvarin
