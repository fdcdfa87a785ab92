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

// Below this length a merge-sort subrange is insertion-sorted: for integers the result is
// the same as splitting further, only cheaper.
constexpr std::size_t kMergeInsertionMax = 16;

// Top-down merge sort that alternates the roles of the two buffers instead of copying
// the merge back: on entry src and dst hold the same elements, on return dst holds them
// ascending (src is clobbered).
void merge_sort_into(std::int64_t* src, std::int64_t* dst, std::size_t n) {
    if (n <= kMergeInsertionMax) {
        insertion_sort(dst, n);
        return;
    }
    const std::size_t mid = n / 2;
    merge_sort_into(dst, src, mid);
    merge_sort_into(dst + mid, src + mid, n - mid);
    merge_sorted_runs(src, mid, src + mid, n - mid, dst);
}

// One scratch buffer of the vector's length for the whole sort.
void merge_sort_in_place(std::vector<std::int64_t>& values) {
    if (values.size() <= 1) return;
    std::vector<std::int64_t> scratch(values);
    merge_sort_into(scratch.data(), values.data(), values.size());
}

constexpr Parameter kArrParameter[] = {{"arr"}};

}  // namespace

constexpr ArgumentSpec kQuicksortSpec{"quicksort", kArrParameter};
constexpr ArgumentSpec kMergesortSpec{"mergesort", kArrParameter};
constexpr ArgumentSpec kQuicksortF64Spec{"quicksort_f64", kArrParameter};

CallOutcome quicksort_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kQuicksortSpec, call));
    KV_TRY(values, args.convert(0, extract_int_list));
    {
        GilRelease unlocked;
        quicksort_in_place(values.data(), values.size());
    }
    return int64s_to_list(values);
}

CallOutcome mergesort_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kMergesortSpec, call));
    KV_TRY(values, args.convert(0, extract_int_list));
    {
        GilRelease unlocked;
        merge_sort_in_place(values);
    }
    return int64s_to_list(values);
}

CallOutcome quicksort_f64_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kQuicksortF64Spec, call));
    KV_TRY(values, args.convert(0, extract_float_list));
    {
        GilRelease unlocked;
        sort_floats_unstable(values.data(), values.size());
    }
    return float64s_to_list(values);
}

}  // namespace kelvarin
