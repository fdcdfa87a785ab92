// quicksort, mergesort and quicksort_f64: each copies its list into a native vector,
// sorts it with the interpreter lock released and returns a new list.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

CallOutcome quicksort_body(const FastCallArgs& call);
CallOutcome mergesort_body(const FastCallArgs& call);
CallOutcome quicksort_f64_body(const FastCallArgs& call);

}  // namespace kelvarin
