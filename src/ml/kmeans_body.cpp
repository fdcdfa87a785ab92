/*
 * Python entry for kmeans. It binds data, k, max_iters and tolerance, and refuses a k of zero or
 * larger than the point count. It then runs run_kmeans with the interpreter lock released and
 * returns the centroids and labels as one tuple.
 */
#include <utility>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "ml/kmeans.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParameters[] = {{"data"}, {"k"}, {"max_iters"}, {"tolerance"}};

}  // namespace

constexpr ArgumentSpec kKmeansSpec{"kmeans", kParameters};

CallOutcome kmeans_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kKmeansSpec, call));
    // All four conversions come before the size check.
    KV_TRY(data, args.convert(0, extract_row_matrix));
    KV_TRY(k, args.convert(1, extract_size));
    KV_TRY(max_iters, args.convert(2, extract_size));
    KV_TRY(tolerance, args.convert(3, extract_float64));

    const std::size_t n = data.size();
    // Since k is at least 1 here, this test also refuses empty data, before front() is read on the
    // next line.
    if (k == 0 || k > n) return CallError::value_error("Invalid input data size or cluster count 'k'.");
    const std::size_t dim = data.front().size();

    KMeansResult result;
    {
        GilRelease unlocked;
        // The points are moved in, and run_kmeans frees them before returning, so the lock is held
        // again before the tuple is built.
        result = run_kmeans(std::move(data), k, max_iters, dim, tolerance);
    }
    return matrix_and_labels_to_tuple(result.centroids, result.labels);
}

}  // namespace kelvarin
