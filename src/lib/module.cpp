// The module: its initialisation export and the fixed registration order, which is also
// the order of __all__: the 21 list and number functions, the 5 clustering and
// linear-algebra functions, the 24 neural-network functions, then Tensor, then KelvHashMap.
#include <Python.h>

#include <atomic>
#include <optional>

#include "binding/arguments.hpp"
#include "binding/assert.hpp"
#include "binding/call_error.hpp"
#include "binding/records.hpp"
#include "binding/trampoline.hpp"
#include "dl_formulas/dl_records.hpp"
#include "lib/hash_map_type.hpp"
#include "lib/list_records.hpp"
#include "lib/module_add.hpp"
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
    if (auto err = module_add_class(module, "Tensor", tensor_class_object())) return err;
    if (auto err = add_map_class(module)) return err;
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
    return kelvarin::guarded_entry([] { return kelvarin::trampoline_core([] { return kelvarin::init_body(); }); });
}
