#pragma once

#include <span>

#include "binding/records.hpp"

namespace kelvarin {
// The 24 neural-network functions, in registration order.
std::span<const MethodRecord> dl_function_records();
}  // namespace kelvarin
