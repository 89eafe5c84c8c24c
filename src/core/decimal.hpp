// Reading a signed 64-bit integer written in decimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane_core {

// Decimal digits with at most one leading "+" or "-", within int64 (the most negative value
// included); absent for anything else (no spaces, no other characters, nothing out of range).
std::optional<std::int64_t> decimal_i64(std::string_view text);

}  // namespace tolvane_core
