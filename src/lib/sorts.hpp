// quicksort, mergesort and quicksort_f64: each copies its list into a native vector,
// sorts it with the interpreter lock released and returns a new list.
#pragma once

#include "binding/fast_body.hpp"

namespace kelvarin {

KV_DECLARE_FAST_BODY(kQuicksortSpec, quicksort_body);
KV_DECLARE_FAST_BODY(kMergesortSpec, mergesort_body);
KV_DECLARE_FAST_BODY(kQuicksortF64Spec, quicksort_f64_body);

}  // namespace kelvarin
