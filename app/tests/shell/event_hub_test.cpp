#include "shell/event_hub.h"
#include <gtest/gtest.h>

using namespace hostwarden::shell;

TEST(WindowEvents, only_the_three_registered_events_reach_their_listeners)
{
    auto hub = std::make_shared<EventHub>(application_events());
    std::vector<std::string> first, second;
    auto a = hub->add_client([&](std::string text) { first.push_back(std::move(text)); return true; });
    auto b = hub->add_client([&](std::string text) { second.push_back(std::move(text)); return true; });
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

    EXPECT_TRUE(hub->window_of(b)->send_to_channel(9, "m"));
    EXPECT_EQ(nlohmann::json::parse(second.back()), (nlohmann::json { { "kind", "channel" }, { "id", 9 }, { "message", "m" } }));
    hub->remove_client(b);
    EXPECT_FALSE(hub->window_of(b)->send_to_channel(9, "m"));
}

TEST(WindowEvents, the_registry_keeps_the_order_and_refuses_a_name_twice)
{
    auto events = application_events();
    ASSERT_EQ(events.events().size(), 3u);
    EXPECT_EQ(events.events()[0].name, "app-exit-requested");
    EXPECT_EQ(events.events()[1].name, "app-update-available");
    EXPECT_EQ(events.events()[2].name, "app-update-install-state");
    EXPECT_DEATH(events.add("app-update-available", "X"), "registered twice");
}
