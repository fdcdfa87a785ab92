// The matrix shape the clustering and linear-algebra kernels work on: a vector of rows
// that may differ in length (the same type as the binding layer's RowMatrix, named here
// so the kernels need no Python headers).
#pragma once

#include <vector>

namespace kelvarin {

using Rows = std::vector<std::vector<double>>;

}  // namespace kelvarin
