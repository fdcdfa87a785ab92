#include "lib/selection.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/assert.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "lib/unstable_sort.hpp"
#include "lib/integer_sort.hpp"

namespace kelvarin {
namespace {

// Quickselect of the element of 0-based rank c, 0 <= c < n. No recursion; a window
// that lands on the pivot's block ends the search at once.
std::int64_t select_rank(std::int64_t* a, std::size_t n, std::size_t c) {
    KV_ASSERT(c < n);
    for (;;) {
        if (n == 1) return a[0];
        const auto [lt, gt] = three_way_partition(a, n);
        if (c < lt) {
            n = lt;
        } else if (c < gt) {
            return a[c];
        } else {
            c -= gt;
            a += gt;
            n -= gt;
        }
    }
}

// Rearranges a[0, n) so that every element at or after e is at least as large as every
// element before it, 0 < e < n.
void split_at(std::int64_t* a, std::size_t n, std::size_t e) {
    while (n >= 2) {
        const auto [lt, gt] = three_way_partition(a, n);
        if (e < lt) {
            n = lt;
        } else if (e <= gt) {
            return;  // lt <= e: the split already holds
        } else {
            e -= gt;
            a += gt;
            n -= gt;
        }
    }
}

// The m = min(k, n) largest elements, descending.
std::vector<std::int64_t> largest_descending(std::vector<std::int64_t>& values, std::uint64_t k) {
    const std::size_t n = values.size();
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
    if (m == 0) return {};
    const std::size_t e = n - m;
    if (e > 0) split_at(values.data(), n, e);
    std::vector<std::int64_t> top(values.begin() + static_cast<std::ptrdiff_t>(e), values.end());
    unstable_sort_by(top.data(), top.size(), [](std::int64_t a, std::int64_t b) { return a > b; });
    return top;
}

// The probe sequence is part of the result on lists with duplicates: the first index
// this halving meets, not necessarily the first or last occurrence.
std::optional<std::size_t> probe_sorted(const std::vector<std::int64_t>& a, std::int64_t target) {
    if (a.empty()) return std::nullopt;
    std::size_t lo = 0;
    std::size_t hi = a.size() - 1;
    while (lo <= hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::int64_t v = a[mid];
        if (v == target) return mid;
        if (v < target) {
            lo = mid + 1;
        } else {
            if (mid == 0) return std::nullopt;
            hi = mid - 1;
        }
    }
    return std::nullopt;
}

constexpr Parameter kSearchParameters[] = {{"arr"}, {"target"}};
constexpr Parameter kSelectParameters[] = {{"arr"}, {"k"}};

}  // namespace

constexpr ArgumentSpec kBinarySearchSpec{"binary_search", kSearchParameters};
constexpr ArgumentSpec kKthSmallestSpec{"kth_smallest", kSelectParameters};
constexpr ArgumentSpec kTopKSpec{"top_k", kSelectParameters};

CallOutcome binary_search_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kBinarySearchSpec, call));
    KV_TRY(values, args.convert(0, extract_int_list));
    KV_TRY(target, args.convert(1, extract_int64));
    const std::optional<std::size_t> found = probe_sorted(values, target);
    if (!found) return none_result();
    return uint64_result(*found);
}

CallOutcome kth_smallest_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kKthSmallestSpec, call));
    KV_TRY(values, args.convert(0, extract_int_list));
    KV_TRY(k, args.convert(1, extract_size));
    if (k == 0 || k > values.size()) return CallError::index_error("k out of range");
    const std::int64_t answer = without_gil(
        [&] { return select_rank(values.data(), values.size(), static_cast<std::size_t>(k - 1)); });
    return int64_result(answer);
}

CallOutcome top_k_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kTopKSpec, call));
    KV_TRY(values, args.convert(0, extract_int_list));
    KV_TRY(k, args.convert(1, extract_size));
    std::vector<std::int64_t> top = without_gil([&] { return largest_descending(values, k); });
    return int64s_to_list(top);
}

}  // namespace kelvarin
