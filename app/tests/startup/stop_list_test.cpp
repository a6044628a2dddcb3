#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <gtest/gtest.h>
#include <hostwarden/startup/stop_list.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include <ward/rt/blocking.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>

namespace stop_list_test {

using hostwarden::startup::StopList;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Budgets that only a stop that never ends can spend.
constexpr std::chrono::milliseconds generous = 60s;

/// What the stops did, in order, from whichever thread they ran on.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void note(std::string line)
    {
        std::lock_guard lock { mutex };
        lines.push_back(std::move(line));
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock { mutex };
        return lines;
    }
};

// A stop that ends only after work of its own on the blocking pool, so the next stop starting before it ended
// would show in the journal.
asio::awaitable<void> slow_stop(Journal& journal, std::string name)
{
    journal.note("start " + name);
    co_await ward::rt::on_blocking_pool([] { });
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    journal.note("end " + name);
}

asio::awaitable<void> throwing_stop(Journal& journal, std::string name)
{
    journal.note("start " + name);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("the socket was already closed");
}

// Never ends on its own; a cancellation ends it.
asio::awaitable<void> stuck_stop(Journal& journal, std::string name)
{
    journal.note("start " + name);
    auto never = ward::rt::Deadline::never();
    co_await ward::rt::first_ready(never);
    journal.note("cancelled " + name);
}

std::vector<ward::rt::log::Event> warnings(ward::rt::log::Capture& log)
{
    std::vector<ward::rt::log::Event> out;
    for (auto const& event : log.events_for("hostwarden_lib"))
        if (event.level == ward::rt::log::Level::Warn)
            out.push_back(event);
    return out;
}

TEST(StopList, services_stop_last_added_first_each_after_the_one_before_has_ended_and_only_once)
{
    ward::rt::Runtime runtime { 2 };
    Journal journal;
    StopList stops;
    for (std::string name : { "steam", "backend", "manager", "pump", "exits" })
        stops.add(name, [&journal, name] { return slow_stop(journal, name); }, name + " was late");
    EXPECT_EQ(stops.names(), (std::vector<std::string> { "steam", "backend", "manager", "pump", "exits" }));

    stops.stop_all(runtime.executor(), generous);
    EXPECT_EQ(journal.taken(), (std::vector<std::string> { "start exits", "end exits", "start pump", "end pump", "start manager",
                                                           "end manager", "start backend", "end backend", "start steam", "end steam" }));

    // A second shutdown pass stops only what was added since.
    stops.add("late", [&journal] { return slow_stop(journal, "late"); }, "late was late");
    stops.stop_all(runtime.executor(), generous);
    EXPECT_EQ(journal.taken().size(), 12u);
    EXPECT_EQ(journal.taken().back(), "end late");
    EXPECT_TRUE(stops.names().empty());
    runtime.stop();
}

TEST(StopList, a_stop_that_fails_or_never_ends_is_logged_and_the_services_before_it_still_stop)
{
    struct Case {
        char const* what;
        bool stuck;
        std::chrono::milliseconds budget;
        char const* warning;
        std::vector<std::string> journal;
    };
    std::vector<Case> const cases {
        { "a stop that throws", false, generous, "a service failed to stop; the shutdown goes on with the next one",
          { "start first", "end first", "start broken", "start last", "end last" } },
        // Only the start of each stop is required: the short budget is all any of them gets, and under load a stop
        // that does end may take longer.
        { "a stop past its budget", true, 200ms, "broken was late", { "start first", "start broken", "start last" } },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture log;
        ward::rt::Runtime runtime { 2 };
        Journal journal;
        StopList stops;
        stops.add("last", [&journal] { return slow_stop(journal, "last"); }, "last was late");
        if (c.stuck)
            stops.add("broken", [&journal] { return stuck_stop(journal, "broken"); }, "broken was late");
        else
            stops.add("broken", [&journal] { return throwing_stop(journal, "broken"); }, "broken was late");
        stops.add("first", [&journal] { return slow_stop(journal, "first"); }, "first was late");

        stops.stop_all(runtime.executor(), c.budget);
        auto const lines = journal.taken();
        // What must be there, in order: the rest ran after the broken stop.
        std::vector<std::string> seen;
        for (auto const& line : lines)
            if (line.starts_with("start ") || line == "end first" || line == "end last")
                seen.push_back(line);
        if (c.stuck)
            std::erase_if(seen, [](std::string const& line) { return line.starts_with("end "); });
        EXPECT_EQ(seen, c.journal) << c.what;
        auto const warned = warnings(log);
        auto broken = std::find_if(warned.begin(), warned.end(), [&](auto const& event) { return event.field("service") == "broken"; });
        ASSERT_NE(broken, warned.end()) << c.what;
        EXPECT_EQ(broken->message, c.warning) << c.what;
        if (!c.stuck) {
            EXPECT_EQ(broken->field("error"), "the socket was already closed") << c.what;
        }
        runtime.stop();
        if (c.stuck) {
            auto const after = journal.taken();
            EXPECT_NE(std::find(after.begin(), after.end(), "cancelled broken"), after.end()) << "the stop left behind was cancelled";
        }
    }
}

} // namespace stop_list_test
