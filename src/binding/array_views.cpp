/*
 * Turns NumPy arrays into typed views that hold a borrow in a shared borrow table for their
 * lifetime. Each extract_ function tests type, rank and dtype, refuses with a CallError naming the
 * wanted kind, and only then takes a shared or exclusive ArrayBorrow. ArrayBorrow registers the
 * hold in the table and with note_hold; when destroyed it releases both, queuing the release when
 * the interpreter lock is not held. The exact_array_elements functions instead accept only the
 * exact ndarray type and return raw pointer, length and stride without a borrow. F64ViewN keeps
 * shape and strides and copies its elements out in row-major order.
 */
#include "binding/array_views.hpp"

#include <string>
#include <string_view>

#include "binding/borrow_table.hpp"
#include "binding/fault.hpp"
#include "binding/numpy_api.hpp"
#include "binding/thread_holds.hpp"

namespace kelvarin {
namespace {

// The names of the array kinds in the "cannot be converted" message.
constexpr std::string_view kKindF64View1 = "1-D float64 ndarray";
constexpr std::string_view kKindF64View2 = "2-D float64 ndarray";
constexpr std::string_view kKindF64ViewN = "float64 ndarray";
constexpr std::string_view kKindI64View1 = "1-D int64 ndarray";

// The rank (-1: any) and a dtype equivalent to the type number's; the type test is the
// caller's.
bool has_rank_and_type(PyObject* array, int ndim, int type_number) {
    const NpyArrayFields& a = npy_fields(array);
    if (ndim >= 0 && a.nd != ndim) return false;
    // Dtypes are compared by NumPy type equivalence, not by descriptor identity; wanted holds the
    // descriptor's reference only for the comparison.
    PyRef wanted = descr_from_type(type_number);
    return numpy_equiv_types(a.descr, wanted.get());
}

// The type test of every view, all in one: an array (or subtype), of the rank (-1: any),
// with a dtype equivalent to the type number's.
bool is_array_of(PyObject* obj, int ndim, int type_number) {
    return is_numpy_array(obj) && has_rank_and_type(obj, ndim, type_number);
}

// The fields of an array of exactly the array type, the rank and the dtype, else null.
const NpyArrayFields* exact_array_fields(PyObject* obj, int ndim, int type_number) {
    // A null type object means numpy was never imported, so no object can be an exact array;
    // subclasses fail the exact type comparison.
    PyTypeObject* array_type = numpy_type_object_if_imported();
    if (array_type == nullptr || Py_TYPE(obj) != array_type || !has_rank_and_type(obj, ndim, type_number))
        return nullptr;
    return &npy_fields(obj);
}

}  // namespace

std::optional<ArrayElements1> exact_array_elements1(PyObject* obj, int type_number) {
    const NpyArrayFields* a = exact_array_fields(obj, 1, type_number);
    if (a == nullptr) return std::nullopt;
    // No borrow is taken here; the stride is NumPy's, in bytes.
    return ArrayElements1{a->data, static_cast<std::size_t>(a->dimensions[0]), a->strides[0]};
}

std::optional<ArrayElements2> exact_array_elements2(PyObject* obj, int type_number) {
    const NpyArrayFields* a = exact_array_fields(obj, 2, type_number);
    if (a == nullptr) return std::nullopt;
    return ArrayElements2{a->data, static_cast<std::size_t>(a->dimensions[0]),
                          static_cast<std::size_t>(a->dimensions[1]), a->strides[0], a->strides[1]};
}

ArrayBorrow::ArrayBorrow(PyObject* array, Kind kind) : m_kind(kind) {
    const SharedBorrowApi& api = shared_borrow_api();
    // Return codes from the table: 0 acquired, -1 already borrowed in a conflicting way, -2 an
    // exclusive borrow of a read-only array; the refusals go to fault_failed_result rather than to
    // a CallError.
    const int code = kind == Kind::shared ? api.acquire_shared(api.table, array)
                                          : api.acquire_exclusive(api.table, array);
    switch (code) {
        case 0:
            break;
        case -1:
            fault_failed_result("AlreadyBorrowed");
        case -2:
            fault_failed_result("NotWriteable");
        default:
            fault("Unexpected return code " + std::to_string(code) + " from borrow checking API");
    }
    // If recording the hold throws, the table entry just acquired is released before rethrowing,
    // so the table and the hold records stay in step.
    try {
        note_hold(array, hold_kind());
    } catch (...) {
        (kind == Kind::shared ? api.release_shared : api.release_exclusive)(api.table, array);
        throw;
    }
    // The array reference is taken only after both registrations succeed; m_array is what
    // release() tests, so a borrow that failed midway never releases.
    m_array = PyRef::borrow(array);
}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& other) noexcept {
    if (this != &other) {
        // The current borrow is released before taking over the other's array, and the moved-from
        // m_array ends empty, so its destructor does nothing.
        release();
        m_array = std::move(other.m_array);
        m_kind = other.m_kind;
    }
    return *this;
}

ArrayBorrow::~ArrayBorrow() { release(); }

// The record was found when the hold was taken.
void release_shared_array_hold(PyObject* array) {
    const SharedBorrowApi& api = shared_borrow_api();
    api.release_shared(api.table, array);
}
void release_exclusive_array_hold(PyObject* array) {
    const SharedBorrowApi& api = shared_borrow_api();
    api.release_exclusive(api.table, array);
}

void ArrayBorrow::release() noexcept {
    if (!m_array) return;
    auto* release_hold = m_kind == Kind::shared ? &release_shared_array_hold : &release_exclusive_array_hold;
    // Without the interpreter lock the hold record is dropped now, and the table release is queued
    // with the array's reference handed over by m_array.release().
    if (!interpreter_lock_held()) {
        // A thread ended at interpreter exit: the table is the lock holder's to touch.
        forget_hold(m_array.get(), hold_kind());
        queue_borrow_release(m_array.release(), release_hold);
        return;
    }
    // With the lock held, the table entry is released first, then the hold record, then the array
    // reference.
    release_hold(m_array.get());
    forget_hold(m_array.get(), hold_kind());
    m_array.reset();
}

bool is_contiguous_array(PyObject* array) {
    const NpyArrayFields& a = npy_fields(array);
    // Either C or Fortran order counts, and a null data pointer is never contiguous.
    return (a.flags & (kNpyCContiguous | kNpyFContiguous)) != 0 && a.data != nullptr;
}

bool is_c_contiguous_array(PyObject* array) {
    const NpyArrayFields& a = npy_fields(array);
    return (a.flags & kNpyCContiguous) != 0 && a.data != nullptr;
}

F64ViewN::F64ViewN(ArrayBorrow borrow, char* data, std::vector<std::size_t> shape,
                   std::vector<std::ptrdiff_t> strides)
    : m_borrow(std::move(borrow)), m_data(data), m_shape(std::move(shape)), m_strides(std::move(strides)) {
    // The element count is the product of the dimensions, so any zero dimension gives a size of 0.
    for (std::size_t d : m_shape) m_size *= d;
}

void F64ViewN::copy_to(double* out) const {
    if (m_size == 0) return;
    // A C-contiguous array is already in row-major order and is copied in one block.
    if (is_c_contiguous()) {
        std::memcpy(out, m_data, m_size * sizeof(double));
        return;
    }
    const std::size_t nd = m_shape.size();
    if (nd == 0) {
        // A 0-d array holds one element, read unaligned.
        out[0] = load_unaligned<double>(m_data);
        return;
    }
    // Odometer over the index in row-major order, the last dimension innermost.
    std::vector<std::size_t> index(nd, 0);
    const char* row = m_data;
    const std::size_t inner_len = m_shape[nd - 1];
    const std::ptrdiff_t inner_stride = m_strides[nd - 1];
    std::size_t written = 0;
    for (;;) {
        copy_strided(row, inner_len, inner_stride, out + written);
        written += inner_len;
        // For shape (2, 3) with strides (24, 8): copy row 0, advance index[0] to 1 and row by 24,
        // copy row 1; index[0] then reaches 2, row moves back by 24, and d == 0 ends the copy.
        std::size_t d = nd - 1;
        for (;;) {
            if (d == 0) return;
            --d;
            if (++index[d] < m_shape[d]) {
                row += m_strides[d];
                break;
            }
            // index[d] now equals m_shape[d], so index[d] - 1 strides were taken along d; undoing
            // them returns row to that dimension's start.
            row -= static_cast<std::ptrdiff_t>(index[d] - 1) * m_strides[d];
            index[d] = 0;
        }
    }
}

namespace {

// The 1-D views: the type test, then the borrow (which refuses a read-only array where the
// view writes), then the view over the array's one axis.
template <class View, int kTypeNumber, ArrayBorrow::Kind kBorrow>
Expected<View> extract_view1(PyObject* obj, std::string_view kind_name) {
    // The type test runs before the borrow, so a refused object never reaches the borrow table.
    if (!is_array_of(obj, 1, kTypeNumber)) return CallError::cannot_convert(obj, kind_name);
    ArrayBorrow borrow(obj, kBorrow);
    const NpyArrayFields& a = npy_fields(obj);
    return View(std::move(borrow), a.data, static_cast<std::size_t>(a.dimensions[0]), a.strides[0]);
}

}  // namespace

Expected<F64View1> extract_f64_view1(PyObject* obj) {
    return extract_view1<F64View1, kNpyFloat64, ArrayBorrow::Kind::shared>(obj, kKindF64View1);
}

Expected<I64View1> extract_i64_view1(PyObject* obj) {
    return extract_view1<I64View1, kNpyInt64, ArrayBorrow::Kind::shared>(obj, kKindI64View1);
}

Expected<F64ViewMut1> extract_f64_view_mut1(PyObject* obj) {
    return extract_view1<F64ViewMut1, kNpyFloat64, ArrayBorrow::Kind::exclusive>(obj, kKindF64View1);
}

Expected<F64View2> extract_f64_view2(PyObject* obj) {
    if (!is_array_of(obj, 2, kNpyFloat64)) return CallError::cannot_convert(obj, kKindF64View2);
    ArrayBorrow borrow(obj, ArrayBorrow::Kind::shared);
    const NpyArrayFields& a = npy_fields(obj);
    return F64View2(std::move(borrow), a.data, static_cast<std::size_t>(a.dimensions[0]),
                    static_cast<std::size_t>(a.dimensions[1]), a.strides[0], a.strides[1]);
}

Expected<F64ViewN> extract_f64_view_n(PyObject* obj) {
    if (!is_array_of(obj, -1, kNpyFloat64)) return CallError::cannot_convert(obj, kKindF64ViewN);
    ArrayBorrow borrow(obj, ArrayBorrow::Kind::shared);
    const NpyArrayFields& a = npy_fields(obj);
    const auto nd = static_cast<std::size_t>(a.nd);
    // Shape and strides are copied out of the array's fields, so the view does not read the
    // array's metadata again.
    std::vector<std::size_t> shape(nd);
    std::vector<std::ptrdiff_t> strides(nd);
    for (std::size_t d = 0; d < nd; ++d) {
        shape[d] = static_cast<std::size_t>(a.dimensions[d]);
        strides[d] = a.strides[d];
    }
    return F64ViewN(std::move(borrow), a.data, std::move(shape), std::move(strides));
}

}  // namespace kelvarin
