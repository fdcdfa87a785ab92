#pragma once

#include <Python.h>

#include <optional>

#include "binding/call_error.hpp"

namespace kelvarin {

// Appends `name` to the module's __all__ (made on first use), then sets the attribute.
std::optional<CallError> module_add(PyObject* module, PyObject* name, PyObject* value);

// module_add for a class's type object, or the error of making it.
std::optional<CallError> module_add_class(PyObject* module, const char* name, Expected<PyRef> type_object);

}  // namespace kelvarin
