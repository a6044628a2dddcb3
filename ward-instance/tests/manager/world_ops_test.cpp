/*
 * Checks when begin_world_op grants an install to a world-mutating operation and what it leaves
 * behind when it refuses. The fixture supplies what a request needs, and begin() runs one request
 * on the manual clock. A grant needs an open gate, a free claim and permit, a Stopped or Broken
 * state, and a probe of the REST port and process table that finds no server. The resulting
 * WorldOpGuard owns claim and permit until it is destroyed, so the tests check both after
 * refusals, abandoned requests, blocking work and the start-up sweep.
 */
#include <ward/instance/manager/world_ops.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <gtest/gtest.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/manual_time.h>
#include <ward/testing/run.h>

namespace ward::instance::world_ops_tests {
namespace {

using namespace std::chrono_literals;

// Captured events are filtered by this target, so that the exact event counts below are not upset
// by logging from elsewhere.
constexpr std::string_view world_ops_target = "ward_core::manager::registry::world_ops";

// The answer of a port nobody listens on. Together with a process table that shows no server, it
// is what allows a grant.
core::CoreError port_refused() { return core::CoreError::api("connection refused").with_cause(core::ErrorCause::ConnectionRefused); }

/// The grant in an optional: a task's result must have an empty form, and a guard has none.
boost::asio::awaitable<std::optional<core::CoreErrorOr<WorldOpGuard>>> granted(std::shared_ptr<WorldOpState> state, WorldOpRequest request)
{
    co_return co_await begin_world_op(std::move(state), std::move(request));
}

/// One instance as the registry would hand it over: its state channel, its permit, its REST port's fake.
struct WorldOps : ::testing::Test {
    std::shared_ptr<WorldOpState> state = WorldOpState::make();
    rt::LatestSender<InstanceState> states { InstanceState::stopped() };
    // Holds a single permit, shared by the operation and the actor: available() reads 1 when the
    // install is free and 0 while either has it.
    std::shared_ptr<InstallPermits> permits = InstallPermits::make();
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    std::shared_ptr<ward::testing::FakeProcessControl> processes = std::make_shared<ward::testing::FakeProcessControl>();
    // Filled by the request's callback with the world that answered and whether that world belongs
    // to this install.
    std::vector<std::pair<std::string, bool>> foreign_servers;
    rt::ManualClock clock;
    core::InstanceSpec spec;

    WorldOps()
    {
        spec.id = core::InstanceId::mint();
        spec.slug = "alpha";
        spec.install_dir = "/srv/alpha";
        // The last of the three, 8212, is the REST port that the refusal texts name.
        spec.ports = { 8211, 27015, 8212 };
        // Used whenever no pushed answer is waiting, so a test that pushes nothing sees a free
        // port and gets its grant.
        control->answers.info.set_default(core::fail(port_refused()));
    }

    // Subscribes anew for every request, so states.set() before begin() decides what the request
    // sees. State, permits and fakes are shared between requests, which is how two of them can
    // collide.
    WorldOpRequest request()
    {
        auto on_foreign = [this](std::string const& world, bool in_install) { foreign_servers.emplace_back(world, in_install); };
        return { spec, "restore", states.subscribe(), permits, control, processes, on_foreign, &clock };
    }

    // The result owns the guard. A caller that keeps it holds the install; one that only tests it,
    // as in EXPECT_TRUE(begin()), gives claim and permit back at the end of that statement.
    core::CoreErrorOr<WorldOpGuard> begin()
    {
        return std::move(*ward::testing::run_with_manual_time(clock, 100ms, granted(state, request())));
    }

    // An unexpected grant fails the test and returns an empty string, and its guard ends with this
    // call, so it does not block the requests that follow.
    std::string refusal_text()
    {
        auto result = begin();
        EXPECT_FALSE(result);
        return result ? std::string {} : result.error().message();
    }
};

// The same text whether the claim or the permit was the obstacle, so callers cannot tell the two
// apart.
constexpr std::string_view busy_text = "refusing to restore alpha: another restore, migration, WorldOption repair or backup is already running against this instance";
constexpr std::string_view gate_text = "refusing to restore alpha: an update is being installed, so Hostwarden is not starting anything that writes to a world; "
                                       "try again once it has finished";

TEST_F(WorldOps, a_stopped_idle_instance_is_granted_after_one_probe_and_owned_until_the_guard_ends)
{
    {
        // The inner scope ends the guard, so the checks after it see the claim and the permit
        // returned.
        auto guard = begin();
        ASSERT_TRUE(guard) << guard.error().text();
        EXPECT_EQ(control->answers.info.calls(), 1u);
        EXPECT_TRUE(state->world_op_holds(spec.id));
        EXPECT_EQ(state->world_op_owners(), std::vector { spec.id });
        EXPECT_EQ(permits->available(), 0u); // The actor cannot start the server meanwhile.
    }
    EXPECT_FALSE(state->world_op_holds(spec.id));
    EXPECT_TRUE(state->world_op_owners().empty());
    EXPECT_EQ(permits->available(), 1u);
}

TEST_F(WorldOps, a_second_operation_while_one_runs_is_refused_at_once_without_probing)
{
    auto first = begin();
    ASSERT_TRUE(first);
    EXPECT_EQ(refusal_text(), busy_text);
    // The one call is the first operation's own probe; the second was turned away before it
    // reached the port.
    EXPECT_EQ(control->answers.info.calls(), 1u);
    EXPECT_TRUE(state->world_op_holds(spec.id)); // The refusal took nothing from the first operation.
}

TEST_F(WorldOps, a_permit_the_actor_holds_refuses_like_a_claim_and_leaves_no_claim_behind)
{
    auto actor_side = permits->try_acquire();
    ASSERT_TRUE(actor_side);
    EXPECT_EQ(refusal_text(), busy_text);
    // A claim left standing here would block the instance for good, as no guard would exist to end
    // it.
    EXPECT_FALSE(state->world_op_holds(spec.id));
    EXPECT_EQ(control->answers.info.calls(), 0u);
}

TEST_F(WorldOps, only_stopped_or_broken_instances_are_granted)
{
    struct Case {
        InstanceState seen;
        char const* refusal_tail; // Nothing: granted.
    };
    Case const cases[] {
        { InstanceState::running(), "running" },
        { InstanceState::crash_loop(), "in a crash loop" },
        { InstanceState::stopping(StopPhase::Saving), "stopping" },
        { InstanceState::not_installed(), "not installed" },
        { InstanceState::broken("the server files are missing"), nullptr },
        { InstanceState::stopped(), nullptr },
    };
    // Each result dies with its iteration, granted or not, so the next state meets a free install.
    // Without that, the case after a grant would be refused as busy instead of by its state.
    for (auto const& c : cases) {
        states.set(c.seen);
        auto result = begin();
        if (!c.refusal_tail) {
            EXPECT_TRUE(result) << c.seen.text();
            continue;
        }
        ASSERT_FALSE(result) << c.seen.text();
        EXPECT_EQ(result.error().message(),
            std::string { "refusing to restore alpha: the instance must be Stopped (or Broken with no live process), it is " } + c.refusal_tail);
        EXPECT_FALSE(state->world_op_holds(spec.id));
        EXPECT_EQ(permits->available(), 1u);
    }
}

TEST_F(WorldOps, a_closed_update_gate_refuses_every_operation_but_not_the_delete_checks)
{
    rt::log::Capture capture;
    state->close_world_op_gate();
    // Running would be refused for its state as well, so getting the gate text for both states
    // shows that the gate is checked first.
    for (auto seen : { InstanceState::stopped(), InstanceState::running() }) {
        states.set(seen);
        EXPECT_EQ(refusal_text(), gate_text);
    }
    EXPECT_FALSE(state->try_claim_world_op(spec.id));
    EXPECT_FALSE(state->world_op_holds(spec.id));
    // Uses a fresh id because a delete claim stays on its instance: claiming spec.id here would
    // make the grant at the end of this test impossible.
    EXPECT_TRUE(state->claim_for_delete(core::InstanceId::mint()));

    state->reopen_world_op_gate();
    state->reopen_world_op_gate(); // Already open: says nothing.
    auto const events = capture.events_for(world_ops_target);
    // One event for closing and one for the first reopening; the repeated reopening adds none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "the update is no longer on its way to an installer; world-mutating operations are allowed again");
    // The loop above left the state at Running, which would refuse the request even with the gate
    // open.
    states.set(InstanceState::stopped());
    EXPECT_TRUE(begin());
}

TEST_F(WorldOps, an_instance_claimed_for_delete_is_never_claimed_again_and_a_live_guard_blocks_the_delete)
{
    {
        auto guard = begin();
        ASSERT_TRUE(guard);
        // Deleting must not pull the install away from an operation that is still writing to it,
        // so a live guard wins.
        EXPECT_FALSE(state->claim_for_delete(spec.id));
    }
    // The refused delete marked nothing: the instance can still be claimed.
    EXPECT_TRUE(begin());
    EXPECT_TRUE(state->claim_for_delete(spec.id));
    // Claiming again for delete succeeds, so a repeated delete is not locked out by its own
    // earlier claim, while operations stay refused.
    EXPECT_TRUE(state->claim_for_delete(spec.id));
    EXPECT_EQ(refusal_text(), busy_text);
    EXPECT_FALSE(state->try_claim_world_op(spec.id));
}

TEST_F(WorldOps, two_probes_that_settle_nothing_refuse_with_the_second_budget_and_the_rest_port)
{
    rt::log::Capture capture;
    // Neither hang is ended by the test, so both probes stop only by running out of their time on
    // the manual clock.
    auto first = control->answers.info.push_hang(core::fail(port_refused()));
    auto second = control->answers.info.push_hang(core::fail(port_refused()));
    EXPECT_EQ(refusal_text(),
        "refusing to restore alpha: Hostwarden could not establish whether anything is already serving this install. Two probes in a row settled "
        "nothing \u2014 the second one within 8000 ms \u2014 and the last said: REST port 8212 accepted a connection but did not answer within 8000 "
        "ms. This operation replaces or rewrites the world, so it is refused rather than run blind. Check what is listening on port 8212 and stop "
        "it, then try again.");
    auto const events = capture.events_for(world_ops_target);
    // An unsettled first probe is only a warning, because another follows; the second one ends the
    // request and is logged as an error.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_EQ(events[0].field("budget_ms"), "8000");
    EXPECT_EQ(events[1].level, rt::log::Level::Error);
    EXPECT_FALSE(state->world_op_holds(spec.id));
    EXPECT_EQ(permits->available(), 1u);
}

// A refused port alone is not enough for a grant: the process table must also be able to show that
// no server runs from the install. An error from that lookup counts as unsettled, is retried once
// and then quoted in the refusal.
TEST_F(WorldOps, two_probes_that_a_process_unsettles_refuse_naming_the_process_not_the_port)
{
    // The port refuses both probes, and the process table cannot rule out a server-named process: nothing listens on
    // the port, so the refusal sends the operator to the process it names.
    processes->find_answers.set_default(core::fail(core::CoreError::proc(
        "server-named process 77 has an unreadable image path (pid 77, owner nobody, name PalServer-Linux-Shipping)")));
    EXPECT_EQ(refusal_text(),
        "refusing to restore alpha: Hostwarden could not establish whether anything is already serving this install. Two probes in a row settled "
        "nothing \u2014 the second one within 8000 ms \u2014 and the last said: REST port 8212 refused the connection, but the process table could "
        "not show that no server runs from this install (process error: server-named process 77 has an unreadable image path (pid 77, owner "
        "nobody, name PalServer-Linux-Shipping)). This operation replaces or rewrites the world, so it is refused rather than run blind. Check "
        "the process named there and stop it if it runs this install, then try again.");
    EXPECT_FALSE(state->world_op_holds(spec.id));
}

// One hang is queued, so the second probe falls through to the default refusal. That settles the
// question, and the earlier timeout does not count against the grant.
TEST_F(WorldOps, a_first_probe_that_times_out_and_a_second_that_is_refused_is_a_grant)
{
    auto first = control->answers.info.push_hang(core::fail(port_refused()));
    auto guard = begin();
    ASSERT_TRUE(guard) << guard.error().text();
    EXPECT_EQ(control->answers.info.calls(), 2u);
}

TEST_F(WorldOps, a_server_answering_with_a_world_is_refused_and_published_once)
{
    struct Case {
        bool world_in_install;
        std::string served;
    };
    std::string const world = "FEDCBA9876543210FEDCBA9876543210";
    Case const cases[] {
        { false, "something else is already answering alpha's REST port with world " + world +
                     " open, which is not a world in this install. Free the port (or give this instance a different one) before Hostwarden can manage it." },
        { true, "a PalServer process outside Hostwarden's control is already running against alpha (it answers this instance's REST port and has world " +
                    world + " open). Stop it before Hostwarden can manage this instance." },
    };
    // Checks both wordings directly, since the request below only reaches the one for a world
    // outside the install.
    for (auto const& c : cases) {
        EXPECT_EQ(served_install_text("alpha", world, c.world_in_install), c.served);
    }
    core::ServerInfo info;
    info.worldguid = world;
    // Pushed once, with the refused port as the default behind it. A second probe would therefore
    // find nothing and lead to a grant, so the refusal shows that a single answer from a server is
    // final.
    control->answers.info.push(info);
    EXPECT_EQ(refusal_text(), "refusing to restore alpha: " + cases[0].served);
    EXPECT_EQ(foreign_servers, (std::vector<std::pair<std::string, bool>> { { world, false } }));
    EXPECT_FALSE(state->world_op_holds(spec.id));
    EXPECT_EQ(permits->available(), 1u);
}

// Races the request against one second of manual time and returns true if the second ran out
// first. The operator cancels the loser and waits for it to finish, so the request has unwound by
// the time the caller looks at the claim and the permit.
boost::asio::awaitable<bool> abandon_after(rt::ManualClock& clock, std::shared_ptr<WorldOpState> state, WorldOpRequest request)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto op = begin_world_op(std::move(state), std::move(request));
    auto wait = clock.wait_for(1s);
    auto first = co_await (std::move(op) || std::move(wait));
    co_return first.index() == 1;
}

TEST_F(WorldOps, abandoning_the_grant_while_it_probes_ends_its_claim_and_permit)
{
    // Without the hang the probe would be answered at once and the request would win the race.
    auto hang = control->answers.info.push_hang(core::fail(port_refused()));
    EXPECT_TRUE(ward::testing::run_with_manual_time(clock, 100ms, abandon_after(clock, state, request())));
    EXPECT_FALSE(state->world_op_holds(spec.id));
    EXPECT_EQ(permits->available(), 1u);
}

/// Hands the guard to blocking work and returns without waiting for it, as a task that is dropped would.
boost::asio::awaitable<void> hand_over(WorldOpGuard guard, std::shared_future<void> go, std::promise<void>* ended)
{
    auto work = [guard = std::move(guard), go, ended]() mutable {
        {
            // Moves the guard out of the closure into a scope that closes before ended is set.
            // Left in the closure, it would live until the pool destroyed the work, and a test
            // woken by ended could still find the install claimed.
            auto const held = std::move(guard);
            go.wait();
        }
        ended->set_value();
    };
    // Runs on the blocking pool because go.wait() holds its thread; on the test's own executor it
    // would stop everything else.
    boost::asio::post(rt::blocking_pool(), std::move(work));
    co_return;
}

TEST_F(WorldOps, a_guard_moved_into_blocking_work_keeps_the_install_claimed_until_the_work_ends)
{
    auto guard = begin();
    ASSERT_TRUE(guard);
    std::promise<void> go;
    std::promise<void> ended;
    // Returns while the work is still waiting for go, so from here on the closure is the guard's
    // only owner.
    ward::testing::run(hand_over(std::move(*guard), go.get_future().share(), &ended));
    // The awaiting task is gone; the work still runs and still owns the install.
    EXPECT_TRUE(state->world_op_holds(spec.id));
    EXPECT_EQ(permits->available(), 0u);
    EXPECT_EQ(refusal_text(), busy_text);
    go.set_value();
    // Waiting for ended makes the two checks below reliable, and keeps both promises alive until
    // the work is done with them.
    ended.get_future().wait();
    EXPECT_FALSE(state->world_op_holds(spec.id));
    EXPECT_EQ(permits->available(), 1u);
}

// The phrase depends on the state alone: the health, stop phase, crash count, update phase and
// reason given here do not show in it. The words have to read well after "it is", as in the
// refusal "it is in a crash loop".
TEST(StatePhrase, names_every_state_in_lower_case)
{
    std::pair<InstanceState, std::string_view> const cases[] {
        { InstanceState::not_installed(), "not installed" },
        { InstanceState::installing(), "installing" },
        { InstanceState::stopped(), "stopped" },
        { InstanceState::starting(), "starting" },
        { InstanceState::running(Health::Degraded), "running" },
        { InstanceState::stopping(StopPhase::Force), "stopping" },
        { InstanceState::crashed(2), "crashed" },
        { InstanceState::crash_loop(), "in a crash loop" },
        { InstanceState::updating(UpdatePhase::SteamCmd), "updating" },
        { InstanceState::broken("r"), "broken" },
    };
    for (auto const& [seen, phrase] : cases)
        EXPECT_EQ(state_phrase(seen), phrase) << seen.text();
}

} // namespace
} // namespace ward::instance::world_ops_tests

namespace ward::instance::world_ops_tests {
namespace {

/// The start-up sweep of one instance: it holds the instance and claims it, as the sweep does, then ends one way
/// or the other while a request is on its way.
enum class SweepEnd : std::uint8_t { Released, CalledOff };

// Plays the sweep's side. The hold is taken by value, so when the sweep is called off it simply
// goes away with the coroutine, and that must free a waiting request just as release() does.
boost::asio::awaitable<void> sweep_of(std::shared_ptr<WorldOpState> state, StartupSweepHold hold, core::InstanceId id, SweepEnd end)
{
    auto claim = WorldOpGuard::claim(state, id);
    EXPECT_TRUE(claim);
    // Lets the request that started beside it reach its wait.
    for (int turn = 0; turn < 8; ++turn)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // Still pending while the claim is held, which is what tells the request to wait; an ordinary
    // claim would have had it refused as busy.
    EXPECT_TRUE(state->startup_sweep_pending(id));
    // Given up before the hold is released, so that the request finds the claim free when it
    // wakes.
    claim.reset();
    if (end == SweepEnd::Released)
        hold.release(id);
}

TEST_F(WorldOps, a_request_that_meets_the_start_up_sweep_waits_for_its_end_and_is_granted)
{
    for (auto const end : { SweepEnd::Released, SweepEnd::CalledOff }) {
        SCOPED_TRACE(end == SweepEnd::Released ? "the sweep released the instance" : "the sweep was called off");
        // Taken before either coroutine starts, because the request is the left operand and may
        // look for a pending sweep before sweep_of has run at all.
        auto hold = WorldOpState::hold_for_startup_sweep(state, { spec.id });
        using boost::asio::experimental::awaitable_operators::operator&&;
        // The coroutine reads its captures through the closure, so the closure is a named local
        // that outlives the run.
        auto both = [&]() -> boost::asio::awaitable<std::optional<core::CoreErrorOr<WorldOpGuard>>> {
            // Waits for both sides. The sweep returns nothing, so the combined result is the
            // request's answer alone.
            auto answer = co_await (granted(state, request()) && sweep_of(state, std::move(hold), spec.id, end));
            co_return answer;
        };
        // The answer holds the guard until the iteration ends, so the second round starts with the
        // install free again.
        auto answer = std::move(*ward::testing::run_with_manual_time(clock, 100ms, both()));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_FALSE(state->startup_sweep_pending(spec.id));
        EXPECT_TRUE(state->world_op_holds(spec.id)) << "the request owns the install now";
    }
}

} // namespace
} // namespace ward::instance::world_ops_tests
