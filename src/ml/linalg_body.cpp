/*
 * Python entries for determinant and matrix_inverse. Each binds one matrix and takes a square copy
 * of it, refusing ragged or empty input with "Matrix must be square.". It then frees the converted
 * rows and runs the elimination with the interpreter lock released.
 */
#include <optional>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "ml/linalg.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParameters[] = {{"matrix"}};

// Shared by both entries, so the two give the same message.
CallError not_square() { return CallError::value_error("Matrix must be square."); }

}  // namespace

constexpr ArgumentSpec kDeterminantSpec{"determinant", kParameters};
constexpr ArgumentSpec kMatrixInverseSpec{"matrix_inverse", kParameters};

CallOutcome determinant_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kDeterminantSpec, call));
    KV_TRY(matrix, args.convert(0, extract_row_matrix));
    std::optional<Rows> work = square_matrix_copy(matrix, matrix.size());
    if (!work) return not_square();
    // Swapping with an empty matrix releases the converted rows now, before the long unlocked
    // elimination, rather than at return.
    RowMatrix().swap(matrix);
    // 1 x 1: the element itself, with no pivot test (1e-13, -0.0 and NaN come back as given).
    if (work->size() == 1) return float64_result((*work)[0][0]);
    double det;
    {
        GilRelease unlocked;
        det = gaussian_determinant(std::move(*work));
    }
    return float64_result(det);
}

CallOutcome matrix_inverse_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kMatrixInverseSpec, call));
    KV_TRY(matrix, args.convert(0, extract_row_matrix));
    std::optional<Rows> work = square_matrix_copy(matrix, matrix.size());
    if (!work) return not_square();
    RowMatrix().swap(matrix);
    std::optional<Rows> inverse;
    {
        GilRelease unlocked;
        inverse = gauss_jordan_inverse(std::move(*work));
    }
    // Tested only after the lock is held again, which is where the error object is built.
    if (!inverse) return CallError::value_error("Matrix is singular and cannot be inverted.");
    return row_matrix_to_list(*inverse);
}

}  // namespace kelvarin
