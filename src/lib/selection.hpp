// kth_smallest and top_k select on a private copy with the interpreter lock released;
// binary_search probes the caller's ascending list with the lock held.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

struct ArgumentSpec;

extern const ArgumentSpec kBinarySearchSpec;
CallOutcome binary_search_body(const FastCallArgs& call);
extern const ArgumentSpec kKthSmallestSpec;
CallOutcome kth_smallest_body(const FastCallArgs& call);
extern const ArgumentSpec kTopKSpec;
CallOutcome top_k_body(const FastCallArgs& call);

}  // namespace kelvarin
