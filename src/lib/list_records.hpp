#pragma once

#include <span>

#include "binding/records.hpp"

namespace kelvarin {
// The 21 list and number functions, in registration order.
std::span<const MethodRecord> list_function_records();
}  // namespace kelvarin
