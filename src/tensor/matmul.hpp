// Tensor.matmul: the product of two rank-2 tensors, each optionally transposed (a stride
// swap, never a copy), by the BLAS dgemm on the calling thread with the lock released.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

struct ArgumentSpec;

extern const ArgumentSpec kTensorMatmulSpec;
CallOutcome tensor_matmul_body(const FastCallArgs& call);

}  // namespace kelvarin
