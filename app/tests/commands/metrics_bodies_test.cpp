#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/startup/app_state.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/rt/clock.h>
#include <ward/rt/runtime.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

namespace metrics_bodies_test {

using namespace hostwarden::commands;
using ward::core::metrics::MetricsStore;

std::string const id = "0190a6e2-7c3d-7b1e-8f00-1234567890ab";

// The dispatcher over a state whose metrics store is a real file, or none.
struct MetricsCommand {
    ward::testing::TempDir dir { "metrics-command" };
    ward::rt::Runtime runtime { 2 };
    std::shared_ptr<MetricsStore> store;
    std::shared_ptr<StateMap> state = std::make_shared<StateMap>();
    Dispatcher dispatcher { command_list(), runtime.executor(), state };

    explicit MetricsCommand(bool with_store = true)
    {
        if (with_store) {
            auto opened = ward::core::metrics::open_metrics_store(dir.path);
            EXPECT_TRUE(opened) << opened.error().text();
            store = *opened;
        }
        state->manage(std::make_shared<hostwarden::startup::AppState>(hostwarden::startup::AppState {
            hostwarden::appsettings::AppSettingsStore { dir / "app.json" }, dir.path, {}, {}, {}, {}, {}, {}, store }));
    }

    // Rows of the instance at these times, one transaction.
    void seed(std::vector<std::int64_t> const& times, std::string_view instance = id)
    {
        auto writer = store->writer().lock();
        ASSERT_TRUE(writer->execute_batch("BEGIN;"));
        for (auto ts : times)
            ASSERT_TRUE(writer->execute("INSERT INTO metrics (instance, ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms) "
                                        "VALUES (?1, ?2, ?3, NULL, ?4, NULL, NULL)",
                                        { instance, ts, 512.5, std::int64_t { 3 } }));
        ASSERT_TRUE(writer->execute_batch("COMMIT;"));
    }

    Answer call(nlohmann::json args)
    {
        std::promise<Answer> answered;
        Call call;
        call.command = "metrics_query_range";
        call.args = std::move(args);
        call.respond = Responder { "metrics_query_range", [&](Answer answer) { answered.set_value(std::move(answer)); } };
        EXPECT_TRUE(dispatcher.invoke(call));
        auto future = answered.get_future();
        EXPECT_EQ(future.wait_for(ward::testing::eventually_budget), std::future_status::ready);
        return future.get();
    }

    // The answered points' times.
    std::vector<double> times(nlohmann::json args)
    {
        auto answer = call(std::move(args));
        EXPECT_TRUE(answer.ok) << answer.json;
        std::vector<double> out;
        for (auto const& point : nlohmann::json::parse(answer.json))
            out.push_back(point.at("ts_ms").get<double>());
        return out;
    }
};

TEST(MetricsQueryRange, answers_the_points_in_their_wire_form)
{
    MetricsCommand command;
    command.seed({ 1'700'000'000'000 });
    auto answer = command.call({ { "id", id }, { "fromMs", 0 }, { "toMs", 1'800'000'000'000.0 }, { "maxPoints", 300u } });
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json,
              R"([{"ts_ms":1700000000000.0,"rss_mb":512.5,"cpu_pct":null,"players":3,"serverfps":null,"frametime_ms":null}])");
}

// The page's numbers become the query's bounds and limit: 0 points asks for 1, more than 10000 for 10000,
// negative and NaN times for 0, a missing or null end for now.
TEST(MetricsQueryRange, the_arguments_become_bounds_and_a_limit)
{
    MetricsCommand command;
    auto const now = static_cast<double>(ward::rt::wall_clock_unix_ms());
    command.seed({ 0, 100, 200, static_cast<std::int64_t>(now) - 60'000 });
    command.seed({ 100 }, "0190a6e2-7c3d-7b1e-8f00-0000000000ff");
    struct Case {
        std::string_view name;
        nlohmann::json args;
        std::vector<double> expected;
    };
    Case const cases[] {
        { "maxPoints 0 averages into one point", { { "fromMs", 50 }, { "toMs", 250 }, { "maxPoints", 0u } }, { 150 } },
        { "maxPoints 0 over one row answers it", { { "fromMs", 50 }, { "toMs", 150 }, { "maxPoints", 0u } }, { 100 } },
        { "a negative from counts as 0", { { "fromMs", -5 }, { "toMs", 50 }, { "maxPoints", 10u } }, { 0 } },
        { "a NaN from counts as 0", { { "fromMs", std::nan("") }, { "toMs", 50 }, { "maxPoints", 10u } }, { 0 } },
        { "the fraction is cut", { { "fromMs", 99.9 }, { "toMs", 100.9 }, { "maxPoints", 10u } }, { 100 } },
        { "a null end is now", { { "fromMs", now - 120'000 }, { "toMs", nullptr }, { "maxPoints", 10u } }, { now - 60'000 } },
        { "a missing end is now", { { "fromMs", now - 120'000 }, { "maxPoints", 10u } }, { now - 60'000 } },
        { "a start after now finds nothing", { { "fromMs", now + 3'600'000 }, { "maxPoints", 10u } }, {} },
    };
    for (auto const& c : cases) {
        auto args = c.args;
        args["id"] = id;
        EXPECT_EQ(command.times(args), c.expected) << c.name;
    }
    EXPECT_EQ(command.times({ { "id", "0190a6e2-7c3d-7b1e-8f00-00000000aaaa" }, { "fromMs", 0 }, { "maxPoints", 10u } }), std::vector<double> {})
        << "an id no instance has finds nothing";
}

TEST(MetricsQueryRange, more_than_ten_thousand_points_are_never_answered)
{
    MetricsCommand command;
    std::vector<std::int64_t> times;
    for (std::int64_t i = 0; i <= 10'000; ++i)
        times.push_back(i);
    command.seed(times);
    auto answered = command.times({ { "id", id }, { "fromMs", 0 }, { "toMs", 10'000 }, { "maxPoints", 20'000u } });
    EXPECT_LE(answered.size(), 10'000u);
    EXPECT_EQ(command.times({ { "id", id }, { "fromMs", 0 }, { "toMs", 10'000 }, { "maxPoints", 10'000u } }), answered);
}

TEST(MetricsQueryRange, refusals_of_the_id_and_of_a_store_not_open_yet)
{
    {
        MetricsCommand command;
        auto answer = command.call({ { "id", "not-an-id" }, { "fromMs", 0 }, { "maxPoints", 10u } });
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(nlohmann::json::parse(answer.json).get<std::string>().starts_with("parse instance id failed: ")) << answer.json;
    }
    MetricsCommand without_store { false };
    auto answer = without_store.call({ { "id", id }, { "fromMs", 0 }, { "maxPoints", 10u } });
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, nlohmann::json("metrics_query_range failed: the metrics database is not open yet; try again in a moment").dump());
}

} // namespace metrics_bodies_test
