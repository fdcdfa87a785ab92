/*
 * Hands a native float64 vector to NumPy without copying it. The vector moves to the heap, and its
 * owner, release function and data pointer become a SliceContainerValue.
 * numpy_array_from_raw_parts wraps that value in a PySliceContainer instance and makes it the new
 * array's base, so dropping the array drops the container. SliceBuffer's destructor then frees the
 * vector. An empty vector points at one shared static element, so the array's data pointer is
 * never null.
 */
#include "binding/owned_array.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "binding/arith.hpp"
#include "binding/call_error.hpp"
#include "binding/class_type.hpp"
#include "binding/fault.hpp"
#include "binding/numpy_api.hpp"

namespace kelvarin {
namespace {

// The native value of a PySliceContainer: frees its buffer when the container dies.
class SliceBuffer {
public:
    explicit SliceBuffer(SliceContainerValue value) noexcept : m_value(value) {}
    // The source keeps a value-initialised SliceContainerValue whose release is null, so its
    // destructor frees nothing and only one object ever frees the buffer.
    SliceBuffer(SliceBuffer&& other) noexcept : m_value(std::exchange(other.m_value, SliceContainerValue{})) {}
    SliceBuffer& operator=(SliceBuffer&&) = delete;
    ~SliceBuffer() {
        if (m_value.release != nullptr) m_value.release(m_value.owner, m_value.data, m_value.length, m_value.capacity);
    }

private:
    SliceContainerValue m_value;
};

struct SliceContainerClass {
    using Value = SliceBuffer;
    static constexpr bool kHasBorrowFlag = false;
    static const ClassDescription& description() {
        static constexpr ClassDescription d{
            "PySliceContainer", nullptr,
            "Owns a native buffer of float64 values on the Python heap; the NumPy array built over it "
            "frees the buffer through this object.",
            {}, nullptr, nullptr};
        return d;
    }
};
using SliceContainerType = NativeClass<SliceContainerClass>;

template <class Vec>
void release_vector(void* owner, double*, std::size_t, std::size_t) noexcept {
    delete static_cast<Vec*>(owner);
}

// An element for the data pointer of empty results, so NumPy never allocates its own.
alignas(8) double g_empty_buffer = 0.0;

template <class Vec>
SliceContainerValue into_container_value(Vec&& values) {
    // The vector moves into a heap object so its storage stays at a fixed address once NumPy holds
    // the pointer; release_vector<Vec> deletes it.
    auto* owner = new Vec(std::move(values));
    double* data = owner->empty() ? &g_empty_buffer : owner->data();
    return SliceContainerValue{&release_vector<Vec>, owner, data, owner->size(), owner->capacity()};
}

template <class Vec>
PyRef matrix_into(Vec&& values, std::size_t rows, std::size_t cols) {
    // Shape (3, 4) needs exactly 12 values; 11 or 13 is a fault.
    if (checked_size_mul(rows, cols) != values.size()) fault("matrix result size does not match its shape");
    const std::size_t shape[2] = {rows, cols};
    return numpy_array_from_raw_parts(into_container_value(std::move(values)), shape, 2);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
    // madvise wants whole pages: the part of the buffer that covers them.
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // Example: begin 0x1010 and 0x3000 bytes give first 0x2000 and last 0x4000, so 0x2000 bytes
    // are advised. A buffer covering no whole page gives last <= first and no call.
    const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

PyRef numpy_array_from_raw_parts(SliceContainerValue value, const std::size_t* shape, int ndim) {
    // Owns the buffer from here on, so every early exit frees it.
    SliceBuffer buffer(value);
    if (ndim < 1 || ndim > 2) fault("owned arrays have one or two dimensions");
    auto type = SliceContainerType::get_or_create_type_object();
    if (!type) {
        print_error(std::move(type).error());
        fault("Failed to create slice container");
    }
    // The buffer moves into the container, so from here dropping `container` frees the memory.
    auto container = SliceContainerType::allocate_instance(std::move(buffer));
    if (!container) {
        print_error(std::move(container).error());
        fault("Failed to create slice container");
    }

    Py_ssize_t dims[2] = {0, 0};
    Py_ssize_t strides[2] = {0, 0};
    for (int d = 0; d < ndim; ++d) {
        // A dimension above PY_SSIZE_T_MAX cannot be a NumPy shape, so it faults instead of
        // wrapping negative.
        if (shape[d] > static_cast<std::size_t>(PY_SSIZE_T_MAX)) fault_capacity_overflow();
        dims[d] = static_cast<Py_ssize_t>(shape[d]);
    }
    // Strides are in bytes and C-ordered: shape (3, 4) gives (32, 8). A rank-2 shape with a zero
    // dimension keeps strides (0, 0).
    if (ndim == 1) {
        strides[0] = 8;
    } else if (dims[0] != 0 && dims[1] != 0) {
        strides[0] = static_cast<Py_ssize_t>(checked_size_mul(shape[1], 8));
        strides[1] = 8;
    }
    // The descriptor reference is stolen. value.data stays valid because the container now holds
    // the buffer.
    PyObject* array = numpy_new_from_descr(numpy_type_object(), float64_dtype_descr(), ndim, dims, strides,
                                           value.data, kNpyWriteable, nullptr);
    if (array == nullptr) panic_after_python_error();
    PyRef result = PyRef::steal(array);
    // The container reference is stolen, also on failure. On success the array keeps the
    // container, and so the buffer, alive for as long as the array lives.
    if (numpy_set_base_object(result.get(), std::move(*container)) != 0) panic_after_python_error();
    return result;
}

PyRef vector_into_numpy_array(std::vector<double>&& values) {
    // The shape is read before `values` moves into the container.
    const std::size_t shape[1] = {values.size()};
    return numpy_array_from_raw_parts(into_container_value(std::move(values)), shape, 1);
}

PyRef vector_into_numpy_array(UninitF64Vec&& values) {
    const std::size_t shape[1] = {values.size()};
    return numpy_array_from_raw_parts(into_container_value(std::move(values)), shape, 1);
}

PyRef matrix_into_numpy_array(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
    // Both overloads go through matrix_into, whose template gives each vector type its own release
    // function.
    return matrix_into(std::move(values), rows, cols);
}

PyRef matrix_into_numpy_array(UninitF64Vec&& values, std::size_t rows, std::size_t cols) {
    return matrix_into(std::move(values), rows, cols);
}

}  // namespace kelvarin
