#pragma once
// Join notifications: the poll tasks hand each join to one worker through a small queue without ever waiting, and
// the worker delivers them through the notifier with at most 8 deliveries at once. A burst of joins or a stalled
// webhook costs at most 32 waiting notices and 8 running deliveries; beyond that the sender drops with a warning.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <ward/core/model/uuid.h>
#include <ward/core/seams/notification.h>
#include <ward/core/seams/notifier.h>
#include <ward/rt/channel/mailbox.h>
#include <ward/rt/task_scope.h>
#include <hostwarden/events/random_first_ready.h>

namespace hostwarden::events {

/// How many notices may wait in the queue.
inline constexpr std::size_t join_queue_capacity = 32;
/// How many deliveries run at once.
inline constexpr std::size_t join_delivery_limit = 8;

/// One join: the notification (label = the instance's name) and the instance, for log fields.
struct JoinNotice {
    ward::core::Notification notification;
    ward::core::InstanceId instance;
};

using JoinQueueSender = ward::rt::MailboxSender<JoinNotice>;
using JoinQueueReceiver = ward::rt::MailboxReceiver<JoinNotice>;

/// The queue, made once when the event pump starts; every poll task holds a sender, the worker the receiver.
inline std::pair<JoinQueueSender, JoinQueueReceiver> make_join_queue() { return ward::rt::make_mailbox<JoinNotice>(join_queue_capacity); }

/// The notice of a player joining the instance named `label`.
JoinNotice player_joined_notice(ward::core::InstanceId instance, std::string label, std::string player);

/// Hands a notice over without waiting; a full or closed queue drops it with its warning.
void queue_join_notice(JoinQueueSender& queue, JoinNotice notice);

/// The worker: runs until the queue is closed (every sender gone) and every running delivery has finished.
/// Each delivery is a task of `deliveries`, which outlives the worker's cancellation: whoever cancels the worker
/// awaits the scope so no delivery under way is lost. `pick_first` draws which source each wait looks at first.
boost::asio::awaitable<void> run_join_notifier(ward::core::NotifierHandle notifier, JoinQueueReceiver queue,
    std::shared_ptr<ward::rt::TaskScope> deliveries, FirstSourcePicker pick_first = random_first_source());

/// One delivery: a failure is a warning; nothing is retried here.
boost::asio::awaitable<void> send_join_notification(ward::core::NotifierHandle notifier, JoinNotice notice);

} // namespace hostwarden::events
