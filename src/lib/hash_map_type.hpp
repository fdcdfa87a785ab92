// KelvHashMap, the Python class around IntHashMap. Every member keeps the interpreter lock:
// readers take a shared hold on the instance, insert and remove an exclusive one, so a key's
// __index__ that calls back into the same map is refused instead of seeing it mid-change.
#pragma once

#include <Python.h>

#include "binding/call_error.hpp"

namespace kelvarin {

// The class's type object (made on first call; borrowed), or the error of making it.
Expected<PyTypeObject*> map_type_object();

}  // namespace kelvarin
