// The module: its initialisation export and the fixed registration order, which is also
// the order of __all__: the 21 list and number functions, the 5 clustering and
// linear-algebra functions, the 24 neural-network functions, then Tensor, then KelvHashMap.
#include <Python.h>

#include <atomic>
#include <optional>

#include "binding/arguments.hpp"
#include "binding/assert.hpp"
#include "binding/call_error.hpp"
#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/random.hpp"
#include "binding/records.hpp"
#include "binding/trampoline.hpp"
#include "binding/work_pool.hpp"
#include "dl_formulas/dl_records.hpp"
#include "lib/hash_map_type.hpp"
#include "lib/list_records.hpp"
#include "ml/ml_records.hpp"
#include "tensor/tensor_type.hpp"

namespace kelvarin {
namespace {

PyModuleDef g_module_definition = {
    PyModuleDef_HEAD_INIT,
    "kelvarin",
    "",       // __doc__ is the empty string
    0,        // no per-module state: with 0 a sub-interpreter must run the init (and is refused)
    nullptr,  // functions are added by module_body in their fixed order
    nullptr, nullptr, nullptr, nullptr,
};

// Set once, by compare-and-swap, to the first interpreter that initialises the module.
std::atomic<std::int64_t> g_first_interpreter_id{-1};
// The module object once a module_body run has succeeded; a strong reference kept for the
// process. Stored under the interpreter lock.
std::atomic<PyObject*> g_module_cell{nullptr};

// "Type: value" of the pending error, for fault messages; clears it.
std::string describe_pending_error() {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    if (!exc) return "no error set";
    std::string out = type_qualname(exc.get());
    PyRef text = PyRef::steal(PyObject_Str(exc.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (utf8 != nullptr) {
        out += ": ";
        out += utf8;
    }
    PyErr_Clear();
    return out;
}

// Appends `name` to the module's __all__ (made on first use), then sets the attribute.
std::optional<CallError> module_add(PyObject* module, PyObject* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_python_error();
        PyErr_Clear();
        auto fresh = steal_or_fetch(PyList_New(0));
        if (!fresh) return std::move(fresh).error();
        if (PyObject_SetAttrString(module, "__all__", fresh->get()) != 0) return fetch_python_error();
        all = std::move(*fresh);
    }
    if (!PyList_Check(all.get())) return CallError::cannot_convert(all.get(), "PyList");
    if (PyList_Append(all.get(), name) != 0) fault("could not append __name__ to __all__: " + describe_pending_error());
    if (PyObject_SetAttr(module, name, value) != 0) return fetch_python_error();
    return std::nullopt;
}

// module_add for a class's type object (borrowed: the class keeps it), or the error of
// making it.
std::optional<CallError> module_add_class(PyObject* module, const char* name, Expected<PyTypeObject*> type) {
    if (!type) return std::move(type).error();
    auto name_obj = steal_or_fetch(PyUnicode_FromString(name));
    if (!name_obj) return std::move(name_obj).error();
    return module_add(module, name_obj->get(), reinterpret_cast<PyObject*>(*type));
}

std::optional<CallError> add_function(PyObject* module, const MethodRecord& record) {
    KV_ASSERT(record.arguments != nullptr && record.arguments->class_name.empty());
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return fetch_python_error();
    // The function object refers to its definition, and that to its texts, for the life
    // of the process.
    struct KeptDefinition {
        MethodTexts texts;
        PyMethodDef def;
    };
    auto* kept = new KeptDefinition{method_texts(record, ""), {}};
    kept->def = method_def(record, kept->texts);
    auto function = steal_or_fetch(PyCMethod_New(&kept->def, module, module_name.get(), nullptr));
    if (!function) return std::move(function).error();
    PyRef name = PyRef::steal(PyObject_GetAttrString(function->get(), "__name__"));
    if (!name) return fetch_python_error();
    if (!PyUnicode_Check(name.get())) return CallError::cannot_convert(name.get(), "PyString");
    return module_add(module, name.get(), function->get());
}

std::optional<CallError> add_functions(PyObject* module, std::span<const MethodRecord> records) {
    for (const MethodRecord& record : records)
        if (auto err = add_function(module, record)) return err;
    return std::nullopt;
}

std::optional<CallError> module_body(PyObject* module) {
    if (auto err = add_functions(module, list_function_records())) return err;
    if (auto err = add_functions(module, ml_function_records())) return err;
    if (auto err = add_functions(module, dl_function_records())) return err;
    // Classes: Tensor, then KelvHashMap, each added with module_add_class.
    if (auto err = module_add_class(module, "Tensor", TensorType::get_or_create_type_object())) return err;
    if (auto err = module_add_class(module, "KelvHashMap", map_type_object())) return err;
    return std::nullopt;
}

Expected<PyRef> create_module_once() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return fetch_python_error();
    std::int64_t expected = -1;
    if (!g_first_interpreter_id.compare_exchange_strong(expected, id) && expected != id)
        return CallError::lazy(PyExc_ImportError,
                               "kelvarin does not support sub-interpreters: it can be imported in one "
                               "interpreter per process");
    if (PyObject* existing = g_module_cell.load()) return PyRef::borrow(existing);
    // With the interpreter lock held, before any pooled call: a fork from Python can then
    // never copy the pool, its settings or a fork handler (the pool's, the generators')
    // half-made into a child. Workers start at the first pooled call.
    register_fault_fork_handler();
    if (auto err = watch_interpreter_exit()) return std::move(*err);
    WorkPool::make();
    register_random_fork_handler();
    KV_TRY(module, steal_or_fetch(PyModule_Create2(&g_module_definition, PYTHON_ABI_VERSION)));
    if (auto err = module_body(module.get())) return std::move(*err);
    PyObject* stored = nullptr;
    if (!g_module_cell.compare_exchange_strong(stored, module.get())) return PyRef::borrow(stored);
    return PyRef::borrow(module.release());  // the cell keeps the original reference
}

CallOutcome init_body() {
    auto module = create_module_once();
    if (!module) return std::move(module).error();
    return std::move(*module);
}

}  // namespace
}  // namespace kelvarin

PyMODINIT_FUNC PyInit_kelvarin(void) {
    return kelvarin::trampoline_core([] { return kelvarin::init_body(); });
}
