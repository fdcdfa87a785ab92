// Telling a C++ exception from a foreign unwind inside a catch-all handler.
//
// The interpreter ends a daemon thread at exit with pthread_exit, which unwinds the thread's
// stack as a forced unwind: a foreign exception, with no C++ type record and no object.
// A handler must let it pass (a catch-all that does not rethrow it ends the process), and
// must not name it by type: the runtime matches `catch (abi::__forced_unwind&)` but hands
// the handler a null pointer for the reference. So every guard of ours catches with
// `catch (...)` and asks first whether the exception is one of ours. std::current_exception()
// answers that without touching the foreign object: it is empty for a foreign exception and
// never for a C++ throw (the native driver checks both on this runtime). `throw;` then
// resumes the foreign unwind where it stood.
#pragma once

#include <exception>

namespace kelvarin {

// Only inside a catch handler: true when the exception being handled is not a C++ one.
inline bool handling_foreign_exception() noexcept { return !std::current_exception(); }

}  // namespace kelvarin
