// The Python class Tensor around the Tensor record: its type, the holds its methods take,
// and the type object for registration. The member list is in tensor_type.cpp.
#pragma once

#include <Python.h>

#include "binding/class_type.hpp"
#include "tensor/tensor.hpp"

namespace kelvarin {

struct TensorClass {
    using Value = Tensor;
    static constexpr bool kHasBorrowFlag = true;
    static const ClassDescription& description();
};
using TensorType = NativeClass<TensorClass>;

// Self of a reading method ("Already mutably borrowed" while an in-place call runs) or of
// an in-place method ("Already borrowed" while any call holds it).
inline Expected<SharedInstance<Tensor>> borrow_tensor_shared(PyObject* self) {
    return TensorType::take_self_shared(self);
}
inline Expected<ExclusiveInstance<Tensor>> borrow_tensor_exclusive(PyObject* self) {
    return TensorType::take_self_exclusive(self);
}

}  // namespace kelvarin
