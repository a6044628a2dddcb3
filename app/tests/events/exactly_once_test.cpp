#include "fake_window.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <hostwarden/events/pump.h>
#include <hostwarden/events/subscription.h>
#include <map>
#include <thread>
#include <ward/rt/runtime.h>

namespace exactly_once_test {

using namespace hostwarden::events;
using namespace std::chrono_literals;
using hostwarden::commands::Channel;
using hostwarden::events::testing::FakeWindow;

constexpr int producers = 3;

ward::core::InstanceId producer_id(int p) { return *ward::core::InstanceId::parse(fmt::format("0190a6e2-7c3d-7b1e-8f00-00000000000{}", p)); }

// Each producer's numbers as one channel received them, in the order received.
std::map<std::string, std::vector<int>> runs_of(std::vector<std::string> const& messages)
{
    std::map<std::string, std::vector<int>> runs;
    for (auto const& message : messages)
        for (auto const& event : nlohmann::json::parse(message))
            runs[event.at("instance").get<std::string>()].push_back(std::stoi(event.at("kind").at("message").get<std::string>()));
    return runs;
}

// True once every producer's events up to `last` have reached the channel.
auto reached(int last)
{
    return [last](std::vector<std::string> const& messages) {
        auto runs = runs_of(messages);
        if (runs.size() != producers)
            return false;
        for (auto const& [producer, numbers] : runs)
            if (numbers.back() < last)
                return false;
        return true;
    };
}

void expect_gap_free(FakeWindow const& window, std::string_view name)
{
    for (auto const& [producer, numbers] : runs_of(window.messages()))
        for (std::size_t i = 1; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << name << " " << producer << " at " << i;
}

// Producers that run up to a released limit and pause there, so each step of the test overlaps production
// while the whole run stays short of the broadcast's 256 batches (no subscriber can fall behind it).
class Producers {
public:
    explicit Producers(ward::rt::MailboxSender<UiEvent> queue)
    {
        for (int p = 0; p < producers; ++p)
            m_threads.emplace_back([this, queue, p]() mutable { produce(queue, p); });
    }
    ~Producers()
    {
        release(end);
        for (auto& thread : m_threads)
            thread.join();
    }
    void release(int limit)
    {
        std::lock_guard lock { m_mutex };
        m_limit = limit;
        m_changed.notify_all();
    }
    static constexpr int end = 2000;

private:
    void produce(ward::rt::MailboxSender<UiEvent>& queue, int p)
    {
        for (int n = 0; n < end; ++n) {
            {
                std::unique_lock lock { m_mutex };
                m_changed.wait(lock, [&] { return n < m_limit; });
            }
            auto event = build_ui_event(producer_id(p), kind::Log { std::to_string(n) }, 1.0);
            // The pump's producers wait for room; plain threads yield instead.
            while (queue.try_send(std::move(event)) == ward::rt::SendStatus::Full)
                std::this_thread::yield();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_limit { 0 };
    std::vector<std::thread> m_threads;
};

TEST(EventRail, with_producers_running_each_channel_gets_an_ordered_run_without_gaps_or_repeats)
{
    ward::rt::Runtime runtime { 3 };
    auto manager = ward::instance::make_event_channel();
    ManagerFeed feed { manager->subscribe(), [] { return std::vector<std::pair<ward::core::InstanceId, ward::instance::InstanceState>> {}; } };
    PumpPolicy policy;
    policy.batch.window = 5ms;
    auto bus = start_event_pump(runtime.executor(), std::move(feed), PumpTasks {}, policy);
    auto first = std::make_shared<FakeWindow>();
    auto second = std::make_shared<FakeWindow>();
    auto third = std::make_shared<FakeWindow>();
    std::size_t first_at_replace = 0;
    std::size_t second_at_unsubscribe = 0;
    {
        Producers running { bus->event_queue };
        // Each call races a released stretch of production; the next stretch, released once the call has
        // returned, must reach the channel whole, however the race went.
        running.release(300); // Held: nobody subscribes yet.

        running.release(600);
        subscribe_events(*bus, Channel { 1, first });
        running.release(800);
        ASSERT_TRUE(first->wait_until(reached(799)));

        running.release(1000);
        auto second_id = subscribe_events(*bus, Channel { 2, second });
        first_at_replace = first->messages().size();
        running.release(1200);
        ASSERT_TRUE(second->wait_until(reached(1199)));

        running.release(1400);
        unsubscribe_events(*bus, second_id);
        second_at_unsubscribe = second->messages().size();

        running.release(1600); // Held again, the newest 256.
        subscribe_events(*bus, Channel { 3, third });
        running.release(Producers::end);
        ASSERT_TRUE(third->wait_until(reached(Producers::end - 1)));
    }
    EXPECT_EQ(first->messages().size(), first_at_replace) << "the replaced channel got a batch after the call returned";
    EXPECT_EQ(second->messages().size(), second_at_unsubscribe) << "the unsubscribed channel got a batch after the call returned";
    expect_gap_free(*first, "first");
    expect_gap_free(*second, "second");
    expect_gap_free(*third, "third");

    unsubscribe_events(*bus, bus->forwarder.id.value_or(0));
    boost::asio::co_spawn(runtime.executor(), bus->stop(), boost::asio::use_future).get();
    runtime.stop();
}

} // namespace exactly_once_test
