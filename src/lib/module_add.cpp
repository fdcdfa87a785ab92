/*
 * Registers objects on a module so that each name lands both as an attribute and in __all__, in
 * the order of the calls. module_add finds __all__, makes an empty list when it is missing,
 * appends the name, then sets the attribute. module_add_class makes the name from a C string and
 * forwards a type object already made, or passes on the error of making it.
 */
#include "lib/module_add.hpp"

#include "binding/fault.hpp"

namespace kelvarin {
namespace {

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
    // PyObject_Str or the UTF-8 conversion can raise in turn; clearing here leaves nothing
    // pending.
    PyErr_Clear();
    return out;
}

}  // namespace

std::optional<CallError> module_add(PyObject* module, PyObject* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only an AttributeError means __all__ is absent; any other lookup error is returned as it
        // is.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_python_error();
        PyErr_Clear();
        auto fresh = steal_or_fetch(PyList_New(0));
        if (!fresh) return std::move(fresh).error();
        if (PyObject_SetAttrString(module, "__all__", fresh->get()) != 0) return fetch_python_error();
        all = std::move(*fresh);
    }
    if (!PyList_Check(all.get())) return CallError::cannot_convert(all.get(), "PyList");
    // A failed append ends the process through fault instead of returning an error.
    if (PyList_Append(all.get(), name) != 0) fault("could not append __name__ to __all__: " + describe_pending_error());
    if (PyObject_SetAttr(module, name, value) != 0) return fetch_python_error();
    return std::nullopt;
}

std::optional<CallError> module_add_class(PyObject* module, const char* name, Expected<PyRef> type_object) {
    if (!type_object) return std::move(type_object).error();
    auto name_obj = steal_or_fetch(PyUnicode_FromString(name));
    if (!name_obj) return std::move(name_obj).error();
    return module_add(module, name_obj->get(), type_object->get());
}

}  // namespace kelvarin
