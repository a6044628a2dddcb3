/*
 * Checks the rows that `instances_list` builds from several sources: the manager's entries, the
 * settings file, Steam's manifest reading and the LAN address. The first test compares the
 * complete JSON text, the second makes the outside sources fail, and the third calls the row
 * builder directly with its own clock and cache to count manifest reads.
 */
#include "commands/instance_bench.h"

#include <fstream>
#include <hostwarden/commands/instance_rows.h>
#include <ward/instance/manager/schedule_stop.h>
#include <ward/rt/log.h>

namespace hostwarden::commands::instance_list_tests {
namespace {

using namespace testing;
using ward::instance::InstanceState;
using ward::testing::SteamOp;

// Counts build id readings since the bench was made. The total never goes back, so callers compare
// it with a running sum.
int manifest_reads(ward::testing::FakeSteamOps const& steam)
{
    int reads = 0;
    for (auto const& call : steam.calls())
        reads += call.op == SteamOp::InstalledBuildid ? 1 : 0;
    return reads;
}

// Builds the expected JSON by hand so that member order is checked as well; parsed objects would
// compare equal in any order. Doubled braces are `fmt` escapes for single ones. Values written out
// here, such as `max_players` 16, are the ones the bench's specs are expected to have. Nothing is
// escaped, so names and paths must not need it.
std::string spec_json(ward::core::InstanceSpec const& spec)
{
    return fmt::format(R"({{"id":"{}","name":"{}","slug":"{}","install_dir":"{}","ports":{{"game":{},"query":{},"rest":{}}},"max_players":16,)"
                       R"("public_lobby":false,"extra_launch_flags":[],"rss_restart_mb":null,"schedule":[],"update_policy":{{"auto":false,"announce_secs":{}}}}})",
                       spec.id.text(), spec.name, spec.slug, spec.install_dir.string(), spec.ports.game, spec.ports.query, spec.ports.rest,
                       spec.update_policy.announce_secs);
}

TEST(InstancesList, rows_are_written_in_id_order_with_every_member_in_its_place)
{
    InstanceBench bench;
    EXPECT_EQ(bench.call("instances_list").json, "[]");

    auto first = bench.spec(1, "alpha");
    auto second = bench.spec(2, "bravo");
    auto third = bench.spec(3, "charlie");
    // Registered out of order: the rows follow the ids.
    auto keep_third = bench.add_puppet(third, InstanceState::crashed(2));
    auto keep_first = bench.add_puppet(first, InstanceState::running(ward::instance::Health::Degraded));
    auto keep_second = bench.add_puppet(second, InstanceState::broken("the \"server\" binary is gone"));
    bench.steam->answers.installed_buildid.set_default(std::optional<std::uint64_t> { 24370498 });
    // Exit codes are kept as signed 32-bit values: 3221225477 becomes -1073741819, and the row
    // must show the same bits as `0xC0000005`.
    bench.manager->exit_codes()->remember(first.id, static_cast<std::int32_t>(3221225477u));
    // An exit code of 0 is remembered, yet the row shows null, as it would with no code at all.
    bench.manager->exit_codes()->remember(second.id, 0);
    bench.manager->exit_codes()->remember(third.id, 1);
    ASSERT_TRUE(ward::instance::schedule_stop(bench.manager, first.id, 600, std::nullopt, ward::instance::StopAnnounce::Silent));
    // This bench has no manual clock, so the deadline cannot be worked out beforehand and is read
    // back from the armed stop.
    auto const deadline = bench.manager->armed_stops()->pending(first.id)->deadline;
    auto const deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
    // Just the third instance gets a setting; the other two have no entry and must come out as
    // `true`.
    ASSERT_TRUE(bench.app->settings_store.modify([&](appsettings::AppSettings& settings) { settings.instances[third.id.text()].auto_restart = false; }));

    auto answer = bench.call("instances_list");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json,
              fmt::format("[{{\"spec\":{},\"state\":{{\"state\":\"running\",\"health\":\"degraded\",\"detail\":null}},\"host_address\":\"192.168.1.20:{}\","
                          "\"installed_buildid\":\"24370498\",\"last_exit_code\":\"0xC0000005\",\"auto_restart\":true,"
                          "\"stop_scheduled\":{{\"deadline_ms\":{}.0,\"message\":null}}}},"
                          "{{\"spec\":{},\"state\":{{\"state\":\"broken\",\"reason\":\"the \\\"server\\\" binary is gone\"}},\"host_address\":\"192.168.1.20:{}\","
                          "\"installed_buildid\":\"24370498\",\"last_exit_code\":null,\"auto_restart\":true,\"stop_scheduled\":null}},"
                          "{{\"spec\":{},\"state\":{{\"state\":\"crashed\",\"attempt\":2}},\"host_address\":\"192.168.1.20:{}\","
                          "\"installed_buildid\":\"24370498\",\"last_exit_code\":\"0x00000001\",\"auto_restart\":false,\"stop_scheduled\":null}}]",
                          spec_json(first), first.ports.game, deadline_ms, spec_json(second), second.ports.game, spec_json(third), third.ports.game));
    // The empty list at the top made one probe and the three rows together made the other.
    EXPECT_EQ(bench.network->lan_probes.load(), 2) << "one probe per call, not per row";
    EXPECT_FALSE(answer.json.find("s3cret") != std::string::npos) << "the admin password never crosses";
}

TEST(InstancesList, falls_back_to_loopback_and_to_auto_restart_on_when_the_sources_fail)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto keep = bench.add_puppet(spec, InstanceState::stopped());
    // No LAN address at all, which has to lead to loopback with the port kept.
    bench.network->lan.reset();
    std::ofstream { bench.data / "app.json" } << "{ not json";
    // A failed reading turns into a null build id; the row and the whole answer still succeed.
    bench.steam->answers.installed_buildid.set_default(ward::core::fail(ward::core::CoreError::io("no manifest", ENOENT)));
    ward::rt::log::Capture log;

    auto answer = bench.call("instances_list");
    ASSERT_TRUE(answer.ok) << answer.json;
    auto rows = nlohmann::json::parse(answer.json);
    EXPECT_EQ(rows[0]["host_address"], fmt::format("127.0.0.1:{}", spec.ports.game));
    EXPECT_EQ(rows[0]["auto_restart"], true);
    EXPECT_TRUE(rows[0]["installed_buildid"].is_null());
    auto const notes = log.events_for("hostwarden_lib::netcfg");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].message, "no LAN address available; reporting loopback");
}

// The cache over a manual clock: a reading is fresh for less than 2 s and only while the whole state is the same.
TEST(InstancesList, reads_each_manifest_at_most_once_per_two_seconds_unless_the_state_changes)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto puppet = bench.add_puppet(spec, InstanceState::running(ward::instance::Health::Healthy));
    ward::rt::ManualClock clock;
    // The cache belongs to the test instead of the app, so its size can be checked at the end.
    ManifestObservations observations;
    RowSources const sources { bench.app->settings_store, bench.manager, bench.steam, bench.network };
    auto list = [&] { return build_instance_rows(sources, observations, clock); };

    struct Step {
        std::chrono::milliseconds advance;
        std::optional<InstanceState> state;
        // Total readings so far, not those of this step; an unchanged number means the cache
        // answered.
        int reads_after;
    };
    // The first reading is at 0 ms. At 1999 ms it still counts, at 2000 ms it does not and a
    // second is made. The change to Degraded at 2010 ms forces a third although the second is 10
    // ms old, and at 2020 ms that third one is reused.
    std::vector<Step> const steps {
        { 0ms, std::nullopt, 1 },
        { 1999ms, std::nullopt, 1 },
        { 1ms, std::nullopt, 2 }, // 2 s after the reading.
        { 10ms, InstanceState::running(ward::instance::Health::Degraded), 3 },
        { 10ms, std::nullopt, 3 },
        { 10ms, InstanceState::crashed(1), 4 },
        { 10ms, InstanceState::crashed(2), 5 }, // The same variant with another attempt is another state.
    };
    for (auto const& step : steps) {
        clock.advance(step.advance);
        // A new state stays in place for the steps after it, so a step without one repeats the
        // last state.
        if (step.state)
            puppet.states.set(*step.state);
        auto rows = list();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(manifest_reads(*bench.steam), step.reads_after) << "after " << step.advance.count() << " ms";
    }

    {
        // The lock is limited to this block and is released before the rows are built again from
        // the same entries.
        auto held = bench.manager->lock_entries();
        held.entries().clear();
    }
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(observations.size(), 0u) << "the reading of a folder nobody uses is pruned";
}

} // namespace
} // namespace hostwarden::commands::instance_list_tests
