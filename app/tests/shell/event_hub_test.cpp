/*
 * These tests drive an EventHub through plain callbacks, with no real connection behind them. Each
 * client is a sender that takes a message as text and returns whether it was accepted; the hub
 * routes events to it by listener and channel messages directly. The later tests use a small
 * bounded queue as the sender, so they can fill it, drain it by hand and check how missed messages
 * are counted and reported.
 */
#include "shell/event_hub.h"
#include <deque>
#include <gtest/gtest.h>

using namespace hostwarden::shell;

TEST(WindowEvents, only_the_three_registered_events_reach_their_listeners)
{
    auto hub = std::make_shared<EventHub>(application_events());
    std::vector<std::string> first, second;
    auto a = hub->add_client([&](std::string text) { first.push_back(std::move(text)); return true; });
    auto b = hub->add_client([&](std::string text) { second.push_back(std::move(text)); return true; });
    // The number returned here comes back as "id" in each delivered event, and it is also what
    // unlisten takes.
    auto listener = hub->listen(a, "app-exit-requested");
    hub->listen(b, "app-update-available");

    EXPECT_TRUE(hub->emit("app-exit-requested", { { "running", 1 } }));
    EXPECT_FALSE(hub->emit("app-something-else", nullptr));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(first[0]),
              (nlohmann::json { { "kind", "event" }, { "event", "app-exit-requested" }, { "id", listener }, { "payload", { { "running", 1 } } } }));
    EXPECT_TRUE(second.empty());

    EXPECT_FALSE(hub->unlisten(b, listener)) << "a client cannot remove another client's listener";
    EXPECT_TRUE(hub->unlisten(a, listener));
    hub->emit("app-exit-requested", nullptr);
    EXPECT_EQ(first.size(), 1u);

    // Client b never listened on channel 9: channel messages go straight to the client, without a
    // listener.
    EXPECT_TRUE(hub->window_of(b)->send_to_channel(9, "m"));
    EXPECT_EQ(nlohmann::json::parse(second.back()), (nlohmann::json { { "kind", "channel" }, { "id", 9 }, { "message", "m" } }));
    hub->remove_client(b);
    // window_of still returns a usable object for a removed client; only the send reports failure.
    EXPECT_FALSE(hub->window_of(b)->send_to_channel(9, "m"));
}

TEST(WindowEvents, the_registry_keeps_the_order_and_refuses_a_name_twice)
{
    auto events = application_events();
    ASSERT_EQ(events.events().size(), 3u);
    EXPECT_EQ(events.events()[0].name, "app-exit-requested");
    EXPECT_EQ(events.events()[1].name, "app-update-available");
    EXPECT_EQ(events.events()[2].name, "app-update-install-state");
    // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run.
    EXPECT_DEATH(events.add("app-update-available", "X"), "registered twice");
}

namespace {

// A client queue of fixed room that the test drains by hand, as the bridge's writer does.
struct SmallQueue {
    explicit SmallQueue(std::size_t room)
        : room(room)
    {
    }
    std::size_t room;
    std::deque<std::string> queued;
    // The callback captures this, so the queue must stay at the same address for as long as the
    // hub may send to it.
    EventHub::Sender sender()
    {
        return [this](std::string text) {
            // Returning false is how the hub learns that the message was not taken.
            if (queued.size() >= room)
                return false;
            queued.push_back(std::move(text));
            return true;
        };
    }
    // The queue must not be empty, since front() on an empty deque is undefined.
    nlohmann::json take()
    {
        auto text = std::move(queued.front());
        queued.pop_front();
        return nlohmann::json::parse(text);
    }
};

nlohmann::json lag_notice(std::uint64_t missed)
{
    return { { "kind", "event" }, { "event", "hostwarden://lagged" }, { "id", 0 }, { "payload", { { "missed", missed } } } };
}

} // namespace

TEST(WindowEvents, a_client_whose_queue_overflowed_is_told_how_many_messages_it_missed)
{
    auto hub = std::make_shared<EventHub>(application_events());
    SmallQueue queue { 2 };
    auto client = hub->add_client(queue.sender());
    hub->listen(client, "app-update-available");
    // With room for 2, n = 0 and 1 are queued while 2, 3 and 4 are missed; the channel message
    // below makes 4.
    for (int i = 0; i < 5; ++i)
        hub->emit("app-update-available", { { "n", i } });
    EXPECT_FALSE(hub->window_of(client)->send_to_channel(4, "dropped too"));
    EXPECT_EQ(queue.queued.size(), 2u);
    EXPECT_EQ(hub->missed(client), 4u) << "three events and one channel message found the queue full";

    // The writer takes one message off and lets the hub use the room: the notice comes next, nothing is lost twice.
    EXPECT_EQ(queue.take()["payload"]["n"], 0);
    hub->flush_lag(client);
    EXPECT_EQ(hub->missed(client), 0u);
    EXPECT_EQ(queue.take()["payload"]["n"], 1);
    EXPECT_EQ(queue.take(), lag_notice(4));

    // Without room the notice waits; a message sent once there is room is preceded by it.
    hub->emit("app-update-available", { { "n", 5 } });
    // The queue was empty before these three, so 5 and 6 fill it and 7 is the one missed.
    hub->emit("app-update-available", { { "n", 6 } });
    hub->emit("app-update-available", { { "n", 7 } });
    hub->flush_lag(client);
    EXPECT_EQ(hub->missed(client), 1u) << "a full queue keeps the count for the next try";
    queue.take();
    queue.take();
    // Both slots had to be freed: the notice takes the first and n = 8 the second.
    hub->emit("app-update-available", { { "n", 8 } });
    EXPECT_EQ(queue.take(), lag_notice(1));
    EXPECT_EQ(queue.take()["payload"]["n"], 8);

    hub->flush_lag(client);
    EXPECT_TRUE(queue.queued.empty()) << "no notice when nothing was missed";
    hub->flush_lag(client + 1); // A client that is gone has no notice.
}

TEST(WindowEvents, a_channel_message_written_as_text_keeps_its_form_and_tells_full_from_gone)
{
    using hostwarden::commands::ChannelSend;
    using hostwarden::commands::WhenFull;
    auto hub = std::make_shared<EventHub>(application_events());
    SmallQueue queue { 1 };
    auto client = hub->add_client(queue.sender());
    auto window = hub->window_of(client);

    EXPECT_EQ(window->send_text_to_channel(3, R"([{"b":1.0,"a":null}])", WhenFull::Refuse), ChannelSend::Sent);
    // Compared as raw text because parsing would hide a change in key order: "b" stands before
    // "a", and nlohmann::json sorts keys by default.
    EXPECT_EQ(queue.queued.front(), R"({"id":3,"kind":"channel","message":[{"b":1.0,"a":null}]})") << "the message's own text, as written";

    EXPECT_EQ(window->send_text_to_channel(3, "[]", WhenFull::Refuse), ChannelSend::Full);
    EXPECT_EQ(hub->missed(client), 0u) << "a refused message the sender will try again is not counted";
    EXPECT_EQ(window->send_text_to_channel(3, "[]", WhenFull::CountMissed), ChannelSend::Full);
    EXPECT_EQ(hub->missed(client), 1u);

    hub->remove_client(client);
    // The queue is still full here, yet the answer is Gone: removal takes precedence over Full,
    // even through a window obtained earlier.
    EXPECT_EQ(window->send_text_to_channel(3, "[]", WhenFull::CountMissed), ChannelSend::Gone);
}
