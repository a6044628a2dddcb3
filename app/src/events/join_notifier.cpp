#include <boost/asio/this_coro.hpp>
#include <exception>
#include <hostwarden/events/join_notifier.h>
#include <ward/rt/log.h>
#include "events/log_target.h"
#include <ward/rt/error.h>

namespace hostwarden::events {

namespace asio = boost::asio;
namespace log = ward::rt::log;

namespace {

/// How one delivery task ended: nothing when it finished, else why it did not.
struct DeliveryEnd {
    std::optional<std::string> failure;
};

std::optional<std::string> failure_text(std::exception_ptr failure)
{
    if (!failure)
        return std::nullopt;
    return ward::rt::exception_text(failure, "a delivery ended with an exception that is not a std::exception");
}

// One delivery as a task of the deliveries' scope: it reports how it ended to the worker, which counts it.
asio::awaitable<void> delivery_task(ward::core::NotifierHandle notifier, JoinNotice notice, ward::rt::MailboxSender<DeliveryEnd> report)
{
    std::optional<std::string> failure;
    try {
        // NB: the call is made before the co_await; g++ 12 destroys an argument built inside it twice.
        auto delivery = send_join_notification(std::move(notifier), std::move(notice));
        co_await std::move(delivery);
    } catch (...) {
        failure = failure_text(std::current_exception());
    }
    report.try_send(DeliveryEnd { std::move(failure) });
}

} // namespace

JoinNotice player_joined_notice(ward::core::InstanceId instance, std::string label, std::string player)
{
    return JoinNotice {
        ward::core::Notification { std::move(label), ward::core::notification::PlayerJoined { std::move(player) } },
        instance,
    };
}

void queue_join_notice(JoinQueueSender& queue, JoinNotice notice)
{
    auto const instance = notice.instance;
    switch (queue.try_send(std::move(notice))) {
    case ward::rt::SendStatus::Sent:
        return;
    case ward::rt::SendStatus::Full:
        log::warn(pump_log_target, "join notification queue is full; dropping notification rather than accumulating tasks",
            { { "instance", instance } });
        return;
    case ward::rt::SendStatus::Closed:
        log::warn(pump_log_target, "join notification worker stopped; dropping notification", { { "instance", instance } });
        return;
    }
}

asio::awaitable<void> send_join_notification(ward::core::NotifierHandle notifier, JoinNotice notice)
{
    // NB: the call is made before the co_await; g++ 12 destroys an argument built inside it twice.
    auto delivery = notifier->notify(std::move(notice.notification));
    auto delivered = co_await std::move(delivery);
    if (!delivered)
        log::warn(pump_log_target, "join notification failed", { { "instance", notice.instance }, { "error", delivered.error().text() } });
}

asio::awaitable<void> run_join_notifier(ward::core::NotifierHandle notifier, JoinQueueReceiver queue,
    std::shared_ptr<ward::rt::TaskScope> deliveries, FirstSourcePicker pick_first)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    // Each delivery reports its end here; the worker keeps a sender, so this never closes under it, and it has room
    // for every running delivery, so a report is never refused while the worker lives.
    auto ended_channel = ward::rt::make_mailbox<DeliveryEnd>(join_delivery_limit);
    auto& ended_sender = ended_channel.first;
    auto& ended = ended_channel.second;
    std::size_t running = 0;
    bool queue_open = true;

    for (;;) {
        bool const take_notice = queue_open && running < join_delivery_limit;
        bool const take_end = running > 0;
        if (!take_notice && !take_end)
            co_return;
        auto notices = source_when(queue, take_notice);
        auto ends = source_when(ended, take_end);
        auto which = co_await first_ready_from(pick_first(2), notices, ends);
        if (!which)
            co_return; // Cancelled: the pump is ending. Running deliveries finish in their scope, which the pump awaits.

        if (*which == 0) {
            if (auto notice = queue.try_recv()) {
                ++running;
                auto task = delivery_task(notifier, std::move(*notice), ended_sender);
                deliveries->spawn_on(executor, std::move(task), "join notification delivery");
            } else if (queue.is_closed()) {
                queue_open = false;
            }
            continue;
        }
        if (auto end = ended.try_recv()) {
            --running;
            if (end->failure)
                log::warn(pump_log_target, "join notification task failed", { { "error", *end->failure } });
        }
    }
}

} // namespace hostwarden::events
