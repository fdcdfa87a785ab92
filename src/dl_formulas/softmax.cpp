#include "dl_formulas/softmax.hpp"

#include <span>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/array_views.hpp"
#include "binding/owned_array.hpp"
#include "binding/work_pool.hpp"

namespace kelvarin {
namespace {

// Every output row is written by one thread from its own input row, so the pool path
// gives the sequential bits. The columns of a row are never split.
void softmax_rows(F64Run in, double* out, std::size_t rows, std::size_t cols) {
    if (cols == 0) return;
    run_from_threshold(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) softmax_row(in + r * cols, out + r * cols, cols);
    });
}

constexpr Parameter kParams[] = {{"x"}};

}  // namespace

constexpr ArgumentSpec kSoftmaxSpec{"softmax", kParams};

CallOutcome softmax_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kSoftmaxSpec, call));
    KV_TRY(x, args.convert(0, extract_f64_view2));
    const std::size_t rows = x.rows();
    const std::size_t cols = x.cols();
    // Rows are read as one row-major run; a column-major array would mix rows.
    if (!x.is_c_contiguous()) return CallError::value_error("input must be C-contiguous");
    // The input holds rows * cols elements, so the count fits; the row loop writes them all.
    UninitF64Vec out(checked_size_mul(rows, cols));
    without_gil([&] { softmax_rows(x.c_run(), out.data(), rows, cols); });
    return matrix_into_numpy_array(std::move(out), rows, cols);
}

}  // namespace kelvarin
