// The Tensor record: a shape, its row-major strides and one hold on a SharedBuffer.
//
// Invariants every tensor routine keeps and relies on:
// - the buffer holds exactly element_count(shape) values, in row-major order;
// - strides == c_order_strides(shape), always;
// - a buffer held by more than one tensor is never written: in-place changes detach first;
// - a tensor never changes shape, strides or buffer length, only element values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "binding/call_error.hpp"
#include "binding/owned_array.hpp"

namespace kelvarin {

// The element storage of tensors. `TensorValues v(n);` leaves the n values unset (no
// zero fill): the caller writes every one of them before the vector becomes a buffer.
using TensorValues = UninitF64Vec;
using TensorShape = std::vector<std::uint64_t>;

// The largest buffer a vector of doubles can hold (2^63 - 8 bytes).
inline constexpr std::uint64_t kMaxTensorElements = (std::uint64_t{1} << 60) - 1;

// Reference-counted element vector shared by a tensor and the tensors reshaped from it.
// The hold count changes only atomically; copying adds a hold, destruction drops one.
class SharedBuffer {
public:
    explicit SharedBuffer(TensorValues values);
    SharedBuffer(const SharedBuffer& other) noexcept;
    SharedBuffer(SharedBuffer&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
    SharedBuffer& operator=(SharedBuffer&& other) noexcept;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    ~SharedBuffer() { drop(); }

    std::size_t size() const noexcept { return m_block->values.size(); }
    const double* data() const noexcept { return m_block->values.data(); }
    // Only for a buffer this tensor holds alone (after detach).
    double* data_for_write() noexcept { return m_block->values.data(); }
    bool held_alone() const noexcept { return m_block->holds.load(std::memory_order_acquire) == 1; }

private:
    struct Block {
        std::atomic<std::int64_t> holds;
        TensorValues values;
    };
    void drop() noexcept;
    Block* m_block;
};

struct Tensor {
    TensorShape shape;
    TensorShape strides;
    SharedBuffer data;
};

// Exact product of the sizes: 1 for the empty shape, 0 as soon as a size is 0, and
// nullopt when the product exceeds 2^64 - 1.
std::optional<std::uint64_t> element_count(std::span<const std::uint64_t> shape);

// element_count for a buffer that is about to be allocated: a product beyond
// kMaxTensorElements (or beyond 2^64 - 1) is the "capacity overflow" fault.
std::size_t checked_tensor_length(std::span<const std::uint64_t> shape);

// Row-major element strides; the multiplications wrap modulo 2^64 (a shape whose
// product is that large never becomes a tensor).
TensorShape c_order_strides(std::span<const std::uint64_t> shape);

// A record over `values`, which must hold element_count(shape) values in row-major order.
Tensor make_tensor(TensorShape shape, TensorValues values);

// Copy-on-write before an in-place change (lock held, instance held exclusively): a
// buffer shared with other tensors is replaced by a private copy; they keep the old one.
void detach(Tensor& tensor);

// New Tensor instances (lock held); the type and its members live in tensor_type.cpp.
// The error is the interpreter's, e.g. MemoryError when the instance cannot be allocated.
Expected<PyRef> new_tensor_instance(Tensor record);
// The same from a shape and its row-major values (values.size() == element_count(shape)).
Expected<PyRef> new_tensor_from_values(TensorShape shape, TensorValues values);

}  // namespace kelvarin
