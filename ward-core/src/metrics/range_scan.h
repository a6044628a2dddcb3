#pragma once
// The one statement a range query runs: an instance's rows from ?2 to ?3 inclusive, oldest first, read straight
// along the index on (instance, ts_ms), so SQLite neither counts beforehand nor sorts (no temporary b-tree).

#include <string_view>

namespace ward::core::metrics {

/// ?1 instance, ?2 from, ?3 to. Columns: ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms.
inline constexpr std::string_view range_scan_sql =
    "SELECT ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms FROM metrics"
    " WHERE instance = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3 ORDER BY ts_ms ASC";

} // namespace ward::core::metrics
