// The Tensor class: constructor, read-back members, reshape, and the member list.
// Construction, reshape and read-back keep the interpreter lock throughout.
#include "tensor/tensor_type.hpp"

#include <cstring>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/array_views.hpp"
#include "binding/numpy_api.hpp"
#include "binding/sequences.hpp"
#include "tensor/arithmetic.hpp"
#include "tensor/inplace.hpp"
#include "tensor/matmul.hpp"
#include "tensor/random_tensor.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kArrayParams[] = {{"array"}};
constexpr ArgumentSpec kNewSpec{"__new__", kArrayParams, "Tensor"};
constexpr Parameter kReshapeParams[] = {{"new_shape"}};
constexpr ArgumentSpec kReshapeSpec{"reshape", kReshapeParams, "Tensor"};

// Tensor(array): the elements in row-major order whatever the array's layout (copy_to: one
// block copy for a C-ordered array, else element by element in logical order). The tensor
// keeps nothing of the array.
CallOutcome tensor_new_body(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    KV_TRY(bound, bind_tuple_dict_arguments(kNewSpec, args, kwargs));
    KV_TRY(array, bound.convert(0, extract_f64_view_n));
    TensorShape shape(array.shape().begin(), array.shape().end());
    // NumPy keeps an array's bytes below 2^63, so this only guards the buffer's size rule.
    TensorValues values(checked_tensor_length(shape));
    array.copy_to(values.data());
    KV_TRY(tensor, new_tensor_from_values(std::move(shape), std::move(values)));
    return tensor;
}

// A fresh 1-D float64 array in memory NumPy allocates itself, holding a copy of the
// buffer: it never shares the tensor's memory, and each read makes a new one.
CallOutcome tensor_data_getter(PyObject* self_object) {
    KV_TRY(self, borrow_tensor_shared(self_object));
    const std::size_t n = self->data.size();
    const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(n)};
    PyRef array = steal_or_panic(
        numpy_new_from_descr(numpy_type_object(), float64_dtype_descr(), 1, dims, nullptr, nullptr, 0, nullptr));
    if (n != 0) std::memcpy(npy_fields(array.get()).data, self->data.data(), n * sizeof(double));
    return array;
}

CallOutcome tensor_shape_getter(PyObject* self_object) {
    KV_TRY(self, borrow_tensor_shared(self_object));
    return uint64s_to_list(self->shape);
}

CallOutcome tensor_strides_getter(PyObject* self_object) {
    KV_TRY(self, borrow_tensor_shared(self_object));
    return uint64s_to_list(self->strides);
}

// nested_list_from_flat without native recursion: an explicit stack of the lists being
// filled, one per level, so no rank can exhaust the native stack. Each new list is put
// into its parent at once, so an interpreter failure midway frees everything built.
PyRef nested_list_from_flat(const Tensor& t) {
    const double* values = t.data.data();
    const std::size_t rank = t.shape.size();
    if (rank == 0) return float64_result(values[0]);

    struct Level {
        PyObject* list;  // borrowed: owned by its parent (the root by `root`)
        std::size_t size;
        std::size_t filled;
    };
    // A size beside a 0 can be beyond any list (shape [2^63, 0]): that is the
    // interpreter's MemoryError, like any list it cannot make.
    auto new_list = [](std::uint64_t size) {
        if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) panic_after_error(CallError::memory_error());
        return steal_or_panic(PyList_New(static_cast<Py_ssize_t>(size)));
    };
    PyRef root = new_list(t.shape[0]);
    std::vector<Level> stack;
    stack.push_back({root.get(), static_cast<std::size_t>(t.shape[0]), 0});
    std::size_t index = 0;
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.filled == top.size) {
            stack.pop_back();
            continue;
        }
        const std::size_t depth = stack.size();  // the level of top's entries
        if (depth == rank) {
            for (; top.filled < top.size; ++top.filled) {
                PyRef leaf = float64_result(values[index++]);
                PyList_SetItem(top.list, static_cast<Py_ssize_t>(top.filled), leaf.release());
            }
            continue;
        }
        PyRef child = new_list(t.shape[depth]);
        PyObject* child_list = child.get();
        PyList_SetItem(top.list, static_cast<Py_ssize_t>(top.filled++), child.release());
        stack.push_back({child_list, static_cast<std::size_t>(t.shape[depth]), 0});
    }
    return root;
}

CallOutcome tensor_to_list_body(PyObject* self_object) {
    KV_TRY(self, borrow_tensor_shared(self_object));
    return nested_list_from_flat(*self);
}

// A new tensor over the same buffer (one more hold); no element is copied.
CallOutcome tensor_reshape_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kReshapeSpec, call));
    KV_TRY(self, borrow_tensor_shared(call.self));
    KV_TRY(new_shape, args.convert(0, extract_size_list));
    // No size is inferred; a product beyond 2^64 - 1 has no count and never matches.
    const std::optional<std::uint64_t> count = element_count(new_shape);
    if (!count || *count != self->data.size())
        return CallError::value_error("Total number of elements cannot change during reshape.");
    TensorShape strides = c_order_strides(new_shape);
    KV_TRY(result, new_tensor_instance(Tensor{std::move(new_shape), std::move(strides), self->data}));
    return result;
}

// Registration order of the members; the attributes follow the methods.
constexpr ClassMember kTensorMembers[] = {
    method_member(fast_record<tensor_sub_body>(kTensorSubSpec)),
    method_member(fast_record<tensor_mul_elementwise_body>(kTensorMulElementwiseSpec)),
    method_member(fast_record<tensor_mul_scalar_body>(kTensorMulScalarSpec)),
    method_member(fast_record<tensor_reshape_body>(kReshapeSpec)),
    method_member(fast_record<tensor_add_body>(kTensorAddSpec)),
    method_member(fast_record<tensor_matmul_body>(kTensorMatmulSpec)),
    method_member(noarg_record<tensor_to_list_body>("to_list")),
    class_method_member(class_method_record<tensor_rand_body>(kTensorRandSpec)),
    class_method_member(class_method_record<tensor_randn_body>(kTensorRandnSpec)),
    method_member(fast_record<tensor_add_bias_inplace_body>(kTensorAddBiasInplaceSpec)),
    method_member(noarg_record<tensor_relu_inplace_body>("relu_inplace")),
    method_member(noarg_record<tensor_relu_derivative_body>("relu_derivative")),
    getter_member<tensor_data_getter>("data"),
    getter_member<tensor_shape_getter>("shape"),
    getter_member<tensor_strides_getter>("strides"),
};

}  // namespace

const ClassDescription& TensorClass::description() {
    static constexpr ClassDescription d{"Tensor", &kNewSpec, "", kTensorMembers, &new_trampoline<tensor_new_body>,
                                        nullptr};
    return d;
}

Expected<PyRef> new_tensor_instance(Tensor record) { return TensorType::allocate_instance(std::move(record)); }

}  // namespace kelvarin
