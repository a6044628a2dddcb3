/*
 * Drives forward_manager_events between a real manager broadcast and a queue the test reads.
 * Manager events go in through publish, the forwarder converts them, and drain collects what it
 * sent; a registry snapshot and fake poll tasks replace the remaining inputs. The tests cover the
 * conversion of each event, the poll task tied to a running instance, and recovery after the
 * forwarder has missed broadcast events. It all runs on one thread, so the forwarder moves only
 * during a poll, and the tests use that to decide whether it keeps up or falls behind.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <hostwarden/events/manager_forwarder.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>

namespace manager_forwarder_test {

using namespace hostwarden::events;
using namespace std::chrono_literals;
using ward::core::InstanceId;
using ward::instance::InstanceState;
namespace ev = ward::instance::event;

InstanceId const first = *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-000000000001");
InstanceId const second = *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-000000000002");
InstanceId const third = *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-000000000003");

// What the fake poll tasks saw: how many started, how many still run, and each one's sample cell.
struct PollLog {
    // Shared between the test and the fake tasks, so the counts and cells can still be read after
    // a task has ended.
    int started { 0 };
    int running { 0 };
    std::vector<std::pair<InstanceId, std::shared_ptr<ProcessSampleCell>>> cells;
};

// Both parameters are taken by value so that the coroutine frame owns them for as long as it is
// suspended.
boost::asio::awaitable<void> idle_poll(PollTaskStart start, std::shared_ptr<PollLog> log)
{
    ++log->started;
    ++log->running;
    log->cells.emplace_back(start.instance, start.samples);
    auto never = ward::rt::Deadline::never();
    co_await ward::rt::first_ready(never); // Until aborted.
    // Reached only when first_ready returns normally on an abort. If it threw instead, this line
    // would be skipped and the count would stay too high.
    --log->running;
}

// The forwarder on one thread between a manager broadcast and an event queue the test reads.
struct Forwarding {
    boost::asio::io_context io;
    std::shared_ptr<ward::rt::TaskScope> pump = std::make_shared<ward::rt::TaskScope>(io.get_executor(), "event pump");
    ward::instance::EventSender manager = ward::instance::make_event_channel();
    // Read through the lambda in start each time the forwarder asks, so a test must fill it before
    // calling start for the first resync to see it.
    std::vector<std::pair<InstanceId, InstanceState>> registry;
    std::shared_ptr<PollLog> polls = std::make_shared<PollLog>();
    std::optional<ward::rt::MailboxReceiver<UiEvent>> queue;
    bool ended { false };

    // Closing the manager's broadcast ends the forwarder, and with it the poll tasks, before the context goes.
    ~Forwarding()
    {
        // The bench holds the broadcast's sender, so resetting it closes the stream; the poll that
        // follows gives the forwarder and its tasks the chance to finish.
        manager.reset();
        io.poll();
    }

    // The default leaves enough room for the forwarder not to block on the queue. The lag tests
    // pass 1 to make it block.
    void start(std::size_t queue_capacity = 1024)
    {
        auto [sender, receiver] = ward::rt::make_mailbox<UiEvent>(queue_capacity);
        queue.emplace(std::move(receiver));
        // The values are positional. The poll starter captures the log's shared_ptr rather than
        // the bench, and the same task scope fills both of the last two places.
        ForwarderInputs inputs {
            manager->subscribe(),
            [this] { return registry; },
            std::move(sender),
            [log = polls](PollTaskStart start) { return idle_poll(std::move(start), log); },
            nullptr,
            pump,
            pump,
        };
        boost::asio::co_spawn(io, forward_manager_events(std::move(inputs)), [this](std::exception_ptr) { ended = true; });
        // Runs the start-up resync and leaves the forwarder waiting for its first manager event.
        io.poll();
    }
    void publish(InstanceId id, ward::instance::EventKind kind)
    {
        // Polling after each publish lets the forwarder read the event before the next one
        // arrives, so going through here does not cause a lag by itself.
        ward::instance::publish_event(manager, ward::instance::make_event(id, std::move(kind)));
        io.poll();
    }
    // Everything the forwarder sends until it waits for the manager again.
    std::vector<UiEvent> drain()
    {
        std::vector<UiEvent> events;
        for (;;) {
            // The poll has to come before each read: taking an event frees a place in the queue,
            // and a forwarder blocked on a full queue can fill it only when polled again. With a
            // capacity of 1 this hands the events over one at a time.
            io.poll();
            auto event = queue->try_recv();
            if (!event)
                return events;
            events.push_back(std::move(*event));
        }
    }
};

// Comparing the written JSON checks the conversion and the wire format together.
std::string kind_json(UiEvent const& event)
{
    hostwarden::wire::JsonWriter out;
    write_ui_event_kind(out, event.kind);
    return out.take();
}

TEST(ManagerForwarder, each_manager_event_becomes_its_live_event_or_nothing)
{
    auto const deadline = std::chrono::system_clock::time_point { std::chrono::milliseconds { 1700000060000 } };
    struct Case {
        ward::instance::EventKind event;
        // Empty when the manager event must not reach the window at all.
        std::optional<std::string_view> json;
    };
    // Whole numbers such as 12 MB or build 7 are written as 12.0 and 7.0. A deadline five seconds
    // before the epoch is written as 0.0, not as a negative time. Memory samples and foreign
    // servers produce nothing.
    Case const cases[] = {
        { ev::State { InstanceState::running() }, R"({"type":"state","state":{"state":"running","health":"healthy","detail":null}})" },
        { ev::Log { "restarted on schedule" }, R"({"type":"log","message":"restarted on schedule","notice":"plain","profile_path":null})" },
        // The notice and the skipped profile's file cross as they are.
        { ev::Log { "Start was refused: busy", ev::LogNotice::CommandRefused },
          R"({"type":"log","message":"Start was refused: busy","notice":"command_refused","profile_path":null})" },
        { ev::Log { "skipped /d/x.json", ev::LogNotice::ProfileSkipped, "/d/x.json" },
          R"({"type":"log","message":"skipped /d/x.json","notice":"profile_skipped","profile_path":"/d/x.json"})" },
        { ev::RssRestartTriggered { 4096 },
          R"({"type":"log","message":"memory watchdog restarted the server at 4096 MB resident","notice":"plain","profile_path":null})" },
        { ev::RssSample { 100, 5.0f }, std::nullopt },
        { ev::InstallProgress { "downloading", 12, 40, 30.0f },
          R"({"type":"install_progress","stage":"downloading","pct":30.0,"downloaded_mb":12.0,"total_mb":40.0})" },
        { ev::UpdateAvailable { std::nullopt, 7 }, R"({"type":"update_available","installed":null,"remote":7.0})" },
        { ev::UpdateAvailable { 6, 7 }, R"({"type":"update_available","installed":6.0,"remote":7.0})" },
        { ev::ForeignServer { "guid", true }, std::nullopt },
        { ev::StopScheduled { "bye", deadline }, R"({"type":"stop_scheduled","deadline_ms":1700000060000.0,"message":"bye"})" },
        { ev::StopScheduled { std::nullopt, std::chrono::system_clock::time_point { -std::chrono::seconds { 5 } } },
          R"({"type":"stop_scheduled","deadline_ms":0.0,"message":null})" },
        { ev::StopCancelled {}, R"({"type":"stop_cancelled"})" },
        { ev::CatalogDrift { { "N" }, { "R" }, 3 }, R"({"type":"catalog_drift","new_keys":["N"],"removed_keys":["R"],"changed_defaults":3})" },
    };
    Forwarding forwarding;
    // One forwarder serves all the rows, so a surplus event from one row would show up as a wrong
    // count in that row's drain.
    forwarding.start();
    for (auto const& c : cases) {
        forwarding.publish(first, c.event);
        auto sent = forwarding.drain();
        if (!c.json) {
            EXPECT_TRUE(sent.empty()) << c.event.index();
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << *c.json;
        EXPECT_EQ(kind_json(sent[0]), *c.json);
        EXPECT_EQ(sent[0].instance, first);
    }
    // The level is not part of the JSON compared above, so it is checked on the converted event
    // itself.
    auto restart = ui_event_kind_of(ev::RssRestartTriggered { 4096 });
    EXPECT_EQ(level_of(*restart), EventLevel::Info);
}

TEST(ManagerForwarder, a_running_instance_has_exactly_one_poll_task_with_the_newest_sample)
{
    Forwarding forwarding;
    forwarding.start();
    auto& polls = *forwarding.polls;

    // Running with Healthy and then Degraded health is still running: the second state must not
    // start another task. The samples overwrite each other in the task's cell, so 200 replaces
    // 100.
    forwarding.publish(first, ev::State { InstanceState::running(ward::instance::Health::Healthy) });
    forwarding.publish(first, ev::RssSample { 100, 1.0f });
    forwarding.publish(first, ev::RssSample { 200, 2.0f });
    forwarding.publish(first, ev::State { InstanceState::running(ward::instance::Health::Degraded) });
    EXPECT_EQ(polls.started, 1);
    EXPECT_EQ(polls.running, 1);
    ASSERT_EQ(polls.cells.size(), 1u);
    // Checks that a sample is present before the next line reads through it.
    ASSERT_TRUE(polls.cells[0].second->load());
    EXPECT_EQ(polls.cells[0].second->load()->rss_mb, 200u);

    forwarding.publish(first, ev::State { InstanceState::stopping(ward::instance::StopPhase::Announcing) });
    EXPECT_EQ(polls.running, 0) << "leaving Running aborts the poll task";
    // Neither instance has a poll task now, so both samples must be discarded. If the one for the
    // first instance were kept, the next task's cell would not start empty.
    forwarding.publish(first, ev::RssSample { 300, 3.0f });
    forwarding.publish(second, ev::RssSample { 300, 3.0f });

    forwarding.publish(first, ev::State { InstanceState::running() });
    EXPECT_EQ(polls.started, 2);
    EXPECT_EQ(polls.running, 1);
    EXPECT_FALSE(polls.cells.back().second->load()) << "a new poll task starts with an empty sample cell";

    auto sent = forwarding.drain();
    // Healthy, Degraded, stopping and running again make four; the four samples add nothing.
    ASSERT_EQ(sent.size(), 4u) << "only the states are sent, never the samples";
    for (auto const& event : sent)
        EXPECT_TRUE(std::holds_alternative<kind::State>(event.kind));

    // Closes the broadcast while a poll task is still running, so the count can reach 0 only if
    // the forwarder's end takes the task with it.
    forwarding.manager.reset();
    forwarding.io.poll();
    EXPECT_TRUE(forwarding.ended);
    EXPECT_EQ(polls.running, 0) << "the forwarder's end aborts every poll task";
}

TEST(ManagerForwarder, the_start_up_resync_starts_poll_tasks_and_sends_nothing)
{
    Forwarding forwarding;
    // One running and one stopped instance: the single started task shows that the resync looks at
    // the state and not just at the presence of an entry.
    forwarding.registry = { { first, InstanceState::running() }, { second, InstanceState::stopped() } };
    forwarding.start();
    EXPECT_EQ(forwarding.polls->started, 1);
    ASSERT_EQ(forwarding.polls->cells.size(), 1u);
    EXPECT_EQ(forwarding.polls->cells[0].first, first);
    EXPECT_TRUE(forwarding.drain().empty());
}

TEST(ManagerForwarder, a_lag_resyncs_the_registry_and_resends_every_state_after_the_sentence)
{
    ward::rt::log::Capture log;
    Forwarding forwarding;
    forwarding.registry = { { first, InstanceState::stopped() }, { second, InstanceState::running() }, { third, InstanceState::crashed(1) } };
    // Room for one event: the forwarder waits with the queue full while the manager overwrites what it has not read.
    forwarding.start(1);
    // Fills the queue's only place, so the forwarder cannot send anything more until drain takes
    // this event out.
    forwarding.publish(first, ev::Log { "before" });
    // Published directly, without the polling in publish, so the forwarder reads nothing in
    // between. 1100 events are 76 more than the broadcast keeps, and the oldest are lost.
    for (int i = 0; i < 1100; ++i)
        ward::instance::publish_event(forwarding.manager, ward::instance::make_event(third, ev::Log { "flood" }));
    auto sent = forwarding.drain();

    // The lag is seen before what the broadcast still holds: the sentence and the states, then the newest 1024.
    ASSERT_EQ(sent.size(), 1u + 4u + ward::instance::manager_event_capacity);
    EXPECT_EQ(std::get<kind::Log>(sent[0].kind).message, "before");
    // The sentence concerns no single server but still needs an instance, and it carries that of
    // the first registry entry.
    EXPECT_EQ(sent[1].instance, first);
    EXPECT_EQ(std::get<kind::Log>(sent[1].kind).message, "event stream fell behind; 3 server states resynced from the registry");
    InstanceId const order[] = { first, second, third };
    for (std::size_t i = 0; i < 3; ++i) {
        // States follow in registry order, and the stopped and crashed ones are sent again along
        // with the running one.
        EXPECT_EQ(sent[2 + i].instance, order[i]);
        EXPECT_EQ(std::get<kind::State>(sent[2 + i].kind).state, forwarding.registry[i].second);
    }
    EXPECT_EQ(std::get<kind::Log>(sent.back().kind).message, "flood");
    EXPECT_EQ(forwarding.polls->started, 1) << "the running instance's poll task from start-up is kept";
    auto warned = log.events_for("hostwarden_lib::events::pump");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "manager event stream lagged; resyncing from the registry");
    // Only a positive number is required, so the test does not depend on the exact count of missed
    // events.
    EXPECT_GT(std::stoul(warned[0].field("missed")), 0u);
}

TEST(ManagerForwarder, a_lag_with_an_empty_registry_names_no_instance)
{
    Forwarding forwarding;
    forwarding.start(1);
    forwarding.publish(first, ev::Log { "before" });
    // The same flood as in the previous test, but with no registry entry whose instance the
    // sentence could borrow.
    for (int i = 0; i < 1100; ++i)
        ward::instance::publish_event(forwarding.manager, ward::instance::make_event(first, ev::Log { "flood" }));
    auto sent = forwarding.drain();
    // Must stop the test here if it fails, because the lines below index the second event.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::get<kind::Log>(sent[1].kind).message, "event stream fell behind; 0 server states resynced from the registry");
    // The id is a version 7 UUID that differs from the flooding instance, so the sentence is not
    // attributed to a server that merely happened to be publishing.
    EXPECT_NE(sent[1].instance, first);
    EXPECT_EQ(sent[1].instance.uuid().version(), 7);
}

} // namespace manager_forwarder_test
