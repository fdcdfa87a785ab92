#include "tensor/general_matrix_multiply.hpp"

// The serial BLAS build, linked into the module: every product runs on the calling thread.
#include <cblas.h>

#include <algorithm>
#include <limits>

#include "binding/assert.hpp"

namespace kelvarin {
namespace {

// How one operand is seen by BLAS, and the pointer and leading dimension of a block.
struct BlasLayout {
    bool transposed;     // elements (r, c) at c * ld + r instead of r * ld + c
    std::uint64_t ld;

    static BlasLayout of(MatrixOperand op) {
        if (op.col_stride == 1) return {false, op.row_stride};
        return {true, op.col_stride};
    }
    // The block [r0, r0 + rows) x [c0, c0 + cols) of op(X).
    const double* block_start(const double* start, std::uint64_t r0, std::uint64_t c0) const {
        return transposed ? start + c0 * ld + r0 : start + r0 * ld + c0;
    }
    // A block of one stored row never steps by ld, so any ld >= its length serves, and
    // BLAS demands exactly that much.
    std::uint64_t block_ld(std::uint64_t rows, std::uint64_t cols) const {
        const std::uint64_t outer = transposed ? cols : rows;
        const std::uint64_t inner = transposed ? rows : cols;
        return outer == 1 ? std::max<std::uint64_t>(1, inner) : ld;
    }
};

}  // namespace

void general_matrix_multiply_blocked(std::uint64_t m, std::uint64_t k, std::uint64_t n, MatrixOperand a,
                                     MatrixOperand b, double* c, std::uint64_t block_limit) {
    KV_ASSERT(block_limit >= 1);
    KV_ASSERT((a.row_stride == 1 || a.col_stride == 1) && (b.row_stride == 1 || b.col_stride == 1));
    if (m == 0 || k == 0 || n == 0) return;
    const BlasLayout la = BlasLayout::of(a);
    const BlasLayout lb = BlasLayout::of(b);
    const BlasLayout lc{false, n};

    // A leading dimension beyond the limit cannot be passed: the blocks of that operand
    // are then one stored row thick, so that their own leading dimension is their length.
    std::uint64_t mb_max = block_limit, kb_max = block_limit, nb_max = block_limit;
    if (la.ld > block_limit) (la.transposed ? kb_max : mb_max) = 1;
    if (lb.ld > block_limit) (lb.transposed ? nb_max : kb_max) = 1;
    if (lc.ld > block_limit) mb_max = 1;

    const auto ta = la.transposed ? CblasTrans : CblasNoTrans;
    const auto tb = lb.transposed ? CblasTrans : CblasNoTrans;
    for (std::uint64_t i0 = 0; i0 < m; i0 += mb_max) {
        const std::uint64_t mb = std::min(mb_max, m - i0);
        for (std::uint64_t j0 = 0; j0 < n; j0 += nb_max) {
            const std::uint64_t nb = std::min(nb_max, n - j0);
            for (std::uint64_t l0 = 0; l0 < k; l0 += kb_max) {
                const std::uint64_t kb = std::min(kb_max, k - l0);
                // beta 0 on the first inner block: C's previous content is not read.
                const double beta = l0 == 0 ? 0.0 : 1.0;
                cblas_dgemm(CblasRowMajor, ta, tb, static_cast<blasint>(mb), static_cast<blasint>(nb),
                            static_cast<blasint>(kb), 1.0, la.block_start(a.start, i0, l0),
                            static_cast<blasint>(la.block_ld(mb, kb)), lb.block_start(b.start, l0, j0),
                            static_cast<blasint>(lb.block_ld(kb, nb)), beta, c + i0 * n + j0,
                            static_cast<blasint>(lc.block_ld(mb, nb)));
            }
        }
    }
}

void general_matrix_multiply(std::uint64_t m, std::uint64_t k, std::uint64_t n, MatrixOperand a, MatrixOperand b,
                             double* c) {
    general_matrix_multiply_blocked(m, k, n, a, b, c,
                                    static_cast<std::uint64_t>(std::numeric_limits<blasint>::max()));
}

}  // namespace kelvarin
