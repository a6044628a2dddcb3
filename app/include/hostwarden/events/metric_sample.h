#pragma once
// One stored metrics sample of one instance (a row of the metrics table, in column order) and the sink that
// stores it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>
#include <ward/core/metrics/metric_point.h>

namespace hostwarden::events {

/// What the poll task knows every 15 seconds, as the metrics store keeps it; an absent value is stored as NULL.
struct MetricSample {
    ward::core::InstanceId instance;
    ward::core::metrics::MetricPoint point;

    bool operator==(MetricSample const&) const = default;
};

/// Stores one sample. The poll task runs it as a task of its own, at most one at a time per instance, and goes on
/// polling meanwhile; an exception that escapes it counts as a failed write task.
using MetricSampleSink = std::function<boost::asio::awaitable<ward::core::CoreErrorOr<void>>(MetricSample)>;

/// A blocking store call (SQLite), e.g. the metrics store's insert.
using BlockingSampleStore = std::function<ward::core::CoreErrorOr<void>(MetricSample const&)>;

/// The sink that runs `store` on the blocking pool, never on a runtime worker; an exception it throws reaches the
/// awaiting side as an exception.
MetricSampleSink blocking_sample_sink(BlockingSampleStore store);

} // namespace hostwarden::events
