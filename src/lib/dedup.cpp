/*
 * Deduplicates a Python list of integers while keeping each value's first position. The list is
 * copied into a vector with the lock held. The kernel and the freeing of that copy then run
 * without the lock, and the result is turned back into a Python list once the lock is held again.
 */
#include "lib/dedup.hpp"

#include <cstddef>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "lib/hash_key.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParamsArr[] = {{"arr"}};

struct SeenSlot {
    bool occupied;
    std::int64_t value;
};

}  // namespace

constexpr ArgumentSpec kDedupSpec{"dedup", kParamsArr};

std::vector<std::int64_t> dedup_kernel(const std::vector<std::int64_t>& values) {
    const std::size_t n = values.size();
    // Example: n = 10 gives wanted = 20, so slots doubles from 16 to 32 and mask = 31; for n up to
    // 8, slots stays 16.
    const std::size_t wanted = checked_size_mul(n, 2);
    std::size_t slots = 16;
    while (slots < wanted) slots = checked_size_mul(slots, 2);
    const std::size_t mask = slots - 1;
    // The table is sized once from n, since it never grows while being filled.
    std::vector<SeenSlot> seen(slots, SeenSlot{false, 0});
    std::vector<std::int64_t> out;
    out.reserve(n);
    for (const std::int64_t x : values) {
        std::size_t i = static_cast<std::size_t>(hash_key(x)) & mask;
        // At most half the slots are occupied, so the probe always meets a free one.
        bool repeated = false;
        while (seen[i].occupied) {
            if (seen[i].value == x) {
                repeated = true;
                break;
            }
            i = (i + 1) & mask;
        }
        // Only a value's first occurrence is stored and output, so later copies leave both table
        // and output unchanged.
        if (repeated) continue;
        seen[i] = SeenSlot{true, x};
        out.push_back(x);
    }
    return out;
}

CallOutcome dedup_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kDedupSpec, call));
    KV_TRY(values, args.convert(0, extract_int_list));
    std::vector<std::int64_t> unique;
    without_gil([&] {
        unique = dedup_kernel(values);
        IntList().swap(values);  // free the copy before the result list is built
    });
    return int64s_to_list(unique);
}

}  // namespace kelvarin
