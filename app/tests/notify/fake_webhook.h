/*
 * Builds notifiers that send nothing over the network and append what they were given to one
 * shared log. The factory notes each address it builds for; the notifier it returns adds its
 * delivery only after its delay, so deliveries stand in order of completion, not of calls. The log
 * is held by shared pointer, so a notifier that was swapped out while still waiting can write to
 * it.
 */
#pragma once

#include <ward/testing/run.h>

// A stand-in for the webhook sender: records which address each notification went to, optionally after a wait.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <hostwarden/notify/swappable_notify.h>
#include <mutex>
#include <string>
#include <vector>

namespace hostwarden::notify::testing {

struct Delivery {
    std::string address;
    std::string text;
    bool operator==(Delivery const&) const = default;
};

// The mutex guards both vectors: the notifiers add to one, the factory to the other.
struct Deliveries {
    std::mutex mutex;
    std::vector<Delivery> list;
    std::vector<std::string> built;

    // Copies under the lock, so the caller can compare the result without holding it.
    std::vector<Delivery> snapshot()
    {
        std::lock_guard lock(mutex);
        return list;
    }
};

class FakeWebhook final : public ward::core::Notifier {
public:
    FakeWebhook(std::string address, std::shared_ptr<Deliveries> deliveries, std::chrono::milliseconds delay)
        : m_address(std::move(address))
        , m_deliveries(std::move(deliveries))
        , m_delay(delay)
    {
    }

    boost::asio::awaitable<ward::core::CoreErrorOr<void>> notify(ward::core::Notification notification) override
    {
        std::string text = notification.text();
        boost::asio::steady_timer timer { co_await boost::asio::this_coro::executor, m_delay };
        co_await timer.async_wait(boost::asio::use_awaitable);
        record(std::move(text));
        co_return ward::core::CoreErrorOr<void> {};
    }

private:
    // An ordinary function rather than part of the coroutine, so the lock is never held across a
    // co_await.
    void record(std::string text)
    {
        std::lock_guard lock(m_deliveries->mutex);
        m_deliveries->list.push_back({ m_address, std::move(text) });
    }

    std::string m_address;
    std::shared_ptr<Deliveries> m_deliveries;
    std::chrono::milliseconds m_delay;
};

/// A factory whose notifiers record into `deliveries`; addresses containing "slow" wait `slow` first.
inline WebhookFactory recording_factory(std::shared_ptr<Deliveries> deliveries, std::chrono::milliseconds slow = std::chrono::milliseconds(0))
{
    return [deliveries, slow](std::string address) -> ward::core::NotifierHandle {
        {
            std::lock_guard lock(deliveries->mutex);
            deliveries->built.push_back(address);
        }
        // The address must be searched before the next line moves it into the notifier.
        auto delay = address.find("slow") != std::string::npos ? slow : std::chrono::milliseconds(0);
        return std::make_shared<FakeWebhook>(std::move(address), deliveries, delay);
    };
}

using ward::testing::run;

} // namespace hostwarden::notify::testing
