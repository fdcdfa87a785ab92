// KV_ASSERT: internal invariants, checked in builds configured with KELVARIN_ASSERTIONS
// (CMake option; on by default in Debug builds, and turned on by `make sanitize` and
// `make tsan`, whose RelWithDebInfo defines NDEBUG). Elsewhere the condition is still
// compiled but never evaluated.
//
// A failed check is a bug in the module, never the caller's error, and the state it
// guards can no longer be trusted, so it is not a fault (a fault unwinds through that
// state): it reports the condition and its place on standard error and aborts.
#pragma once

#include <source_location>

namespace kelvarin {

[[noreturn, gnu::cold]] void assertion_failed(const char* condition,
                                              std::source_location where = std::source_location::current()) noexcept;

}  // namespace kelvarin

#if defined(KELVARIN_ASSERTIONS) && KELVARIN_ASSERTIONS
#define KV_ASSERT(condition) ((condition) ? void(0) : ::kelvarin::assertion_failed(#condition))
#else
#define KV_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
