// In-place methods of Tensor: relu_inplace and add_bias_inplace. Self is held exclusively
// for the whole call, detached (copy-on-write) before the lock is released, and changed
// with the lock released, on the WorkPool from PARALLEL_THRESHOLD elements.
#pragma once

#include "binding/fast_body.hpp"
#include "binding/trampoline.hpp"

namespace kelvarin {

CallOutcome tensor_relu_inplace_body(PyObject* self);
KV_DECLARE_FAST_BODY(kTensorAddBiasInplaceSpec, tensor_add_bias_inplace_body);

}  // namespace kelvarin
