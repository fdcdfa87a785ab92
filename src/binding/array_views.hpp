// Typed, borrowed views of NumPy arrays. A view holds a reference to the array and one
// entry in the process-wide array borrow table (shared for the read-only views, exclusive
// for F64ViewMut1) until it is destroyed; bodies keep their views to the end of the call,
// so destroy them with the interpreter lock held (after without_gil has returned). No dtype
// casting and no copying is ever done.
//
// Usage in a body:
//
//   KV_TRY(x, args.convert(0, extract_f64_view1));        // TypeError named "x" on refusal
//   if (!x.is_contiguous()) return CallError::value_error("x must be contiguous");
//   const F64Run run = x.run();
//   without_gil([&] {
//       ... run[i] ...                                      // any alignment
//   });
//
// Strides are kept in bytes. Element i of a 1-D view is at data + i * byte_stride, so a
// negative stride walks backwards and a zero stride repeats one element. Contiguous
// memory need not be aligned for its 8-byte elements (an array over a buffer at an odd
// offset), so it is handed out as a run of unaligned.hpp, never as a T*. Byte strides that
// are not a multiple of 8 (a field of a structured array) are read through the element
// accessors. Only is_flat() views, aligned runs of whole elements, offer a T*.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "binding/assert.hpp"
#include "binding/call_error.hpp"
#include "binding/py_ref.hpp"
#include "binding/thread_holds.hpp"
#include "binding/unaligned.hpp"

namespace kelvarin {

// One borrow-table entry plus the array reference; released (borrow, then reference) on
// destruction, also when a fault unwinds the body.
class ArrayBorrow {
public:
    enum class Kind { shared, exclusive };
    ArrayBorrow() = default;
    // Takes the borrow; a refusal is the failed-result fault "AlreadyBorrowed" or
    // "NotWriteable" (PanicException).
    ArrayBorrow(PyObject* array, Kind kind);
    ArrayBorrow(ArrayBorrow&& other) noexcept : m_array(std::move(other.m_array)), m_kind(other.m_kind) {}
    ArrayBorrow& operator=(ArrayBorrow&& other) noexcept;
    ~ArrayBorrow();
    PyObject* array() const noexcept { return m_array.get(); }

private:
    void release() noexcept;
    HoldKind hold_kind() const noexcept {
        return m_kind == Kind::shared ? HoldKind::array_shared : HoldKind::array_exclusive;
    }
    PyRef m_array;
    Kind m_kind = Kind::shared;
};

// The table's release of one hold on `array`, by kind (lock held).
void release_shared_array_hold(PyObject* array);
void release_exclusive_array_hold(PyObject* array);

// The layout test before an array's memory is read as one flat run of product(dims)
// elements from its data pointer: C- or Fortran-contiguous and a non-null data pointer.
// The data may sit at any address: the run is read through unaligned loads.
bool is_contiguous_array(PyObject* array);
// The same with the C-contiguous flag alone (softmax, Tensor(array)).
bool is_c_contiguous_array(PyObject* array);

// Copies n elements, element i from data + i * byte_stride (any stride, any alignment),
// to out in index order.
template <class T>
void copy_strided(const char* data, std::size_t n, std::ptrdiff_t byte_stride, T* out) noexcept {
    if (n == 0) return;
    if (byte_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        std::memcpy(out, data, n * sizeof(T));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = load_unaligned<T>(data + static_cast<std::ptrdiff_t>(i) * byte_stride);
}

// Where the elements of a one-dimensional array are: element i at data + i * byte_stride.
struct ArrayElements1 {
    const char* data;
    std::size_t size;
    std::ptrdiff_t byte_stride;
};

// The same for a two-dimensional array, by row.
struct ArrayElements2 {
    const char* data;
    std::size_t rows, cols;
    std::ptrdiff_t row_stride, col_stride;
    ArrayElements1 row(std::size_t r) const noexcept {
        return {data + static_cast<std::ptrdiff_t>(r) * row_stride, cols, col_stride};
    }
};

// The elements of an array of exactly the array type (no subtype), of the rank, whose dtype
// is equivalent to the type number's (so in native byte order), for a copy made with the
// lock held; anything else, and any object while NumPy is not imported, gives nullopt. No
// borrow is taken, so a hold of another call never refuses it, and nothing faults.
std::optional<ArrayElements1> exact_array_elements1(PyObject* obj, int type_number);
std::optional<ArrayElements2> exact_array_elements2(PyObject* obj, int type_number);

// Rank-1 view of element type T (double or int64); the read-only base of the 1-D views.
template <class T>
class View1 {
public:
    View1(ArrayBorrow borrow, char* data, std::size_t len, std::ptrdiff_t byte_stride) noexcept
        : m_borrow(std::move(borrow)), m_data(data), m_len(len), m_stride(byte_stride) {}

    std::size_t size() const noexcept { return m_len; }
    // Element i in logical order; i < size() is the caller's duty.
    T operator[](std::size_t i) const noexcept {
        KV_ASSERT(i < m_len);
        return load_unaligned<T>(m_data + static_cast<std::ptrdiff_t>(i) * m_stride);
    }
    // One aligned run of elements: an element stride of 1, or fewer than 2 elements.
    bool is_flat() const noexcept {
        return m_len != 0 && is_aligned8(m_data) &&
               (m_stride == static_cast<std::ptrdiff_t>(sizeof(T)) || m_len < 2);
    }
    // The run's first element; only when is_flat() (or empty: then it is never read).
    const T* flat_data() const noexcept {
        KV_ASSERT(m_len == 0 || is_flat());
        return reinterpret_cast<const T*>(m_data);
    }
    bool is_contiguous() const { return is_contiguous_array(m_borrow.array()); }
    // The elements as one run at any alignment; only when is_contiguous().
    UnalignedRun<T> run() const noexcept { return UnalignedRun<T>(m_data); }
    // The array object (borrowed).
    PyObject* object() const noexcept { return m_borrow.array(); }

protected:
    ArrayBorrow m_borrow;
    char* m_data;  // logical first element
    std::size_t m_len;
    std::ptrdiff_t m_stride;
};

class F64View1 : public View1<double> {
public:
    using View1::View1;
};
class I64View1 : public View1<std::int64_t> {
public:
    using View1::View1;
};
// Writable rank-1 view (exclusive borrow).
class F64ViewMut1 : public View1<double> {
public:
    using View1::View1;
    void set(std::size_t i, double v) const noexcept {
        store_unaligned<double>(m_data + static_cast<std::ptrdiff_t>(i) * m_stride, v);
    }
    // The elements as one writable run at any alignment; only when is_contiguous().
    F64MutRun mut_run() const noexcept { return F64MutRun(m_data); }
};

// Rank-2 float64 view.
class F64View2 {
public:
    std::size_t rows() const noexcept { return m_rows; }
    std::size_t cols() const noexcept { return m_cols; }
    double at(std::size_t r, std::size_t c) const noexcept {
        return load_unaligned<double>(m_data + static_cast<std::ptrdiff_t>(r) * m_row_stride +
                                      static_cast<std::ptrdiff_t>(c) * m_col_stride);
    }
    bool is_contiguous() const { return is_contiguous_array(m_borrow.array()); }
    bool is_c_contiguous() const { return is_c_contiguous_array(m_borrow.array()); }
    // Row-major elements at any alignment; only when is_c_contiguous().
    F64Run c_run() const noexcept { return F64Run(m_data); }
    PyObject* object() const noexcept { return m_borrow.array(); }
    F64View2(ArrayBorrow borrow, char* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
             std::ptrdiff_t col_stride) noexcept
        : m_borrow(std::move(borrow)), m_data(data), m_rows(rows), m_cols(cols), m_row_stride(row_stride),
          m_col_stride(col_stride) {}

private:
    ArrayBorrow m_borrow;
    char* m_data;
    std::size_t m_rows, m_cols;
    std::ptrdiff_t m_row_stride, m_col_stride;
};

// Float64 view of any rank (0-d included).
class F64ViewN {
public:
    const std::vector<std::size_t>& shape() const noexcept { return m_shape; }
    // Product of the shape (1 for 0-d).
    std::size_t size() const noexcept { return m_size; }
    bool is_contiguous() const { return is_contiguous_array(m_borrow.array()); }
    bool is_c_contiguous() const { return is_c_contiguous_array(m_borrow.array()); }
    // The elements in memory order at any alignment; only when is_contiguous().
    F64Run run() const noexcept { return F64Run(m_data); }
    // Writes the size() elements in logical (row-major index) order; no lock needed.
    void copy_to(double* out) const;
    PyObject* object() const noexcept { return m_borrow.array(); }
    F64ViewN(ArrayBorrow borrow, char* data, std::vector<std::size_t> shape, std::vector<std::ptrdiff_t> strides);

private:
    ArrayBorrow m_borrow;
    char* m_data;
    std::vector<std::size_t> m_shape;
    std::vector<std::ptrdiff_t> m_strides;
    std::size_t m_size = 1;
};

// Conversions (lock held). A wrong object, rank or dtype is the TypeError "'{}' object
// cannot be converted to '{}'"; a refused borrow is a fault (PanicException).
Expected<F64View1> extract_f64_view1(PyObject* obj);
Expected<F64View2> extract_f64_view2(PyObject* obj);
Expected<F64ViewN> extract_f64_view_n(PyObject* obj);
Expected<I64View1> extract_i64_view1(PyObject* obj);
Expected<F64ViewMut1> extract_f64_view_mut1(PyObject* obj);

}  // namespace kelvarin
