/*
 * Stores tensor buffers and turns shapes into lengths. SharedBuffer counts holds on one heap Block
 * atomically and frees the Block when the last hold drops. element_count and checked_tensor_length
 * turn a shape into an exact length. make_tensor joins a shape, its strides and a buffer, and
 * faults when the length does not match. detach gives a tensor a private copy before an in-place
 * write.
 */
#include "tensor/tensor.hpp"

#include <string>
#include <utility>

#include "binding/fault.hpp"

namespace kelvarin {

// The new Block starts with one hold, the one this buffer owns.
SharedBuffer::SharedBuffer(TensorValues values) : m_block(new Block{{1}, std::move(values)}) {}

SharedBuffer::SharedBuffer(const SharedBuffer& other) noexcept : m_block(other.m_block) {
    // A new hold only ever comes from an existing one, so no ordering is needed here.
    m_block->holds.fetch_add(1, std::memory_order_relaxed);
}

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
    // Without this test a self-move would drop this buffer's own hold and leave it null.
    if (this != &other) {
        drop();
        // The source is left null, so its later drop does nothing.
        m_block = std::exchange(other.m_block, nullptr);
    }
    return *this;
}

void SharedBuffer::drop() noexcept {
    // Nulling the pointer first makes a second drop, as in the destructor after a move, a no-op.
    Block* block = std::exchange(m_block, nullptr);
    // acq_rel: every read of the values through a dropped hold happens before the free,
    // and before a holder that finds itself alone starts writing in place.
    if (block != nullptr && block->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

std::optional<std::uint64_t> element_count(std::span<const std::uint64_t> shape) {
    // Zeros are checked first, so shape [2^40, 2^40, 0] counts 0 rather than overflowing at its
    // second size.
    for (std::uint64_t size : shape)
        if (size == 0) return 0;
    std::uint64_t count = 1;
    for (std::uint64_t size : shape)
        if (__builtin_mul_overflow(count, size, &count)) return std::nullopt;
    return count;
}

std::size_t checked_tensor_length(std::span<const std::uint64_t> shape) {
    std::optional<std::uint64_t> count = element_count(shape);
    if (!count || *count > kMaxTensorElements) fault_capacity_overflow();
    return static_cast<std::size_t>(*count);
}

TensorShape c_order_strides(std::span<const std::uint64_t> shape) {
    TensorShape strides(shape.size());
    if (shape.empty()) return strides;
    strides.back() = 1;
    // Shape [2, 3, 4] gives strides [12, 4, 1].
    for (std::size_t i = shape.size() - 1; i > 0; --i) strides[i - 1] = shape[i] * strides[i];
    return strides;
}

Tensor make_tensor(TensorShape shape, TensorValues values) {
    std::optional<std::uint64_t> count = element_count(shape);
    // A mismatch here is a fault and not a Python error.
    if (!count || *count != values.size())
        fault("tensor buffer of " + std::to_string(values.size()) + " elements does not match its shape");
    TensorShape strides = c_order_strides(shape);
    return Tensor{std::move(shape), std::move(strides), SharedBuffer(std::move(values))};
}

void detach(Tensor& tensor) {
    // A buffer with one hold is already private and is written in place.
    if (tensor.data.held_alone()) return;
    const double* first = tensor.data.data();
    SharedBuffer copy(TensorValues(first, first + tensor.data.size()));
    // The move-assignment drops this tensor's old hold; the other holders keep the old block.
    tensor.data = std::move(copy);
}

Expected<PyRef> new_tensor_from_values(TensorShape shape, TensorValues values) {
    return new_tensor_instance(make_tensor(std::move(shape), std::move(values)));
}

}  // namespace kelvarin
