#pragma once
// What the metrics store's sources share: their log target and the largest value SQLite's integers hold.

#include <cstdint>
#include <limits>
#include <string_view>

namespace ward::core::metrics {

inline constexpr std::string_view log_target = "ward_core::metrics::store";
inline constexpr auto max_i64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

} // namespace ward::core::metrics
