// kth_smallest and top_k select on a private copy with the interpreter lock released;
// binary_search probes the caller's ascending list with the lock held.
#pragma once

#include "binding/fast_body.hpp"

namespace kelvarin {

KV_DECLARE_FAST_BODY(kBinarySearchSpec, binary_search_body);
KV_DECLARE_FAST_BODY(kKthSmallestSpec, kth_smallest_body);
KV_DECLARE_FAST_BODY(kTopKSpec, top_k_body);

}  // namespace kelvarin
