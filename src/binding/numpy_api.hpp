// NumPy's C function table, reached at run time through the `_ARRAY_API` capsule of
// NumPy's multiarray module, so the module imports without NumPy and NumPy's headers are
// never needed. Loaded on the first call that needs it (interpreter lock held) and kept
// for the process; a failed load is the fault "Failed to access NumPy array API capsule:
// ..." (PanicException), and the next call tries again.
//
// Only the records, flags and table slots the module uses are declared here; the array
// record is the same in NumPy 1.x and 2.x, the dtype record is not (see element size).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>

#include "binding/call_error.hpp"
#include "binding/py_ref.hpp"

namespace kelvarin {

// NumPy's array record (the leading fields, unchanged since NumPy 1.7).
struct NpyArrayFields {
    PyObject ob_base;
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

inline constexpr int kNpyCContiguous = 0x1;
inline constexpr int kNpyFContiguous = 0x2;
inline constexpr int kNpyWriteable = 0x400;
inline constexpr int kNpyFloat64 = 12;
inline constexpr int kNpyInt64 = 9;

inline const NpyArrayFields& npy_fields(PyObject* array) noexcept {
    return *reinterpret_cast<const NpyArrayFields*>(array);
}

// "TypeName: message" of an error (consumed), for fault texts.
std::string describe_error(CallError error);

// "numpy._core" (NumPy 2 and later) or "numpy.core"; faults like the table.
const std::string& numpy_core_module_name();
// The array type object (borrowed, kept alive by NumPy).
PyTypeObject* numpy_type_object();
// The array type object when NumPy is in sys.modules and its table loads, else null with
// no error set. Never imports NumPy and never faults.
PyTypeObject* numpy_type_object_if_imported();
// An instance of the array type or a subtype.
bool is_numpy_array(PyObject* obj);
// New references to the float64 (12) and int64 (9) descriptors.
PyRef float64_dtype_descr();
PyRef descr_from_type(int type_number);
bool numpy_equiv_types(PyObject* descr1, PyObject* descr2);
// PyArray_NewFromDescr: steals `descr`; NULL with the error set on failure.
PyObject* numpy_new_from_descr(PyTypeObject* type, PyRef descr, int nd, const Py_ssize_t* dims,
                               const Py_ssize_t* strides, void* data, int flags, PyObject* obj);
// PyArray_SetBaseObject: steals `base` (also on failure); -1 with the error set on failure.
int numpy_set_base_object(PyObject* array, PyRef base);
// The element size of a dtype descriptor, read from the field that NumPy's C feature
// version says its record has.
std::size_t descr_element_size(PyObject* descr);

}  // namespace kelvarin
