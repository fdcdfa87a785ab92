// In-place methods of Tensor: relu_inplace and add_bias_inplace. Self is held exclusively
// for the whole call, detached (copy-on-write) before the lock is released, and changed
// with the lock released, on the WorkPool from PARALLEL_THRESHOLD elements.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

struct ArgumentSpec;

CallOutcome tensor_relu_inplace_body(PyObject* self);
extern const ArgumentSpec kTensorAddBiasInplaceSpec;
CallOutcome tensor_add_bias_inplace_body(const FastCallArgs& call);

}  // namespace kelvarin
