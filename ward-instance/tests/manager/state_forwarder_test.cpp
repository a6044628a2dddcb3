#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <ward/instance/manager/state_forwarder.h>
#include <ward/rt/log.h>

namespace ward::instance::state_forwarder_tests {
namespace {

namespace asio = boost::asio;
using K = TransitionKind;
using S = InstanceState;

core::InstanceId const forwarded_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");

TEST(StateForwarder, classifies_the_transitions_worth_a_notification)
{
    struct Case {
        S previous;
        S next;
        std::optional<K> raised;
    };
    std::vector<Case> const cases {
        { S::starting(), S::running(Health::Healthy), K::Started },
        { S::starting(), S::running(Health::Degraded), std::nullopt },
        { S::running(Health::Degraded), S::running(Health::Healthy), std::nullopt },
        { S::running(), S::running(), std::nullopt },
        { S::running(Health::Degraded), S::stopped(), K::Stopped },
        { S::stopping(StopPhase::Saving), S::stopped(), K::Stopped },
        { S::stopping(StopPhase::Force), S::stopped(), K::Stopped },
        { S::crashed(1), S::stopped(), std::nullopt },
        { S::running(), S::crashed(1), K::Crashed },
        { S::crashed(1), S::crashed(2), std::nullopt },
        { S::crashed(2), S::crash_loop(), K::CrashLoop },
        { S::crash_loop(), S::crash_loop(), K::CrashLoop },
        { S::stopped(), S::updating(UpdatePhase::Draining), K::UpdateStarted },
        { S::running(), S::updating(UpdatePhase::Draining), K::UpdateStarted },
        { S::updating(UpdatePhase::Draining), S::updating(UpdatePhase::SteamCmd), std::nullopt },
        { S::updating(UpdatePhase::Relaunching), S::starting(), K::UpdateFinished },
        { S::updating(UpdatePhase::SteamCmd), S::stopped(), K::UpdateFinished },
        { S::updating(UpdatePhase::SteamCmd), S::broken("no"), std::nullopt },
        { S::running(), S::stopping(StopPhase::Announcing), std::nullopt },
        { S::not_installed(), S::installing(), std::nullopt },
        { S::installing(), S::stopped(), std::nullopt },
        { S::stopped(), S::not_installed(), std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(classify_state_change(c.previous, c.next), c.raised) << c.previous.text() << " -> " << c.next.text();
}

/// A worker that records every transition it takes and logs it.
asio::awaitable<void> recording_worker(NotificationWorkerInput input, std::shared_ptr<std::vector<TransitionNote>> taken)
{
    for (;;) {
        auto note = co_await input.transitions.recv();
        if (!note)
            co_return;
        // One hop through the executor, as a delivery would take, so the forwarder could overtake a careless wait.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        rt::log::info("test", "worker took a transition");
        taken->push_back(std::move(*note));
    }
}

/// The forwarder over a state channel of the test's, on a single-threaded context driven by the test.
struct ForwarderBench {
    asio::io_context io;
    std::optional<rt::LatestSender<InstanceState>> states;
    EventSender events = make_event_channel();
    EventReceiver subscriber = events->subscribe();
    std::shared_ptr<std::vector<TransitionNote>> taken = std::make_shared<std::vector<TransitionNote>>();
    bool ended { false };

    explicit ForwarderBench(InstanceState initial, bool with_worker = true)
    {
        states.emplace(initial);
        StateForwarderInput input {
            .instance = forwarded_id,
            .slug = "alpha",
            .install_dir = "/srv/alpha",
            .states = states->subscribe(),
            .initial = initial,
            .events = events,
        };
        if (with_worker)
            input.worker = [taken = taken](NotificationWorkerInput worker) { return recording_worker(std::move(worker), taken); };
        asio::co_spawn(io, run_state_forwarder(std::move(input)), [this](std::exception_ptr) { ended = true; });
        io.poll();
    }

    void publish(InstanceState state)
    {
        states->set(std::move(state));
        io.poll();
    }
    void end_actor()
    {
        states.reset();
        io.poll();
    }
    std::vector<InstanceState> published_states()
    {
        std::vector<InstanceState> out;
        while (auto item = subscriber.try_recv()) {
            if (auto* event = std::get_if<ManagerEvent>(&*item))
                out.push_back(std::get<event::State>(event->kind).state);
        }
        return out;
    }
    std::vector<std::pair<K, S>> transitions() const
    {
        std::vector<std::pair<K, S>> out;
        for (auto const& note : *taken)
            out.emplace_back(note.kind, note.state);
        return out;
    }
};

TEST(StateForwarder, publishes_every_change_seen_and_queues_only_the_notable_transitions)
{
    struct Walk {
        std::string name;
        S initial;
        std::vector<S> steps;
        std::vector<std::pair<K, S>> transitions;
    };
    std::vector<Walk> const walks {
        { "a healthy start", S::starting(), { S::running() }, { { K::Started, S::running() } } },
        { "a degraded boot that recovers", S::starting(), { S::running(Health::Degraded), S::running() }, {} },
        { "a stop", S::running(), { S::stopping(StopPhase::Saving), S::stopped() }, { { K::Stopped, S::stopped() } } },
        { "crashes into a loop", S::running(), { S::crashed(1), S::crashed(2), S::crash_loop() },
            { { K::Crashed, S::crashed(1) }, { K::CrashLoop, S::crash_loop() } } },
        { "an update", S::stopped(),
            { S::updating(UpdatePhase::Draining), S::updating(UpdatePhase::SteamCmd), S::starting() },
            { { K::UpdateStarted, S::updating(UpdatePhase::Draining) }, { K::UpdateFinished, S::starting() } } },
    };
    for (auto const& walk : walks) {
        ForwarderBench bench { walk.initial };
        for (auto const& step : walk.steps)
            bench.publish(step);
        bench.end_actor();
        EXPECT_TRUE(bench.ended) << walk.name;
        EXPECT_EQ(bench.published_states(), walk.steps) << walk.name;
        EXPECT_EQ(bench.transitions(), walk.transitions) << walk.name;
    }
}

TEST(StateForwarder, a_repeated_value_is_published_again_and_states_in_between_are_not_seen)
{
    ForwarderBench bench { S::running() };
    bench.publish(S::crash_loop());
    bench.publish(S::crash_loop());
    bench.states->set(S::starting()); // Overwritten before the forwarder runs.
    bench.publish(S::stopped());
    bench.end_actor();
    EXPECT_EQ(bench.published_states(), (std::vector<S> { S::crash_loop(), S::crash_loop(), S::stopped() }));
    EXPECT_EQ(bench.transitions(), (std::vector<std::pair<K, S>> { { K::CrashLoop, S::crash_loop() }, { K::CrashLoop, S::crash_loop() } }))
        << "the pair classified is (crash loop, stopped): no Stopped note";
}

TEST(StateForwarder, ends_only_after_its_worker_has_taken_every_queued_transition)
{
    rt::log::Capture capture;
    ForwarderBench bench { S::starting() };
    bench.states->set(S::running());
    bench.io.poll_one(); // The forwarder queues the note; the worker has not taken it yet.
    bench.states.reset();
    bench.io.run();
    EXPECT_TRUE(bench.ended);
    ASSERT_EQ(bench.taken->size(), 1u);
    std::vector<std::string> messages;
    for (auto const& event : capture.events())
        messages.push_back(event.message);
    EXPECT_EQ(messages, (std::vector<std::string> { "worker took a transition", "state forwarder exiting" }));
}

TEST(StateForwarder, without_a_worker_it_still_publishes_states)
{
    ForwarderBench bench { S::starting(), false };
    bench.publish(S::running());
    bench.end_actor();
    EXPECT_TRUE(bench.ended);
    EXPECT_EQ(bench.published_states(), (std::vector<S> { S::running() }));
}

} // namespace
} // namespace ward::instance::state_forwarder_tests
