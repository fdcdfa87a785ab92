// KelvHashMap, the Python class around IntHashMap. Every member keeps the interpreter lock:
// readers take a shared hold on the instance, insert and remove an exclusive one, so a key's
// __index__ that calls back into the same map is refused instead of seeing it mid-change.
#pragma once

#include <Python.h>

#include <optional>

#include "binding/call_error.hpp"

namespace kelvarin {

// The module body's last registration: the type object, added as "KelvHashMap".
std::optional<CallError> add_map_class(PyObject* module);

}  // namespace kelvarin
