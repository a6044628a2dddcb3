#include <ward/instance/manager/occupancy.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <ward/core/save/layout.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/manual_time.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance::occupancy_tests {
namespace {

using namespace std::chrono_literals;

// Probe creates a folder for the first world and none for the second, which is why the flag in
// Serving is true for one and false for the other.
constexpr std::string_view world_here = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view world_elsewhere = "FEDCBA9876543210FEDCBA9876543210";

// The cause is what marks a refusal, not the text: an error with the same words but no cause ends
// up Unsettled in the table below.
core::CoreError refused_error() { return core::CoreError::api("connection refused").with_cause(core::ErrorCause::ConnectionRefused); }

core::ServerInfo serving(std::string_view world)
{
    core::ServerInfo info;
    info.worldguid = world;
    return info;
}

struct Probe {
    ward::testing::TempDir install { "occupancy" };
    core::InstanceSpec spec;
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    std::shared_ptr<ward::testing::FakeProcessControl> processes = std::make_shared<ward::testing::FakeProcessControl>();
    rt::ManualClock clock;

    Probe()
    {
        spec.id = core::InstanceId::mint();
        spec.slug = "alpha";
        spec.install_dir = install.path;
        // The third port is the REST port, so 8212 is the number that the expected texts name.
        spec.ports = { 8211, 27015, 8212 };
        // An empty folder with the world's name is enough to make it a world of this install; no
        // save file is needed.
        std::filesystem::create_directories(core::save::backup_save_games_root(install.path) / std::string { world_here });
    }

    OccupancyProbe run(std::chrono::nanoseconds budget)
    {
        // The probe and the runner share one clock, so the budget is spent in the time the runner
        // advances and not in real waiting.
        return ward::testing::run_with_manual_time(clock, 100ms, probe_occupancy(spec, control, processes, budget, clock));
    }
};

OccupancyProbe unsettled(std::string text) { return { OccupancyProbe::Unsettled { std::move(text) } }; }
// The lead records that the process lookup, rather than the port alone, kept the result from being
// Idle.
OccupancyProbe unsettled_by_a_process(std::string text)
{
    return { OccupancyProbe::Unsettled { std::move(text), OccupancyProbe::Unsettled::Lead::NamedProcess } };
}

TEST(ProbeOccupancy, only_a_refused_port_with_no_server_process_of_the_install_is_idle)
{
    struct Case {
        char const* name;
        core::CoreErrorOr<core::ServerInfo> info;
        core::CoreErrorOr<std::optional<std::uint32_t>> process;
        OccupancyProbe expected;
    };
    // After a refusal the process answer decides: none gives Idle, while process 4242 or an
    // unreadable table gives Unsettled. The remaining rows find no process either, yet none of
    // them is Idle, because the port did not refuse with the proper cause.
    Case const cases[] {
        { "refused, no server process", core::fail(refused_error()), std::optional<std::uint32_t> {}, { OccupancyProbe::Idle {} } },
        { "refused, but a server process runs from the install", core::fail(refused_error()), std::optional<std::uint32_t> { 4242 },
            unsettled_by_a_process("REST port 8212 refused the connection, but server process 4242 is running from this install; it may still be starting or have "
                      "stopped answering") },
        { "refused, but the process table is unreadable", core::fail(refused_error()),
            core::fail(core::CoreError::proc("server-named process 77 has an unreadable image path")),
            unsettled_by_a_process("REST port 8212 refused the connection, but the process table could not show that no server runs from this install (process "
                      "error: server-named process 77 has an unreadable image path)") },
        { "the same words without the refused cause", core::fail(core::CoreError::api("connection refused")), std::optional<std::uint32_t> {},
            unsettled("the probe of REST port 8212 did not settle whether anything is serving this install (api error: connection refused)") },
        { "another variant", core::fail(core::CoreError::timeout("connection refused")), std::optional<std::uint32_t> {},
            unsettled("the probe of REST port 8212 did not settle whether anything is serving this install (timed out: connection refused)") },
        { "an answer without a world", serving(""), std::optional<std::uint32_t> {},
            unsettled("REST port 8212 answered successfully but reported no world yet; a server may still be starting or loading this install") },
        { "a world of this install", serving(world_here), std::optional<std::uint32_t> {},
            { OccupancyProbe::Serving { std::string { world_here }, true } } },
        { "a world not in this install", serving(world_elsewhere), std::optional<std::uint32_t> {},
            { OccupancyProbe::Serving { std::string { world_elsewhere }, false } } },
    };
    for (auto const& c : cases) {
        // A fresh Probe for each row keeps an answer that one row left unread from reaching the
        // next.
        Probe probe;
        probe.control->answers.info.push(c.info);
        probe.processes->find_answers.push(c.process);
        EXPECT_EQ(probe.run(2s), c.expected) << c.name;
    }
}

TEST(ProbeOccupancy, a_port_that_never_answers_is_unsettled_with_the_budget_in_milliseconds)
{
    Probe probe;
    rt::log::Capture capture;
    // The answer held back would have given Serving, so an Unsettled result shows that the budget
    // ended the wait.
    auto hang = probe.control->answers.info.push_hang(serving(world_here));
    EXPECT_EQ(probe.run(0s + 500'000'000ns), unsettled("REST port 8212 accepted a connection but did not answer within 500 ms"));
    auto const events = capture.events_for("ward_core::manager::registry");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "the orphan probe ran out of budget without an answer");
    EXPECT_EQ(events[0].field("budget_ms"), "500");
    // A port that accepted a connection was not refused, so running out of budget must not lead to
    // a process lookup.
    EXPECT_EQ(probe.processes->find_answers.calls(), 0u);
}

TEST(ProbeOccupancy, a_refused_port_is_logged_below_warning_and_a_budget_beyond_the_clock_never_runs_out)
{
    Probe probe;
    rt::log::Capture capture;
    probe.control->answers.info.push(core::fail(refused_error()));
    // Adding the largest nanosecond count to a later clock reading would overflow and could put
    // the deadline in the past. Idle shows that the refusal was still received.
    EXPECT_TRUE(probe.run(std::chrono::nanoseconds::max()).idle());
    for (auto const& event : capture.events_for("ward_core::manager::registry"))
        EXPECT_EQ(event.level, rt::log::Level::Debug) << event.message;
}

TEST(ProbeOccupancy, budget_millis_counts_whole_milliseconds)
{
    EXPECT_EQ(budget_millis(0s + 500'000'000ns), 500u);
    EXPECT_EQ(budget_millis(8s), 8000u);
    // The division drops the remainder: 1,999,999 ns is 1 ms and 999,999 ns, which gives 1.
    EXPECT_EQ(budget_millis(1999999ns), 1u);
    // A negative budget becomes 0 instead of wrapping round to a huge unsigned count.
    EXPECT_EQ(budget_millis(-1s), 0u);
}

} // namespace
} // namespace ward::instance::occupancy_tests
