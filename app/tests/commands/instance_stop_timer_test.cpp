/*
 * Exercises `instance_stop_in` and `instance_stop_cancel`: which leads are accepted, what is
 * armed, and which events and console lines follow. The shared fixture pairs a running puppet with
 * a manual clock that no test here advances, so deadlines can be compared exactly and no countdown
 * runs out. Events and console lines are removed as they are read, so a test drains what its setup
 * caused before it looks at the step in question.
 */
#include "commands/instance_bench.h"

#include <thread>
#include <ward/instance/manager/events.h>
#include <ward/instance/manager/schedule_stop.h>

namespace hostwarden::commands::instance_stop_timer_tests {
namespace {

using namespace testing;
using ward::instance::CommandKind;
using ward::instance::InstanceState;

// Without a message the key is still sent, as JSON null; announcing is on unless a test asks for
// silence.
nlohmann::json stop_in(ward::core::InstanceSpec const& spec, std::uint32_t secs, nlohmann::json message = nullptr, bool announce = true)
{
    return { { "id", spec.id.text() }, { "secs", secs }, { "message", std::move(message) }, { "announce", announce } };
}

// Empties the mailbox and counts the graceful stops in it; commands of other kinds are taken out
// too, but not counted.
std::size_t graceful_stops(ward::instance::testing::HandleParts& puppet)
{
    std::size_t stops = 0;
    while (auto command = puppet.mailbox.try_recv())
        stops += command->kind() == CommandKind::StopGraceful ? 1 : 0;
    return stops;
}

// A running instance played by a puppet, with the countdowns on a manual clock.
struct StopTimer {
    // Must stay above `bench`, which keeps its address: members are built in this order and
    // destroyed in reverse, so the clock outlives the bench.
    ward::rt::ManualClock clock;
    InstanceBench bench { ward::instance::testing::short_policy(), &clock };
    ward::core::InstanceSpec spec = bench.spec(1, "alpha");
    ward::instance::testing::HandleParts puppet = bench.add_puppet(spec, InstanceState::running());
    // Subscribed after the puppet is added, so the receiver starts with the instance already in
    // place.
    ward::instance::EventReceiver events = bench.manager->subscribe();

    // Returns the events waiting now, in the order received, and leaves the receiver empty.
    // Anything received that is not a `ManagerEvent` is dropped, so the counts in the tests cover
    // manager events alone.
    std::vector<ward::instance::EventKind> kinds()
    {
        std::vector<ward::instance::EventKind> out;
        while (auto received = events.try_recv())
            if (auto const* event = std::get_if<ward::instance::ManagerEvent>(&*received))
                out.push_back(event->kind);
        return out;
    }
};

TEST(InstanceStopIn, arms_only_leads_from_one_minute_to_one_day)
{
    StopTimer timer;
    struct Case {
        std::uint32_t secs;
        bool arms;
    };
    // Both limits are included: 60 and 86400 arm, while 59 and 86401 are refused. The last value
    // is the largest the 32-bit field holds, and it has to be refused with its number intact, not
    // wrapped into range.
    std::vector<Case> const cases { { 0, false }, { 59, false }, { 60, true }, { 86400, true }, { 86401, false }, { 4294967295u, false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.secs);
        // Clears what the previous case armed, then drops the event this may publish. Otherwise
        // the stop armed for 86400 would still be pending when 86401 is checked, and its refusal
        // would look like an arming.
        ASSERT_TRUE(timer.bench.call("instance_stop_cancel", id_args(timer.spec)).ok);
        (void)timer.kinds();
        auto answer = timer.bench.call("instance_stop_in", stop_in(timer.spec, c.secs));
        if (c.arms) {
            EXPECT_EQ(answer.json, "null");
            auto const pending = timer.bench.manager->armed_stops()->pending(timer.spec.id);
            ASSERT_TRUE(pending);
            // Exact equality works because the manual clock stands still between the call and this
            // line.
            EXPECT_EQ(pending->deadline, timer.clock.system_now() + std::chrono::seconds(c.secs));
            auto const events = timer.kinds();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_TRUE(std::holds_alternative<ward::instance::event::StopScheduled>(events[0]));
            auto const lines = timer.bench.console_lines();
            // One line even after the cancel at the top of the round, so calling a stop off writes
            // nothing to the console.
            ASSERT_EQ(lines.size(), 1u);
            auto const& line = std::get<events::kind::Command>(lines[0].kind);
            EXPECT_EQ(line.command, "stop_in");
            EXPECT_EQ(line.detail, fmt::format("in {} seconds", c.secs));
        } else {
            EXPECT_EQ(nlohmann::json::parse(answer.json),
                      fmt::format("instance_stop_in failed: invalid spec: a stop can be scheduled between 60 seconds and 24 hours from now, and {} seconds "
                                  "is outside that. To stop this server sooner, stop it now.",
                                  c.secs));
            EXPECT_FALSE(timer.bench.manager->armed_stops()->pending(timer.spec.id));
            EXPECT_TRUE(timer.kinds().empty()) << "a refusal publishes nothing";
            EXPECT_TRUE(timer.bench.console_lines().empty()) << "a refusal writes no line";
        }
    }
}

// The lead of 5 seconds for the stopped server is itself out of range, yet the answer speaks of
// the state, which shows which check comes first. The crashed server gets a valid lead and is
// refused all the same.
TEST(InstanceStopIn, a_server_that_is_not_running_is_refused_for_that_before_the_lead_is_looked_at)
{
    StopTimer timer;
    auto stopped = timer.bench.spec(2, "bravo");
    auto keep = timer.bench.add_puppet(stopped, InstanceState::stopped());
    auto crashed = timer.bench.spec(3, "charlie");
    auto keep_crashed = timer.bench.add_puppet(crashed, InstanceState::crashed(1));
    EXPECT_EQ(timer.bench.failure("instance_stop_in", stop_in(stopped, 5)),
              "instance_stop_in failed: instance bravo is not running, it is Stopped; its REST API cannot answer");
    EXPECT_EQ(timer.bench.failure("instance_stop_in", stop_in(crashed, 600)),
              "instance_stop_in failed: instance charlie is not running, it is Crashed { attempt: 1 }; its REST API cannot answer");
    // Here the `message` key is left out altogether; the request still gets as far as the lookup
    // of the instance.
    EXPECT_EQ(timer.bench.failure("instance_stop_in", { { "id", "0190a6b2-7c3e-7d4f-8a1b-0000000000ff" }, { "secs", 600u }, { "announce", true } }),
              "instance_stop_in failed: unknown instance");
}

TEST(InstanceStopIn, a_blank_message_is_none_and_silent_says_so_on_the_console)
{
    StopTimer timer;
    // The no-break space counts as blank along with the space and the tab, so trimming has to know
    // more than ASCII whitespace.
    ASSERT_TRUE(timer.bench.call("instance_stop_in", stop_in(timer.spec, 600, " \t\u00a0", false)).ok);
    EXPECT_EQ(timer.bench.manager->armed_stops()->pending(timer.spec.id)->message, std::nullopt);
    EXPECT_EQ(std::get<events::kind::Command>(timer.bench.console_lines().at(0).kind).detail, "in 600 seconds (silent)");
    auto rows = nlohmann::json::parse(timer.bench.call("instances_list").json);
    EXPECT_TRUE(rows[0]["stop_scheduled"]["message"].is_null());

    // Surrounding spaces are trimmed off a real message. This call also arms over the earlier
    // stop, with no cancel needed in between.
    ASSERT_TRUE(timer.bench.call("instance_stop_in", stop_in(timer.spec, 600, "  patch day  ")).ok);
    EXPECT_EQ(timer.bench.manager->armed_stops()->pending(timer.spec.id)->message, "patch day");
}

// The countdown's own timing (the first arming never fires, the second fires once at its deadline) is the
// countdown's test; here the re-arm through the command replaces the armed stop the row and the countdowns see.
TEST(InstanceStopIn, a_rearm_replaces_the_armed_stop_and_the_row_shows_the_second_deadline)
{
    StopTimer timer;
    ASSERT_TRUE(timer.bench.call("instance_stop_in", stop_in(timer.spec, 600, "first", false)).ok);
    // The token identifies one arming. It is kept to show that the second call puts a new one in
    // its place.
    auto const first_token = timer.bench.manager->armed_stops()->token(timer.spec.id);
    ASSERT_TRUE(timer.bench.call("instance_stop_in", stop_in(timer.spec, 120, nullptr, false)).ok);
    EXPECT_NE(timer.bench.manager->armed_stops()->token(timer.spec.id), first_token) << "the first countdown can no longer fire";
    auto rows = nlohmann::json::parse(timer.bench.call("instances_list").json);
    // Counted from the second lead of 120 seconds; a row still showing the first would be 480
    // seconds later.
    auto const second_deadline = std::chrono::duration_cast<std::chrono::milliseconds>((timer.clock.system_now() + std::chrono::seconds(120)).time_since_epoch());
    EXPECT_EQ(rows[0]["stop_scheduled"]["deadline_ms"].get<double>(), static_cast<double>(second_deadline.count()));
    EXPECT_TRUE(rows[0]["stop_scheduled"]["message"].is_null());
    auto const events = timer.kinds();
    ASSERT_EQ(events.size(), 2u) << "two StopScheduled, no StopCancelled between them";
    EXPECT_TRUE(std::holds_alternative<ward::instance::event::StopScheduled>(events[0]));
    EXPECT_TRUE(std::holds_alternative<ward::instance::event::StopScheduled>(events[1]));
    // Neither arming sends the stop itself; that waits for a deadline the clock never reaches
    // here.
    EXPECT_EQ(graceful_stops(timer.puppet), 0u);
}

// The answer says whether there was a stop to call off. Nothing armed gives `false` and publishes
// no event, and an unknown id is answered the same way instead of with an error.
TEST(InstanceStopCancel, calls_off_once_with_one_event_and_answers_false_after)
{
    StopTimer timer;
    EXPECT_EQ(timer.bench.call("instance_stop_cancel", id_args(timer.spec)).json, "false");
    ASSERT_TRUE(timer.bench.call("instance_stop_in", stop_in(timer.spec, 600)).ok);
    (void)timer.kinds();
    EXPECT_EQ(timer.bench.call("instance_stop_cancel", id_args(timer.spec)).json, "true");
    EXPECT_EQ(timer.bench.call("instance_stop_cancel", id_args(timer.spec)).json, "false");
    auto const events = timer.kinds();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ward::instance::event::StopCancelled>(events[0]));
    EXPECT_EQ(timer.bench.call("instance_stop_cancel", { { "id", "0190a6b2-7c3e-7d4f-8a1b-0000000000ff" } }).json, "false");
}

// Arming and calling off race from two threads; whatever the interleaving, the last event published for the
// instance says what the map holds, since both publish under the map's lock.
TEST(InstanceStopCancel, the_last_event_of_a_racing_arm_and_cancel_matches_the_armed_stop)
{
    StopTimer timer;
    // Two orders are possible in a round. If the cancel runs first it finds nothing, the one event
    // is StopScheduled and the stop stays armed. If it runs second, StopCancelled comes last and
    // nothing is armed. Many rounds give both a chance to occur.
    for (int round = 0; round < 200; ++round) {
        std::thread arm { [&] { (void)ward::instance::schedule_stop(timer.bench.manager, timer.spec.id, 600, std::nullopt, ward::instance::StopAnnounce::Silent); } };
        std::thread cancel { [&] { (void)ward::instance::call_off_armed_stop(*timer.bench.manager, timer.spec.id); } };
        // Both threads must be finished before the events and the map are read, or the two could
        // be compared at different moments.
        arm.join();
        cancel.join();
        auto const events = timer.kinds();
        bool const armed = timer.bench.manager->armed_stops()->pending(timer.spec.id).has_value();
        // The arming publishes in either order, so there is at least one event and `back()` is
        // valid. The round then ends by calling off what is left and draining, so the next one
        // starts with nothing armed.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::holds_alternative<ward::instance::event::StopScheduled>(events.back()), armed) << "round " << round;
        (void)ward::instance::call_off_armed_stop(*timer.bench.manager, timer.spec.id);
        (void)timer.kinds();
    }
}

} // namespace
} // namespace hostwarden::commands::instance_stop_timer_tests
