#include "manager/scripted_actor.h"

#include <gtest/gtest.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/shutdown.h>
#include <ward/instance/schedule/arming.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance::shutdown_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::ActorScript;
using testing::Reaction;

core::InstanceId const first_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
core::InstanceId const second_id = *core::InstanceId::parse("0190a6b2-7c3f-7000-8000-000000000001");
core::InstanceId const third_id = *core::InstanceId::parse("0190a6b2-7c40-7000-8000-000000000002");

constexpr std::string_view foreign_world = "0123456789ABCDEF0123456789ABCDEF";

core::CoreError port_refused() { return core::CoreError::api("connection refused").with_cause(core::ErrorCause::ConnectionRefused); }

/// A drain of five states one `step` apart, ending in `last`.
Reaction drain(InstanceState last = InstanceState::stopped())
{
    return { { InstanceState::stopping(StopPhase::Announcing), InstanceState::stopping(StopPhase::Saving),
        InstanceState::stopping(StopPhase::AwaitingExit), InstanceState::stopping(StopPhase::VerifyingSave), std::move(last) } };
}

ActorScript drains(std::chrono::seconds step, InstanceState last = InstanceState::stopped())
{
    return { .on = { { CommandKind::StopGraceful, { drain(std::move(last)) } } }, .step = step };
}

/// What the verdict function was asked.
struct VerdictCall {
    std::uint32_t pid;
    bool has_start_time;
    std::uint64_t start_time;
    bool operator==(VerdictCall const&) const = default;
};

/// A manager over the fakes on one io_context and a manual clock, its entries the test's scripted actors. Every
/// REST port refuses connections unless the test scripts its control plane.
struct ShutdownBench {
    ward::testing::TempDir data { "shutdown-data" };
    rt::ManualClock clock;
    boost::asio::io_context io;
    rt::log::Capture capture;
    std::shared_ptr<std::map<std::string, std::shared_ptr<ward::testing::FakeControlPlane>>> controls =
        std::make_shared<std::map<std::string, std::shared_ptr<ward::testing::FakeControlPlane>>>();
    std::shared_ptr<ServerVerdict> verdict = std::make_shared<ServerVerdict>(ServerVerdict::Gone);
    std::shared_ptr<std::vector<VerdictCall>> verdict_calls = std::make_shared<std::vector<VerdictCall>>();
    std::map<core::InstanceId, testing::ScriptedActor> actors;
    std::shared_ptr<InstanceManager> manager;

    struct Options {
        bool with_verdict { true };
    };
    ShutdownBench()
        : ShutdownBench(Options {})
    {
    }
    explicit ShutdownBench(Options options)
    {
        ManagerServices services;
        services.data_root = data.path;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<ControlFactory const>([controls = controls](core::InstanceSpec const& spec) {
            return core::ControlPlaneHandle { control_of(*controls, spec.slug) };
        });
        if (options.with_verdict)
            services.server_verdict = [verdict = verdict, calls = verdict_calls](std::uint32_t pid, bool has_start_time, std::uint64_t start_time) {
                calls->push_back({ pid, has_start_time, start_time });
                return *verdict;
            };
        services.clock = &clock;
        manager = std::make_shared<InstanceManager>(io.get_executor(), std::move(services));
    }

    static std::shared_ptr<ward::testing::FakeControlPlane> control_of(
        std::map<std::string, std::shared_ptr<ward::testing::FakeControlPlane>>& controls, std::string const& slug)
    {
        auto& control = controls[slug];
        if (!control) {
            control = std::make_shared<ward::testing::FakeControlPlane>();
            control->answers.info.set_default(core::fail(port_refused()));
        }
        return control;
    }
    std::shared_ptr<ward::testing::FakeControlPlane> control(std::string const& slug) { return control_of(*controls, slug); }
    void serve_foreign_world(std::string const& slug)
    {
        core::ServerInfo info;
        info.worldguid = foreign_world;
        control(slug)->answers.info.set_default(info);
    }

    static core::InstanceSpec spec(core::InstanceId id, std::string slug)
    {
        core::InstanceSpec spec;
        spec.id = id;
        spec.slug = std::move(slug);
        spec.install_dir = "/srv/" + spec.slug;
        spec.ports = { 8211, 27015, 8212 };
        return spec;
    }

    /// Registers a scripted actor as the instance's (as a load would, minus the real actor).
    testing::ScriptedActor& add(core::InstanceId id, std::string slug, InstanceState initial, ActorScript script = {}, std::uint32_t pid = 0)
    {
        auto actor = testing::start_scripted_actor(io.get_executor(), clock, std::move(initial), std::move(script));
        actor.handle.cells->pid.store(pid);
        auto held = manager->lock_entries();
        held.entries().emplace(id, InstanceEntry { spec(id, std::move(slug)), actor.handle });
        return actors.insert_or_assign(id, std::move(actor)).first->second;
    }

    /// An instance an earlier shutdown left unaccounted; its actor has ended unless `actor_alive`.
    void leave_unaccounted(core::InstanceId id, std::string slug, std::optional<std::uint32_t> pid, bool actor_alive = false)
    {
        auto states = std::make_shared<rt::LatestSender<InstanceState>>(InstanceState::stopping(StopPhase::Force));
        manager->unaccounted_instances().insert(id, UnaccountedInstance { spec(id, std::move(slug)), pid, states->subscribe() });
        if (actor_alive)
            kept_states.push_back(states);
    }
    std::vector<std::shared_ptr<rt::LatestSender<InstanceState>>> kept_states;

    ShutdownReport shutdown(std::chrono::milliseconds requested = 60s, std::chrono::steady_clock::duration step = 1s)
    {
        return testing::drive(io, clock, step, shutdown_all(manager, requested));
    }

    std::vector<rt::log::Event> logged(std::string_view message) const
    {
        std::vector<rt::log::Event> found;
        for (auto const& event : capture.events())
            if (event.message == message)
                found.push_back(event);
        return found;
    }
    std::vector<core::InstanceId> unaccounted_ids() const
    {
        std::vector<core::InstanceId> ids;
        for (auto const& [id, record] : manager->unaccounted_instances().copy())
            ids.push_back(id);
        return ids;
    }
};

std::vector<core::InstanceId> row_ids(ShutdownReport const& report)
{
    std::vector<core::InstanceId> ids;
    for (auto const& row : report.rows)
        ids.push_back(row.instance);
    return ids;
}

TEST(ShutdownAll, with_nothing_registered_it_reports_nothing_and_logs_nothing)
{
    ShutdownBench bench;
    auto report = bench.shutdown();
    EXPECT_TRUE(report.rows.empty());
    EXPECT_TRUE(report.interrupted_world_ops.empty());
    EXPECT_EQ(report.timeout, 60s);
    for (auto const& event : bench.capture.events())
        EXPECT_EQ(event.level, rt::log::Level::Debug) << event.message; // The budget floor's note is all.
}

TEST(ShutdownAll, instances_stop_in_parallel_and_rows_come_back_in_id_order)
{
    ShutdownBench bench;
    // The slowest stop is the first id's and the fastest the last's, so the order of finishing is the reverse.
    bench.add(first_id, "alpha", InstanceState::running(), drains(6s));
    bench.add(second_id, "beta", InstanceState::running(), drains(4s));
    bench.add(third_id, "gamma", InstanceState::running(), drains(2s));
    bench.manager->exit_codes()->remember(second_id, 3);
    auto scheduled = bench.spec(first_id, "alpha");
    scheduled.schedule.push_back(core::ScheduledTask { core::Uuid::mint_v7(), "0 4 * * *", core::TaskAction::restart(), true });
    arm_scheduler(*bench.manager, scheduled);
    ASSERT_EQ(bench.manager->scheduler().hold().runners().size(), 1u);
    auto const started = bench.clock.now();

    auto report = bench.shutdown();

    auto const took = bench.clock.now() - started;
    EXPECT_GE(took, 30s) << "the slowest drain takes 30 s";
    EXPECT_LT(took, 35s) << "the stops ran at the same time, not one after the other (60 s)";
    EXPECT_EQ(row_ids(report), (std::vector { first_id, second_id, third_id }));
    for (auto const& row : report.rows)
        EXPECT_EQ(row.outcome, StopOutcome::stopped()) << row.slug;
    EXPECT_TRUE(unclean_shutdowns(report).empty());
    EXPECT_TRUE(bench.manager->list_instances().empty()) << "the registry is emptied";
    EXPECT_FALSE(bench.manager->take_last_exit_code(second_id)) << "the exit codes are forgotten";
    EXPECT_TRUE(bench.manager->scheduler().hold().runners().empty()) << "the scheduler runners are ended";
    EXPECT_TRUE(bench.unaccounted_ids().empty());
    auto announced = bench.logged("shutting every instance down");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].field("instances"), "3");
    EXPECT_EQ(announced[0].field("timeout_secs"), "60");
    EXPECT_EQ(announced[0].field("stop_budget_secs"), "360");
    EXPECT_TRUE(bench.logged("instance did not shut down cleanly").empty());
}

TEST(ShutdownAll, a_failed_stop_stays_unaccounted_and_a_forced_one_does_not)
{
    ShutdownBench bench;
    // Forced: ignores the graceful stop and goes down on StopForce. Failed: never acts on anything but Shutdown.
    bench.add(first_id, "alpha", InstanceState::running(), { .on = { { CommandKind::StopForce, { { { InstanceState::stopped() } } } } } });
    bench.add(second_id, "beta", InstanceState::running(), {}, 4242);

    auto report = bench.shutdown();

    ASSERT_EQ(report.rows.size(), 2u);
    EXPECT_EQ(report.rows[0].outcome, StopOutcome::forced());
    EXPECT_EQ(report.rows[1].outcome.kind, StopOutcome::Kind::Failed);
    EXPECT_EQ(unclean_shutdowns(report).size(), 2u);
    EXPECT_EQ(bench.unaccounted_ids(), std::vector { second_id });
    EXPECT_EQ(bench.manager->unaccounted_instances().copy().at(second_id).pid, 4242u);
    auto remembered = bench.logged("this instance was never confirmed down; every later shutdown re-probes it before it can report a clean run");
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0].field("slug"), "beta");
    EXPECT_EQ(remembered[0].field("pid"), "4242");
    auto unclean = bench.logged("instance did not shut down cleanly");
    ASSERT_EQ(unclean.size(), 2u);
    EXPECT_EQ(unclean[0].field("outcome"), "Forced");
    EXPECT_EQ(unclean[1].field("outcome"), "Failed: the server never acted on the forced kill, so nothing was ever forced; it may still be running");

    // The next shutdown of the run re-checks it first: its actor has ended, but process control still sees the server.
    *bench.verdict = ServerVerdict::LiveServer;
    auto again = bench.shutdown();
    ASSERT_EQ(again.rows.size(), 1u);
    EXPECT_EQ(again.rows[0].instance, second_id);
    EXPECT_EQ(again.rows[0].outcome.text,
        "an earlier shutdown could not bring this instance down and it is still not accounted for: its server process (pid 4242) is still running, so "
        "the forced kill an earlier shutdown reported did not take");
    EXPECT_EQ(bench.unaccounted_ids(), std::vector { second_id });

    // Once process control and the port agree it is gone, it is confirmed and leaves no row.
    *bench.verdict = ServerVerdict::Gone;
    EXPECT_TRUE(bench.shutdown().rows.empty());
    EXPECT_TRUE(bench.unaccounted_ids().empty());
    EXPECT_EQ(bench.logged("the server an earlier shutdown could not account for is gone, and its process id confirms it; this instance no longer "
                           "blocks an update or a close")
                  .size(),
        1u);
}

TEST(ShutdownAll, a_recheck_confirms_only_what_the_actor_the_verdict_and_the_probe_all_allow)
{
    std::string const prefix = "an earlier shutdown could not bring this instance down and it is still not accounted for: ";
    std::string const unverified = "; its process id could not be checked, so this is unverified";
    enum class Port { Refused, Foreign, Broken };
    struct Case {
        char const* what;
        bool actor_alive;
        std::optional<std::uint32_t> pid;
        bool with_verdict;
        ServerVerdict verdict;
        Port port;
        std::optional<std::string> reason; // None: confirmed.
    };
    Case const cases[] {
        { "actor still running", true, 4242, true, ServerVerdict::Gone, Port::Refused,
            "the supervisor Hostwarden asked to shut down has still not finished, so this instance cannot be accounted for" },
        { "gone and refused", false, 4242, true, ServerVerdict::Gone, Port::Refused, std::nullopt },
        { "another image and refused", false, 4242, true, ServerVerdict::AnotherImage, Port::Refused, std::nullopt },
        { "no verdict function, refused", false, 4242, false, ServerVerdict::Gone, Port::Refused, std::nullopt },
        { "no pid, refused", false, std::nullopt, true, ServerVerdict::LiveServer, Port::Refused, std::nullopt },
        { "gone but a foreign world answers", false, 4242, true, ServerVerdict::Gone, Port::Foreign,
            prefix + served_install_text("alpha", foreign_world, false) },
        { "cannot tell and a foreign world answers", false, 4242, true, ServerVerdict::CannotTell, Port::Foreign,
            prefix + served_install_text("alpha", foreign_world, false) + unverified },
        { "no pid and the probe settles nothing", false, std::nullopt, true, ServerVerdict::Gone, Port::Broken,
            prefix + "Hostwarden could not establish whether it is still running (the probe of REST port 8212 did not settle whether anything is "
                     "serving this install (api error: boom))"
                + unverified },
    };
    for (auto const& c : cases) {
        ShutdownBench bench { { .with_verdict = c.with_verdict } };
        *bench.verdict = c.verdict;
        if (c.port == Port::Foreign)
            bench.serve_foreign_world("alpha");
        if (c.port == Port::Broken)
            bench.control("alpha")->answers.info.set_default(core::fail(core::CoreError::api("boom")));
        bench.leave_unaccounted(first_id, "alpha", c.pid, c.actor_alive);

        auto report = bench.shutdown();

        if (!c.reason) {
            EXPECT_TRUE(report.rows.empty()) << c.what;
            EXPECT_TRUE(bench.unaccounted_ids().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(report.rows.size(), 1u) << c.what;
        EXPECT_EQ(report.rows[0], (ShutdownRow { "alpha", StopOutcome::failed(*c.reason), first_id })) << c.what;
        EXPECT_EQ(bench.unaccounted_ids(), std::vector { first_id }) << c.what;
    }
}

TEST(ShutdownAll, a_recheck_passes_the_recorded_start_time_only_for_the_same_pid)
{
    struct Case {
        std::uint32_t recorded_pid;
        VerdictCall expected;
    };
    Case const cases[] { { 4242, { 4242, true, 777 } }, { 5151, { 4242, false, 0 } } };
    for (auto const& c : cases) {
        ShutdownBench bench;
        core::RuntimeRecord record;
        record.instance_id = first_id;
        record.pid = c.recorded_pid;
        record.process_start_time = 777;
        record.exe = "/srv/alpha/PalServer.sh";
        record.install_dir = "/srv/alpha";
        record.spawned_at_utc = "2025-03-09T14:05:31Z";
        ASSERT_TRUE(core::write_runtime_record(bench.data.path, record));
        bench.leave_unaccounted(first_id, "alpha", 4242);
        (void)bench.shutdown();
        EXPECT_EQ(*bench.verdict_calls, std::vector { c.expected }) << "recorded pid " << c.recorded_pid;
    }
}

TEST(ShutdownAll, a_record_of_an_instance_registered_again_is_dropped_and_its_new_actor_stopped)
{
    ShutdownBench bench;
    bench.leave_unaccounted(first_id, "alpha", 4242, true);
    bench.add(first_id, "alpha", InstanceState::stopped());
    auto report = bench.shutdown();
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0].outcome, StopOutcome::already_stopped());
    EXPECT_TRUE(bench.unaccounted_ids().empty());
}

TEST(ShutdownAll, a_clean_stop_that_ends_broken_counts_only_when_the_install_is_shown_idle)
{
    struct Case {
        char const* what;
        bool foreign_world;
        ServerVerdict verdict;
        std::optional<std::string> reason; // None: the row stays Stopped.
    };
    Case const cases[] {
        { "port refused", false, ServerVerdict::Gone, std::nullopt },
        { "a foreign server answers", true, ServerVerdict::Gone, served_install_text("alpha", foreign_world, false) },
        { "its process is still up", false, ServerVerdict::LiveServer,
            "its server process (pid 4242) is still running, so nothing about this instance was brought down" },
    };
    for (auto const& c : cases) {
        ShutdownBench bench;
        *bench.verdict = c.verdict;
        if (c.foreign_world)
            bench.serve_foreign_world("alpha");
        bench.add(first_id, "alpha", InstanceState::running(), drains(1s, InstanceState::broken("the save could not be verified")), 4242);

        auto report = bench.shutdown();

        ASSERT_EQ(report.rows.size(), 1u) << c.what;
        auto judged = bench.logged("this instance ended the drain Broken and could not be shown idle; it is not a clean stop");
        if (!c.reason) {
            EXPECT_EQ(report.rows[0].outcome, StopOutcome::stopped()) << c.what;
            EXPECT_TRUE(judged.empty()) << c.what;
            EXPECT_TRUE(bench.unaccounted_ids().empty()) << c.what;
            continue;
        }
        EXPECT_EQ(report.rows[0].outcome, StopOutcome::failed(*c.reason)) << c.what;
        ASSERT_EQ(judged.size(), 1u) << c.what;
        EXPECT_EQ(judged[0].field("was"), "Stopped") << c.what;
        EXPECT_EQ(judged[0].level, rt::log::Level::Error);
        EXPECT_EQ(bench.unaccounted_ids(), std::vector { first_id }) << c.what << ": a Failed row is remembered";
    }
}

asio::awaitable<void> end_guard_after(std::shared_ptr<std::optional<WorldOpGuard>> guard, rt::Clock* clock, std::chrono::seconds after)
{
    co_await clock->wait_for(after);
    guard->reset();
}

TEST(ShutdownAll, stops_wait_for_a_world_operation_in_flight_and_report_one_that_outlives_the_wait)
{
    struct Case {
        std::optional<std::chrono::seconds> ends_after; // None: runs on past the wait.
        double stops_after_secs;
        bool interrupted;
    };
    // A request of 8 s waits at most 2 s.
    Case const cases[] { { 1s, 1.0, false }, { std::nullopt, 2.0, true } };
    for (auto const& c : cases) {
        ShutdownBench bench;
        auto& actor = bench.add(first_id, "alpha", InstanceState::running(), drains(1s));
        auto guard = std::make_shared<std::optional<WorldOpGuard>>(WorldOpGuard::claim(bench.manager->world_op_state(), second_id));
        ASSERT_TRUE(*guard);
        if (c.ends_after)
            asio::co_spawn(bench.io, end_guard_after(guard, &bench.clock, *c.ends_after), asio::detached);
        auto const started = bench.clock.now();

        auto report = bench.shutdown(8s, 100ms);

        auto const stopped_at = actor.taken->first(CommandKind::StopGraceful);
        ASSERT_TRUE(stopped_at);
        EXPECT_NEAR(std::chrono::duration<double>(*stopped_at - started).count(), c.stops_after_secs, 0.25);
        EXPECT_EQ(bench.logged("a world-mutating operation is in flight; waiting for it before stopping anything").size(), 1u);
        auto abandoned = bench.logged(
            "a restore, migration or WorldOption repair was still running at exit and has been abandoned; its staging directory is still on disk");
        if (c.interrupted) {
            EXPECT_EQ(report.interrupted_world_ops, std::vector { second_id });
            ASSERT_EQ(abandoned.size(), 1u);
            EXPECT_EQ(abandoned[0].field("budget_secs"), "2");
            EXPECT_EQ(abandoned[0].target, "ward_core::manager::registry::world_ops");
            EXPECT_TRUE(bench.manager->world_op_state()->world_op_holds(second_id)) << "the operation goes on";
        } else {
            EXPECT_TRUE(report.interrupted_world_ops.empty());
            EXPECT_TRUE(abandoned.empty());
        }
    }
}

} // namespace
} // namespace ward::instance::shutdown_tests
