#pragma once

#include <span>

#include "binding/records.hpp"

namespace kelvarin {
// The 5 clustering and linear-algebra functions, in registration order.
std::span<const MethodRecord> ml_function_records();
}  // namespace kelvarin
