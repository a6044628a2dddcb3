/*
 * Answers a page's query for one instance's stored metric points between two times, as a JSON
 * array. The body reads the arguments, brings the times and the point limit into the ranges the
 * query takes, runs the query on the blocking pool and then writes the rows. Failures at each
 * stage end the command with an error text.
 */
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/app_records.h>
#include <cmath>
#include <limits>
#include <ward/core/metrics/metrics_store.h>
#include <ward/core/metrics/range_query.h>
#include <ward/rt/blocking.h>
#include <ward/rt/clock.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;
using ward::core::metrics::MetricPoint;

constexpr std::string_view metrics_command = "metrics_query_range";

// A time from the page as whole ms: negative and NaN give 0, the fraction is cut, past the range saturates.
std::uint64_t ms_from_page(double value)
{
    // NaN needs its own test: it compares false with everything, so it would otherwise reach the
    // cast below, which is undefined for it.
    if (std::isnan(value) || value <= 0)
        return 0;
    // The bound is 2^64 itself, which a double holds exactly. The largest uint64 would round up to
    // it, and casting 2^64 is undefined, hence `>=`.
    if (value >= 18446744073709551616.0) // 2^64
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Asking for 0 gives 1 point, and asking for more than the maximum gives the maximum.
std::uint32_t point_limit(std::uint32_t asked) { return std::clamp(asked, 1u, ward::core::metrics::max_range_points); }

types::MetricPointDto to_dto(MetricPoint const& point)
{
    // A double holds whole milliseconds exactly up to 2^53.
    return { static_cast<double>(point.ts_ms), point.rss_mb, point.cpu_pct, point.players, point.serverfps, point.frametime_ms };
}

asio::awaitable<Outcome> metrics_query_range_body(Invocation invocation)
{
    auto args = instance_args(invocation, {}, arg::f64("fromMs"), arg::optional_f64("toMs"), arg::u32("maxPoints"));
    if (!args)
        co_return std::unexpected(std::move(args).error());
    // The names bind by position, so they must follow the order of the argument list above.
    auto const& [from_arg, to_arg, max_points] = args->values;
    // This copy keeps the store alive while the query runs on another thread.
    std::shared_ptr<ward::core::metrics::MetricsStore> store = args->state->metrics;
    if (!store)
        co_return std::unexpected(error::to_cmd_err(metrics_command, "the metrics database is not open yet; try again in a moment"));

    std::uint64_t const from = ms_from_page(from_arg);
    std::uint64_t const to = to_arg ? ms_from_page(*to_arg) : ward::rt::wall_clock_unix_ms();
    std::uint32_t const limit = point_limit(max_points);
    auto query = [store, id = args->id, from, to, limit] { return ward::core::metrics::query_metrics_range(*store, id, from, to, limit); };
    auto points = co_await ward::rt::on_blocking_pool(std::move(query));
    if (!points)
        co_return std::unexpected(error::to_cmd_err(metrics_command, points.error()));

    std::vector<types::MetricPointDto> rows;
    rows.reserve(points->size());
    for (auto const& point : *points)
        rows.push_back(to_dto(point));
    wire::JsonWriter out;
    wire::write_array(out, std::span<types::MetricPointDto const> { rows }, types::write_metric_point);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> metrics_bodies()
{
    return {
        { metrics_command, {}, metrics_query_range_body },
    };
}

} // namespace hostwarden::commands
