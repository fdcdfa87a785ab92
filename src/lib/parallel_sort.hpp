// parallel_sort: from PARALLEL_SORT_THRESHOLD elements on, the list is cut into at most one
// contiguous chunk per logical processor, each chunk is quicksorted on an operating-system
// thread of its own, and the calling thread merges the sorted chunks pairwise, pass by pass.
// The only routine that starts threads of its own (it does not use the WorkPool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/fast_body.hpp"

namespace kelvarin {

inline constexpr std::size_t PARALLEL_SORT_THRESHOLD = 50000;
// Thread count when the processor count cannot be had.
inline constexpr std::size_t DEFAULT_SORT_THREADS = 4;

// Sorts `values` ascending, in its own buffer. Lock released by the caller.
void parallel_sort_vector(std::vector<std::int64_t>& values);

KV_DECLARE_FAST_BODY(kParallelSortSpec, parallel_sort_body);

}  // namespace kelvarin
