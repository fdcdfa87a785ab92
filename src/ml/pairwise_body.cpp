/*
 * Python entries for pairwise_cosine and pairwise_manhattan. One template binds both matrices and
 * answers [] when either is empty. Otherwise it runs the row kernel chosen at compile time with
 * the interpreter lock released.
 */
#include <utility>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "ml/pairwise.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParameters[] = {{"matrix_a"}, {"matrix_b"}};

// The kernel is a template argument, so each entry gets its own instantiation with a direct call.
template <Rows (*Inner)(const Rows&, const Rows&)>
CallOutcome pairwise_body(const ArgumentSpec& spec, const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(a, args.convert(0, extract_row_matrix));
    KV_TRY(b, args.convert(1, extract_row_matrix));
    // Either side empty: [], not n_a empty rows.
    if (a.empty() || b.empty()) return row_matrix_to_list(RowMatrix{});
    RowMatrix out;
    {
        GilRelease unlocked;
        out = Inner(a, b);
        // Both inputs are freed while still unlocked, after the kernel has finished reading them.
        RowMatrix().swap(a);
        RowMatrix().swap(b);
    }
    return row_matrix_to_list(out);
}

}  // namespace

constexpr ArgumentSpec kPairwiseCosineSpec{"pairwise_cosine", kParameters};
constexpr ArgumentSpec kPairwiseManhattanSpec{"pairwise_manhattan", kParameters};

CallOutcome pairwise_cosine_body(const FastCallArgs& call) {
    return pairwise_body<pairwise_cosine_rows>(kPairwiseCosineSpec, call);
}

CallOutcome pairwise_manhattan_body(const FastCallArgs& call) {
    return pairwise_body<pairwise_manhattan_rows>(kPairwiseManhattanSpec, call);
}

}  // namespace kelvarin
