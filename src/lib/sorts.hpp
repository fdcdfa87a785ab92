// quicksort, mergesort and quicksort_f64: each copies its list into a native vector,
// sorts it with the interpreter lock released and returns a new list.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

struct ArgumentSpec;

extern const ArgumentSpec kQuicksortSpec;
CallOutcome quicksort_body(const FastCallArgs& call);
extern const ArgumentSpec kMergesortSpec;
CallOutcome mergesort_body(const FastCallArgs& call);
extern const ArgumentSpec kQuicksortF64Spec;
CallOutcome quicksort_f64_body(const FastCallArgs& call);

}  // namespace kelvarin
