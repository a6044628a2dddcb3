// The poll task against the fake game server over the real REST client, with the ticks on a manual clock.

#include "poll_bench.h"

#include <fake_server.h>
#include <gtest/gtest.h>
#include <ports.h>
#include <ward/api/rest_client.h>

namespace hostwarden::events {
namespace {

using namespace std::chrono_literals;
using testing::PollBench;
using ward::api::testing::FakeServer;

/// A poll-profiled client. A server that answers gets a budget only a fault crosses; a test of a hanging server,
/// which waits the budget out, gives a short one.
void use_fake_server(PollBench& bench, std::uint16_t rest_port, std::string password, std::chrono::milliseconds budget = 60s)
{
    bench.make_client = [rest_port, password, budget](ward::core::InstanceSpec const&) -> ward::core::ControlPlaneHandle {
        return std::make_shared<ward::api::RestClient>(rest_port, password, ward::api::RestProfile { budget, true });
    };
}

std::vector<std::string> roster_events(std::vector<UiEvent> const& events)
{
    std::vector<std::string> seen;
    for (auto const& event : events) {
        if (auto const* joined = std::get_if<kind::PlayerJoined>(&event.kind))
            seen.push_back("+" + joined->name);
        if (auto const* left = std::get_if<kind::PlayerLeft>(&event.kind))
            seen.push_back("-" + left->name);
    }
    return seen;
}

std::size_t count_of(std::string const& text, std::string_view needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

TEST(PollTaskWithFakeServer, players_lists_become_joins_and_leaves_and_a_known_placeholder_is_neither)
{
    ward::api::testing::ReservedPort port;
    PollBench bench;
    {
        FakeServer first { "players=Ann/00000000/;Bob/2222/steam_b\n", ward::api::testing::Boot::Wait, port.port() };
        use_fake_server(bench, port.port(), first.password);
        bench.start();
        EXPECT_TRUE(roster_events(bench.take_events()).empty()) << "the players already on the server are the baseline";
    }
    // The same server later: Ann's id is known now, Bob left, Cid came.
    FakeServer second { "players=Ann/8A3F0000/steam_a;Cid/3333/steam_c\n", ward::api::testing::Boot::Wait, port.port() };
    bench.advance(5s);
    EXPECT_EQ(roster_events(bench.take_events()), (std::vector<std::string> { "+Cid", "-Bob" }));
    auto notice = bench.joins.second.try_recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->notification.text(), "Test World: Cid joined");
}

TEST(PollTaskWithFakeServer, players_coming_and_going_alternate_between_join_and_leave)
{
    // Ann takes one step after every players answer: not there for the baseline, then there, gone, there, gone.
    FakeServer server { "players=Ann/1111/steam_a\nplayer_cycle_requests=1\n" };
    PollBench bench;
    use_fake_server(bench, server.rest_port, server.password);
    bench.start();
    EXPECT_TRUE(roster_events(bench.take_events()).empty()) << "nobody was on for the baseline";
    for (int round = 0; round < 4; ++round)
        bench.advance(5s);
    EXPECT_EQ(roster_events(bench.take_events()), (std::vector<std::string> { "+Ann", "-Ann", "+Ann", "-Ann" }));
    EXPECT_EQ(count_of(server.output(), "the server. (User id"), 5u) << "each poll asked once: " << server.output();
}

TEST(PollTaskWithFakeServer, a_server_that_hangs_or_answers_garbage_is_reported_once_per_300_seconds)
{
    struct Case {
        char const* what;
        char const* faults;
        std::chrono::milliseconds budget;
    } const cases[] {
        { "hang", "hang=true\n", 300ms },
        { "malformed", "malformed_responses=true\n", 60s },
    };
    for (auto const& c : cases) {
        FakeServer server { c.faults };
        PollBench bench;
        use_fake_server(bench, server.rest_port, server.password, c.budget);
        bench.start();
        auto const first = PollBench::error_messages(bench.take_events());
        bench.advance(150s);
        auto const quiet = PollBench::error_messages(bench.take_events());
        bench.advance(150s);
        auto const again = PollBench::error_messages(bench.take_events());

        ASSERT_EQ(first.size(), 2u) << c.what;
        EXPECT_TRUE(first[0].starts_with("metrics poll failed: ")) << first[0];
        EXPECT_TRUE(first[1].starts_with("players poll failed: ")) << first[1];
        EXPECT_TRUE(quiet.empty()) << c.what << ": " << (quiet.empty() ? "" : quiet[0]);
        EXPECT_EQ(again, first) << c.what;
        EXPECT_TRUE(bench.stored.empty()) << c.what << ": no sample without a counters answer";
    }
}

} // namespace
} // namespace hostwarden::events
