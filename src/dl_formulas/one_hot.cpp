#include "dl_formulas/one_hot.hpp"

#include <cstdlib>
#include <new>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/array_views.hpp"
#include "binding/owned_array.hpp"

namespace kelvarin {

void one_hot_fill(I64Run indices, std::size_t n, std::size_t num_classes, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        // Wraps a negative index to a huge one, which the check refuses.
        const auto k = static_cast<std::size_t>(load_class_index(indices, i));
        out[i * num_classes + checked_index(k, num_classes)] = 1.0;
    }
}

namespace {

// The largest element count whose byte size (at most 2^63 - 8) a NumPy array can describe.
constexpr std::uint64_t kMaxElements = (std::uint64_t{1} << 60) - 1;

// A zero-filled buffer straight from the allocator: the zeros cost no pass over the
// matrix, and untouched pages stay unmapped until read.
struct CallocBuffer {
    explicit CallocBuffer(std::size_t count) : data(static_cast<double*>(std::calloc(count == 0 ? 1 : count, 8))) {
        if (data == nullptr) throw std::bad_alloc();
    }
    ~CallocBuffer() { std::free(data); }
    CallocBuffer(const CallocBuffer&) = delete;
    CallocBuffer& operator=(const CallocBuffer&) = delete;
    double* release() noexcept { return std::exchange(data, nullptr); }
    double* data;
};

void free_calloc_buffer(void*, double* data, std::size_t, std::size_t) noexcept { std::free(data); }

constexpr Parameter kParams[] = {{"indices"}, {"num_classes"}};

}  // namespace

constexpr ArgumentSpec kOneHotSpec{"one_hot", kParams};

CallOutcome one_hot_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kOneHotSpec, call));
    KV_TRY(indices, args.convert(0, extract_i64_view1));
    KV_TRY(num_classes, args.convert(1, extract_size));
    if (!indices.is_contiguous()) return CallError::value_error("indices must be contiguous");
    const std::size_t n = indices.size();
    const I64Run index_data = indices.run();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t k = index_data[i];
        if (k < 0 || static_cast<std::uint64_t>(k) >= num_classes)
            return CallError::value_error("class index out of range for num_classes");
    }
    // Refused here rather than inside NumPy. NumPy sizes the non-zero dimensions in bytes
    // even when another one is 0, so a zero-row matrix is held to the same column limit.
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(std::uint64_t{n}, num_classes, &count) || count > kMaxElements ||
        num_classes > kMaxElements)
        fault_capacity_overflow();

    CallocBuffer out(static_cast<std::size_t>(count));
    without_gil([&] { one_hot_fill(index_data, n, static_cast<std::size_t>(num_classes), out.data); });
    const std::size_t shape[2] = {n, static_cast<std::size_t>(num_classes)};
    const auto len = static_cast<std::size_t>(count);
    return numpy_array_from_raw_parts(SliceContainerValue{&free_calloc_buffer, nullptr, out.release(), len, len},
                                      shape, 2);
}

}  // namespace kelvarin
