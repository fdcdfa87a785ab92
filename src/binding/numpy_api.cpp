/*
 * Reaches NumPy's C functions through the function table that its multiarray module exports in a
 * capsule, without NumPy's headers. The core module's name is chosen from NumPy's parsed major
 * version, and the table is then fetched from that module's capsule. Both are cached in
 * process-wide cells, and each accessor casts a fixed slot of the table to its function type.
 * Callers that need NumPy get a fault when the table cannot be loaded, while
 * numpy_type_object_if_imported returns null instead. A dtype's element size is read through one
 * of two record layouts, chosen by the feature version that NumPy reports.
 */
#include "binding/numpy_api.hpp"

#include <cstdint>

#include "binding/call_error.hpp"
#include "binding/fault.hpp"

namespace kelvarin {
namespace {

// Slots of NumPy's C function table (stable across NumPy 1.x and 2.x).
constexpr std::size_t kSlotArrayType = 2;
constexpr std::size_t kSlotDescrFromType = 45;
constexpr std::size_t kSlotNewFromDescr = 94;
constexpr std::size_t kSlotEquivTypes = 182;
constexpr std::size_t kSlotGetFeatureVersion = 211;
constexpr std::size_t kSlotSetBaseObject = 282;

// The C feature version from which the dtype record has NumPy 2's layout.
constexpr unsigned kFeatureVersionNumpy2 = 0x12;

using DescrFromTypeFn = PyObject* (*)(int);
using NewFromDescrFn = PyObject* (*)(PyTypeObject*, PyObject*, int, const Py_ssize_t*, const Py_ssize_t*, void*,
                                     int, PyObject*);
using EquivTypesFn = unsigned char (*)(PyObject*, PyObject*);
using FeatureVersionFn = unsigned (*)();
using SetBaseObjectFn = int (*)(PyObject*, PyObject*);

// The dtype record before NumPy 2.
struct NpyDescrV1 {
    PyObject ob_base;
    PyTypeObject* typeobj;
    char kind, type, byteorder, flags;
    int type_num;
    int elsize;
    int alignment;
};
// The dtype record from NumPy 2 on: the flags widened to 64 bits, the size to npy_intp.
struct NpyDescrV2 {
    // Only elsize is read, through reinterpret_cast, so every field before it must match NumPy's
    // record in type and order, in this layout and in the one above.
    PyObject ob_base;
    PyTypeObject* typeobj;
    char kind, type, byteorder, former_flags;
    int type_num;
    std::uint64_t flags;
    Py_ssize_t elsize;
    Py_ssize_t alignment;
};

// One-time cells, filled and read only with the interpreter lock held; never released.
const std::string* g_core_module_name = nullptr;
void** g_api_table = nullptr;
unsigned g_feature_version = 0;
// Kept apart from the value, so that any version the slot returns, zero included, is fetched only
// once.
bool g_feature_version_known = false;
PyObject* g_numpy_name = nullptr;  // the key of NumPy in sys.modules

}  // namespace

// Builds "QualName: text". For example, a ValueError whose str is "bad" gives "ValueError: bad".
// An empty str, or one that cannot be made or encoded, leaves the type name alone, and the Python
// error that this raises is cleared.
std::string describe_error(CallError error) {
    PyRef exc = std::move(error).into_exception();
    std::string text = type_qualname(exc.get());
    PyRef str = PyRef::steal(PyObject_Str(exc.get()));
    if (!str) {
        PyErr_Clear();
        return text;
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &len);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return text;
    }
    if (len > 0) text.append(": ").append(utf8, static_cast<std::size_t>(len));
    return text;
}

namespace {

[[noreturn]] void fault_api_access(CallError error) {
    fault("Failed to access NumPy array API capsule: " + describe_error(std::move(error)));
}

Expected<const std::string*> load_core_module_name() {
    KV_TRY(numpy, steal_or_fetch(PyImport_ImportModule("numpy")));
    KV_TRY(version, steal_or_fetch(PyObject_GetAttrString(numpy.get(), "__version__")));
    KV_TRY(lib, steal_or_fetch(PyImport_ImportModule("numpy.lib")));
    KV_TRY(numpy_version, steal_or_fetch(PyObject_GetAttrString(lib.get(), "NumpyVersion")));
    // The version string is parsed by numpy.lib.NumpyVersion. For example, "2.1.0" gives major 2
    // and "numpy._core", while "1.26.4" gives major 1 and "numpy.core".
    KV_TRY(parsed, steal_or_fetch(PyObject_CallFunctionObjArgs(numpy_version.get(), version.get(), nullptr)));
    KV_TRY(major_obj, steal_or_fetch(PyObject_GetAttrString(parsed.get(), "major")));
    const long major = PyLong_AsLong(major_obj.get());
    if (major == -1 && PyErr_Occurred()) return fetch_python_error();
    if (major < 0 || major > 255) return CallError::overflow_error("NumPy major version out of range");
    static const std::string kNew = "numpy._core";
    static const std::string kOld = "numpy.core";
    return major >= 2 ? &kNew : &kOld;
}

Expected<void**> load_api_table(const std::string& core) {
    const std::string name = core + ".multiarray";
    KV_TRY(multiarray, steal_or_fetch(PyImport_ImportModule(name.c_str())));
    KV_TRY(capsule, steal_or_fetch(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API")));
    if (!PyCapsule_CheckExact(capsule.get())) return CallError::cannot_convert(capsule.get(), "PyCapsule");
    const char* capsule_name = PyCapsule_GetName(capsule.get());
    // A capsule may have no name. A null name with no error pending is passed on as is, because
    // PyCapsule_GetPointer must be given the capsule's own name.
    if (capsule_name == nullptr && PyErr_Occurred()) return fetch_python_error();
    void* table = PyCapsule_GetPointer(capsule.get(), capsule_name);
    if (table == nullptr) return fetch_python_error();
    // The table is static data of NumPy's extension, which is never unloaded.
    return static_cast<void**>(table);
}

// Only a successful load is cached. After a failure the cell stays null, and the next call tries
// the imports again.
Expected<const std::string*> core_module_name_or_error() {
    if (g_core_module_name == nullptr) {
        KV_TRY(name, load_core_module_name());
        g_core_module_name = name;
    }
    return g_core_module_name;
}

Expected<void**> api_table_or_error() {
    if (g_api_table != nullptr) return g_api_table;
    KV_TRY(core, core_module_name_or_error());
    KV_TRY(table, load_api_table(*core));
    g_api_table = table;
    return g_api_table;
}

// After the first success this is one load. Until then each call retries the load and faults with
// the described reason if it fails.
void** api_table() {
    if (g_api_table != nullptr) [[likely]]
        return g_api_table;
    auto table = api_table_or_error();
    if (!table) fault_api_access(std::move(table).error());
    return *table;
}

// Every slot call goes through api_table, so the first use of any slot may import NumPy or fault.
template <class Fn>
Fn slot(std::size_t index) {
    return reinterpret_cast<Fn>(api_table()[index]);
}

unsigned feature_version() {
    if (!g_feature_version_known) {
        g_feature_version = slot<FeatureVersionFn>(kSlotGetFeatureVersion)();
        g_feature_version_known = true;
    }
    return g_feature_version;
}

}  // namespace

const std::string& numpy_core_module_name() {
    auto name = core_module_name_or_error();
    if (!name) fault_api_access(std::move(name).error());
    return **name;
}

PyTypeObject* numpy_type_object() { return static_cast<PyTypeObject*>(api_table()[kSlotArrayType]); }

// Returns null, with no Python error left pending, when "numpy" is not in sys.modules or its table
// does not load. The table's CallError is dropped here.
PyTypeObject* numpy_type_object_if_imported() {
    if (g_api_table == nullptr) [[unlikely]] {
        // Looked up in sys.modules, never imported: an object made before NumPy was
        // imported is no array.
        if (g_numpy_name == nullptr) g_numpy_name = PyUnicode_InternFromString("numpy");
        if (g_numpy_name == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject* numpy = PyDict_GetItemWithError(PyImport_GetModuleDict(), g_numpy_name);
        if (numpy == nullptr || !PyModule_Check(numpy)) {
            PyErr_Clear();
            return nullptr;
        }
        // A NumPy that does not load is read around, not a fault: the caller has its
        // own way to read the object.
        auto table = api_table_or_error();
        if (!table) return nullptr;
    }
    return static_cast<PyTypeObject*>(g_api_table[kSlotArrayType]);
}

bool is_numpy_array(PyObject* obj) { return PyObject_TypeCheck(obj, numpy_type_object()) != 0; }

PyRef descr_from_type(int type_number) {
    return steal_or_panic(slot<DescrFromTypeFn>(kSlotDescrFromType)(type_number));
}

PyRef float64_dtype_descr() { return descr_from_type(kNpyFloat64); }

bool numpy_equiv_types(PyObject* descr1, PyObject* descr2) {
    return slot<EquivTypesFn>(kSlotEquivTypes)(descr1, descr2) != 0;
}

// The descr reference is handed over by release(), because NumPy's NewFromDescr takes ownership of
// it whether or not it succeeds.
PyObject* numpy_new_from_descr(PyTypeObject* type, PyRef descr, int nd, const Py_ssize_t* dims,
                               const Py_ssize_t* strides, void* data, int flags, PyObject* obj) {
    auto fn = slot<NewFromDescrFn>(kSlotNewFromDescr);
    return fn(type, descr.release(), nd, dims, strides, data, flags, obj);
}

// The base reference is handed over in the same way; the caller keeps no reference of its own.
int numpy_set_base_object(PyObject* array, PyRef base) {
    auto fn = slot<SetBaseObjectFn>(kSlotSetBaseObject);
    return fn(array, base.release());
}

// A negative size in either layout is read as 0.
std::size_t descr_element_size(PyObject* descr) {
    if (feature_version() >= kFeatureVersionNumpy2) {
        const Py_ssize_t size = reinterpret_cast<const NpyDescrV2*>(descr)->elsize;
        return size < 0 ? 0 : static_cast<std::size_t>(size);
    }
    const int size = reinterpret_cast<const NpyDescrV1*>(descr)->elsize;
    return size < 0 ? 0 : static_cast<std::size_t>(size);
}

}  // namespace kelvarin
