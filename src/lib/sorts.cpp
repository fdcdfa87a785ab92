#include "lib/sorts.hpp"

#include <cstdint>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "lib/unstable_sort.hpp"
#include "lib/integer_sort.hpp"

namespace kelvarin {
namespace {

// Up to this length a merge-sort subrange is sorted whole: for integers the result is the
// same as splitting further, only cheaper.
constexpr std::size_t kMergeLeafMax = QUICKSORT_CUTOFF;
// From this length the leaves go through the quicksort's short sort (a sorting network
// where the processor has one); shorter sorts are faster with insertion, measured.
constexpr std::size_t kNetworkLeavesFrom = 4096;

// A leaf by the short sort; an ascending one costs a scan without branches, so sorted input
// pays for no network.
void sort_network_leaf(std::int64_t* a, std::size_t n) {
    bool ascending = true;
    for (std::size_t i = 1; i < n; ++i) ascending &= a[i - 1] <= a[i];
    if (!ascending) sort_short_slice(a, n);
}

// Top-down merge sort that alternates the roles of the two buffers instead of copying
// the merge back: on entry src and dst hold the same elements, on return dst holds them
// ascending (src is clobbered).
void merge_sort_into(std::int64_t* src, std::int64_t* dst, std::size_t n, bool network_leaves) {
    if (n <= kMergeLeafMax) {
        if (network_leaves) sort_network_leaf(dst, n);
        else insertion_sort(dst, n);
        return;
    }
    const std::size_t mid = n / 2;
    merge_sort_into(dst, src, mid, network_leaves);
    merge_sort_into(dst + mid, src + mid, n - mid, network_leaves);
    merge_sorted_runs(src, mid, src + mid, n - mid, dst);
}

// One scratch buffer of the input's length for the whole sort.
void merge_sort_in_place(std::int64_t* values, std::size_t n) {
    if (n <= 1) return;
    std::vector<std::int64_t> scratch(values, values + n);
    merge_sort_into(scratch.data(), values, n, n >= kNetworkLeavesFrom);
}

constexpr Parameter kArrParameter[] = {{"arr"}};

// The three sort bodies: the list copied out, sorted with the lock released, a new list back.
template <auto kExtract, auto kSort, auto kToList>
CallOutcome sorted_copy_body(const ArgumentSpec& spec, const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(values, args.convert(0, kExtract));
    without_gil([&] { kSort(values.data(), values.size()); });
    return kToList(values);
}

}  // namespace

constexpr ArgumentSpec kQuicksortSpec{"quicksort", kArrParameter};
constexpr ArgumentSpec kMergesortSpec{"mergesort", kArrParameter};
constexpr ArgumentSpec kQuicksortF64Spec{"quicksort_f64", kArrParameter};

CallOutcome quicksort_body(const FastCallArgs& call) {
    return sorted_copy_body<extract_int_list, quicksort_in_place, int64s_to_list>(kQuicksortSpec, call);
}

CallOutcome mergesort_body(const FastCallArgs& call) {
    return sorted_copy_body<extract_int_list, merge_sort_in_place, int64s_to_list>(kMergesortSpec, call);
}

CallOutcome quicksort_f64_body(const FastCallArgs& call) {
    return sorted_copy_body<extract_float_list, sort_floats_unstable, float64s_to_list>(kQuicksortF64Spec, call);
}

}  // namespace kelvarin
