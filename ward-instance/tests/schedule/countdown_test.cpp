#include "actor/actor_support.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/schedule_stop.h>
#include <ward/instance/schedule/countdown.h>
#include <ward/rt/log.h>

namespace ward::instance::countdown_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

core::InstanceId const stop_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");

/// A REST client that only takes announcements, each with the clock's reading (seconds since the bench began).
class AnnounceRecorder final : public core::ControlPlane {
public:
    struct Said {
        std::int64_t at_secs;
        std::string text;
        bool operator==(Said const&) const = default;
    };

    AnnounceRecorder(rt::Clock& clock)
        : m_clock(clock)
        , m_start(clock.now())
    {
    }

    std::vector<Said> said;
    bool refuse { false };

    asio::awaitable<core::CoreErrorOr<void>> announce(std::string message) override
    {
        said.push_back({ std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - m_start).count(), std::move(message) });
        if (refuse)
            co_return core::fail(core::CoreError::api("connection refused"));
        co_return core::CoreErrorOr<void> {};
    }
    asio::awaitable<core::CoreErrorOr<core::ServerInfo>> info() override { co_return core::CoreErrorOr<core::ServerInfo> {}; }
    asio::awaitable<core::CoreErrorOr<std::vector<core::PlayerInfo>>> players() override { co_return core::CoreErrorOr<std::vector<core::PlayerInfo>> {}; }
    asio::awaitable<core::CoreErrorOr<core::ServerMetrics>> metrics() override { co_return core::CoreErrorOr<core::ServerMetrics> {}; }
    asio::awaitable<core::CoreErrorOr<void>> save() override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> shutdown(std::string, std::uint32_t) override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> force_stop() override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> kick(std::string, std::string) override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> ban(std::string, std::string) override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> unban(std::string) override { co_return core::CoreErrorOr<void> {}; }

private:
    rt::Clock& m_clock;
    rt::Clock::SteadyTime m_start;
};

/// A manager on a single-threaded context of the test's, on a ManualClock, with one instance whose mailbox the test
/// reads (no actor runs). Time passes only in `pass`, one second a step, with everything runnable run between.
struct CountdownBench {
    asio::io_context io;
    rt::ManualClock clock;
    std::shared_ptr<AnnounceRecorder> rest = std::make_shared<AnnounceRecorder>(clock);
    rt::LatestSender<InstanceState> state { InstanceState::running() };
    std::optional<rt::MailboxReceiver<ActorCommand>> mailbox;
    std::shared_ptr<InstanceManager> manager;
    rt::Clock::SteadyTime start { clock.now() };
    /// The second (since the bench began) at which each command arrived.
    std::vector<std::pair<std::int64_t, ActorCommand>> commands;

    explicit CountdownBench(std::size_t mailbox_room = mailbox_capacity)
    {
        ManagerServices services;
        services.policy = testing::short_policy();
        services.policy.shutdown_wait_secs = 30;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<ControlFactory const>([rest = rest](core::InstanceSpec const&) { return rest; });
        services.notifier = std::make_shared<core::NoopNotifier>();
        services.clock = &clock;
        manager = std::make_shared<InstanceManager>(io.get_executor(), std::move(services));

        auto [sender, receiver] = rt::make_mailbox<ActorCommand>(mailbox_room);
        mailbox.emplace(std::move(receiver));
        ActorHandle handle;
        handle.mailbox = std::move(sender);
        handle.state = state.subscribe();
        handle.install_permits = InstallPermits::make();
        handle.cells = std::make_shared<ActorCells>();
        auto spec = testing::test_spec("/nonexistent/install");
        auto held = manager->lock_entries();
        held.entries().emplace(spec.id, InstanceEntry { spec, std::move(handle) });
    }
    ~CountdownBench()
    {
        manager->tasks().cancel();
        io.poll();
    }

    std::int64_t now_secs() const { return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count(); }

    void settle()
    {
        while (io.poll() > 0) {
        }
        while (auto command = mailbox->try_recv())
            commands.emplace_back(now_secs(), std::move(*command));
    }

    void pass(std::chrono::seconds duration)
    {
        settle();
        for (auto left = duration; left > 0s; left -= 1s) {
            clock.advance(1s);
            settle();
        }
    }

    core::CoreErrorOr<void> arm(std::uint32_t secs, std::optional<std::string> message = std::nullopt, StopAnnounce announce = StopAnnounce::Warn)
    {
        auto armed = schedule_stop(manager, stop_id, secs, std::move(message), announce);
        settle();
        return armed;
    }

    std::vector<std::int64_t> stop_times() const
    {
        std::vector<std::int64_t> times;
        for (auto const& [at, command] : commands)
            if (command.is<command::StopGraceful>())
                times.push_back(at);
        return times;
    }
};

TEST(StopCountdown, warns_on_the_ladder_and_sends_the_graceful_stop_the_final_notice_lead_before_the_deadline)
{
    using Said = AnnounceRecorder::Said;
    struct Case {
        std::uint32_t secs;
        std::optional<std::string> message;
        StopAnnounce announce;
        std::vector<Said> said;
        std::int64_t stop_at;
    };
    std::vector<Case> const cases {
        { 60, std::nullopt, StopAnnounce::Warn, { { 0, "Server shutting down in 1 minute" } }, 30 },
        { 600, std::nullopt, StopAnnounce::Warn,
            { { 0, "Server shutting down in 10 minutes" }, { 300, "Server shutting down in 5 minutes" }, { 480, "Server shutting down in 2 minutes" },
                { 540, "Server shutting down in 1 minute" } },
            570 },
        { 5400, std::nullopt, StopAnnounce::Warn,
            { { 0, "Server shutting down in 1 hour 30 minutes" }, { 3600, "Server shutting down in 30 minutes" }, { 4800, "Server shutting down in 10 minutes" },
                { 5100, "Server shutting down in 5 minutes" }, { 5280, "Server shutting down in 2 minutes" }, { 5340, "Server shutting down in 1 minute" } },
            5370 },
        { 125, std::string { "maintenance" }, StopAnnounce::Warn,
            { { 0, "Server shutting down in 2 minutes 5 seconds - maintenance" }, { 5, "Server shutting down in 2 minutes - maintenance" },
                { 65, "Server shutting down in 1 minute - maintenance" } },
            95 },
        { 600, std::string { "maintenance" }, StopAnnounce::Silent, {}, 570 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.secs);
        CountdownBench bench;
        ASSERT_TRUE(bench.arm(c.secs, c.message, c.announce));
        bench.pass(std::chrono::seconds(c.secs + 5));
        EXPECT_EQ(bench.rest->said, c.said);
        EXPECT_EQ(bench.stop_times(), std::vector<std::int64_t> { c.stop_at });
        EXPECT_EQ(bench.commands.size(), 1u);
        EXPECT_FALSE(bench.manager->armed_stops()->pending(stop_id)) << "a stop that fired is no longer armed";
    }
}

TEST(StopCountdown, the_lead_is_refused_outside_one_minute_to_one_day)
{
    struct Case {
        std::uint32_t secs;
        bool accepted;
    };
    for (auto const& [secs, accepted] : { Case { 59, false }, Case { 60, true }, Case { 86400, true }, Case { 86401, false }, Case { 0, false } }) {
        SCOPED_TRACE(secs);
        CountdownBench bench;
        auto events = bench.manager->subscribe();
        auto armed = bench.arm(secs);
        EXPECT_EQ(armed.has_value(), accepted);
        EXPECT_EQ(bench.manager->armed_stops()->pending(stop_id).has_value(), accepted);
        EXPECT_EQ(events.try_recv().has_value(), accepted) << "a refusal announces nothing";
        if (!accepted) {
            EXPECT_EQ(armed.error().text(),
                fmt::format("invalid spec: a stop can be scheduled between 60 seconds and 24 hours from now, and {} seconds is outside that. To stop this server sooner, stop it now.", secs));
        }
    }
}

TEST(StopCountdown, an_unknown_instance_is_refused_before_anything_is_armed)
{
    CountdownBench bench;
    auto const never = *core::InstanceId::parse("0190a6b2-7c40-7000-8000-000000000002");
    auto armed = schedule_stop(bench.manager, never, 600, std::nullopt, StopAnnounce::Warn);
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error().text(), "invalid spec: unknown instance " + never.text());
    EXPECT_FALSE(bench.manager->armed_stops()->pending(never));
}

TEST(StopCountdown, arming_announces_the_deadline_and_the_message)
{
    CountdownBench bench;
    auto events = bench.manager->subscribe();
    auto const expected_deadline = bench.clock.system_now() + 900s;
    ASSERT_TRUE(bench.arm(900, std::string { "patch day" }));
    auto received = events.try_recv();
    ASSERT_TRUE(received);
    auto const& event = std::get<ManagerEvent>(*received);
    EXPECT_EQ(event.instance, stop_id);
    EXPECT_EQ(event.kind, EventKind { (event::StopScheduled { .message = "patch day", .deadline = expected_deadline }) });
    EXPECT_EQ(bench.manager->armed_stops()->pending(stop_id), (PendingStop { .deadline = expected_deadline, .message = "patch day" }));
}

TEST(StopCountdown, arming_again_replaces_the_stop_and_only_the_new_deadline_fires)
{
    CountdownBench bench;
    auto events = bench.manager->subscribe();
    ASSERT_TRUE(bench.arm(600, std::string { "first" }));
    bench.pass(100s);
    ASSERT_TRUE(bench.arm(120, std::string { "second" }));
    bench.pass(1000s);

    EXPECT_EQ(bench.stop_times(), std::vector<std::int64_t> { 100 + 90 });
    for (auto const& said : bench.rest->said)
        if (said.at_secs >= 100) {
            EXPECT_EQ(said.text.find("first"), std::string::npos) << "the replaced countdown said " << said.text;
        }
    std::size_t cancelled = 0;
    while (auto received = events.try_recv())
        if (std::holds_alternative<event::StopCancelled>(std::get<ManagerEvent>(*received).kind))
            ++cancelled;
    EXPECT_EQ(cancelled, 0u) << "a replaced stop is not announced as cancelled";
}

TEST(StopCountdown, calling_off_ends_the_countdown_and_a_second_call_off_finds_nothing)
{
    CountdownBench bench;
    auto events = bench.manager->subscribe();
    ASSERT_TRUE(bench.arm(600));
    bench.pass(10s);
    EXPECT_TRUE(call_off_armed_stop(*bench.manager, stop_id));
    EXPECT_FALSE(call_off_armed_stop(*bench.manager, stop_id));
    bench.pass(700s);

    EXPECT_TRUE(bench.commands.empty());
    EXPECT_EQ(bench.rest->said.size(), 1u) << "only the opening announcement was made";
    std::size_t cancelled = 0;
    while (auto received = events.try_recv())
        if (std::holds_alternative<event::StopCancelled>(std::get<ManagerEvent>(*received).kind))
            ++cancelled;
    EXPECT_EQ(cancelled, 1u);
    EXPECT_EQ(bench.manager->tasks().active(), 0u) << "the countdown task ended";
}

TEST(StopCountdown, a_countdown_cancelled_without_an_event_still_never_fires)
{
    CountdownBench bench;
    auto events = bench.manager->subscribe();
    ASSERT_TRUE(bench.arm(60));
    (void)events.try_recv(); // StopScheduled.
    EXPECT_TRUE(cancel_armed_stop(*bench.manager, stop_id));
    bench.pass(100s);
    EXPECT_TRUE(bench.commands.empty());
    EXPECT_FALSE(events.try_recv()) << "instance deletion and shutdown publish nothing";
}

TEST(StopCountdown, a_stop_only_ever_ends_the_run_it_was_armed_for)
{
    // What becomes of the server 10 s into a 120 s countdown, and whether the countdown still fires at 90 s.
    struct Case {
        std::string_view what;
        std::vector<InstanceState> states;
        std::uint32_t pid_after { 4242 };
        bool fires;
    };
    std::vector<Case> const cases {
        { "stopped by hand and started again", { InstanceState::stopping(StopPhase::Announcing), InstanceState::stopped(), InstanceState::starting(), InstanceState::running() }, 5151, false },
        { "force-stopped", { InstanceState::stopping(StopPhase::Force), InstanceState::stopped() }, 4242, false },
        { "crashed and came back", { InstanceState::crashed(1), InstanceState::starting(), InstanceState::running() }, 6161, false },
        { "restarted between two looks", { InstanceState::running() }, 7171, false },
        { "went degraded and recovered", { InstanceState::running(Health::Degraded), InstanceState::running() }, 4242, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CountdownBench bench;
        auto const handle = bench.manager->actor_handle(stop_id);
        ASSERT_TRUE(handle);
        handle->cells->pid.store(4242);
        auto events = bench.manager->subscribe();
        ASSERT_TRUE(bench.arm(120));
        bench.pass(10s);
        for (auto const& state : c.states) {
            if (state.is<state::Running>())
                handle->cells->pid.store(c.pid_after);
            bench.state.set(state);
            bench.settle();
        }
        EXPECT_EQ(bench.manager->armed_stops()->pending(stop_id).has_value(), c.fires) << "the listing shows a countdown only while it can fire";
        bench.pass(200s);

        EXPECT_EQ(bench.stop_times(), c.fires ? std::vector<std::int64_t> { 90 } : std::vector<std::int64_t> {});
        std::size_t cancelled = 0;
        while (auto received = events.try_recv())
            if (std::holds_alternative<event::StopCancelled>(std::get<ManagerEvent>(*received).kind))
                ++cancelled;
        EXPECT_EQ(cancelled, c.fires ? 0u : 1u);
        EXPECT_EQ(bench.manager->tasks().active(), 0u) << "the countdown task ended";
    }
}

TEST(StopCountdown, a_warning_the_server_refuses_is_logged_and_the_stop_still_fires)
{
    CountdownBench bench;
    bench.rest->refuse = true;
    rt::log::Capture capture;
    ASSERT_TRUE(bench.arm(120));
    bench.pass(130s);
    EXPECT_EQ(bench.rest->said.size(), 2u);
    EXPECT_TRUE(capture.mentions("a scheduled stop's warning did not reach the server; the countdown continues"));
    EXPECT_EQ(bench.stop_times(), std::vector<std::int64_t> { 90 });
}

TEST(StopCountdown, a_stop_that_comes_due_behind_a_full_mailbox_waits_for_room)
{
    CountdownBench bench { 1 };
    rt::log::Capture capture;
    ASSERT_TRUE(bench.arm(60, std::nullopt, StopAnnounce::Silent));
    ASSERT_EQ(bench.manager->actor_handle(stop_id)->try_send(command::Start {}), rt::SendStatus::Sent);
    for (int i = 0; i < 40; ++i) {
        bench.clock.advance(1s);
        while (bench.io.poll() > 0) {
        }
    }
    EXPECT_TRUE(capture.mentions("a scheduled stop came due behind a full command mailbox; waiting for room"));
    auto first = bench.mailbox->try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is<command::Start>());
    bench.settle();
    EXPECT_EQ(bench.commands.size(), 1u);
    EXPECT_TRUE(bench.commands[0].second.is<command::StopGraceful>());
}

TEST(StopCountdown, a_stop_that_comes_due_after_its_actor_ended_is_a_logged_no_op)
{
    CountdownBench bench;
    rt::log::Capture capture;
    ASSERT_TRUE(bench.arm(60, std::nullopt, StopAnnounce::Silent));
    bench.mailbox.reset(); // The actor ended.
    for (int i = 0; i < 40; ++i) {
        bench.clock.advance(1s);
        while (bench.io.poll() > 0) {
        }
    }
    EXPECT_TRUE(capture.mentions("a scheduled stop came due after its actor had ended"));
}

TEST(StopCountdown, a_wall_clock_jump_ends_the_sleep_it_lands_in_within_one_slice)
{
    CountdownBench bench;
    ASSERT_TRUE(bench.arm(3600));
    bench.pass(60s);
    // The machine slept: the calendar moved on half an hour while the monotonic clock did not.
    bench.clock.set_system_time(bench.clock.system_now() + 1800s);
    bench.pass(120s);
    ASSERT_EQ(bench.rest->said.size(), 2u);
    EXPECT_EQ(bench.rest->said[1].text, "Server shutting down in 30 minutes");
    EXPECT_LE(bench.rest->said[1].at_secs, 60 + 60) << "the sleep follows the wall clock, checked at least once a minute";
}

TEST(StopCountdown, durations_are_written_in_words)
{
    std::vector<std::pair<std::uint32_t, std::string_view>> const cases {
        { 60, "1 minute" }, { 61, "1 minute 1 second" }, { 120, "2 minutes" }, { 3600, "1 hour" },
        { 3725, "1 hour 2 minutes 5 seconds" }, { 5400, "1 hour 30 minutes" }, { 86400, "24 hours" }, { 7322, "2 hours 2 minutes 2 seconds" },
    };
    for (auto const& [secs, words] : cases)
        EXPECT_EQ(duration_in_words(secs), words) << secs;
}

} // namespace
} // namespace ward::instance::countdown_tests
