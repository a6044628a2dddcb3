#pragma once

// An instance's samples in a time range for the history charts, at most a number of points: every row when the
// range holds no more than that, else one averaged point per time bucket. Values the file holds in a form this
// program cannot read are left out and counted, with a warning at most once every five minutes. Reads only, on
// the reader connection; blocking.

#include <cstdint>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/metrics/metric_point.h>
#include <ward/core/model/uuid.h>

namespace ward::core::metrics {

class MetricsStore;

/// The most points a range query answers, whatever is asked.
inline constexpr std::uint32_t max_range_points = 10'000;
/// The least time between two warnings about unreadable values.
inline constexpr std::uint64_t unreadable_warning_interval_ms = 300'000;

/// What one query left out: rows whose player count is unreadable, and single unreadable measures.
struct DroppedValues {
    std::uint32_t rows { 0 };
    std::uint32_t values { 0 };
};

/// The points of `instance` with `from_ms` ≤ ts ≤ `to_ms`, ascending, at most `limit` (1 to 10000).
CoreErrorOr<std::vector<MetricPoint>> query_metrics_range(MetricsStore&, InstanceId const& instance, std::uint64_t from_ms,
                                                          std::uint64_t to_ms, std::uint32_t limit);

/// The same, also answering what was left out (tests and the benchmark).
CoreErrorOr<std::vector<MetricPoint>> query_metrics_range(MetricsStore&, InstanceId const& instance, std::uint64_t from_ms,
                                                          std::uint64_t to_ms, std::uint32_t limit, DroppedValues& dropped);

} // namespace ward::core::metrics
