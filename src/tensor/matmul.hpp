// Tensor.matmul: the product of two rank-2 tensors, each optionally transposed (a stride
// swap, never a copy), by the BLAS dgemm on the calling thread with the lock released.
// OpenBLAS picks its kernel by processor, so the last bits follow the machine.
#pragma once

#include "binding/fast_body.hpp"

namespace kelvarin {

KV_DECLARE_FAST_BODY(kTensorMatmulSpec, tensor_matmul_body);

}  // namespace kelvarin
