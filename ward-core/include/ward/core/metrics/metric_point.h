#pragma once

#include <cstdint>
#include <optional>

namespace ward::core::metrics {

/// One sample of an instance's resources and players, or the mean of one bucket of samples.
struct MetricPoint {
    std::int64_t ts_ms { 0 }; // Milliseconds since the Unix epoch.
    std::optional<double> rss_mb;
    std::optional<double> cpu_pct;
    std::optional<std::uint32_t> players;
    std::optional<double> serverfps;
    std::optional<double> frametime_ms;

    bool operator==(MetricPoint const&) const = default;
};

} // namespace ward::core::metrics
