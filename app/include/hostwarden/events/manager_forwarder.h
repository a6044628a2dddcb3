#pragma once

// The pump task that follows the instance manager: each manager event becomes a live event on the event queue,
// running instances get a poll task each (started and aborted as their states change), the newest process
// sample reaches the instance's poll task, and a lag behind the manager's broadcast is repaired from the registry.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <hostwarden/wire/live_events.h>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <ward/instance/manager/events.h>
#include <ward/rt/channel/mailbox.h>
#include <ward/rt/clock.h>
#include <hostwarden/events/process_sample.h>
#include <ward/rt/task_scope.h>

namespace hostwarden::events {

/// What a poll task is handed when the forwarder starts it for a running instance.
struct PollTaskStart {
    ward::core::InstanceId instance;
    std::shared_ptr<ProcessSampleCell> samples;
    /// The event queue; a poll task waits for room and ends when it finds the queue closed.
    ward::rt::MailboxSender<UiEvent> events;
    /// Where the task hands off its sample writes, which outlive it.
    std::shared_ptr<ward::rt::TaskScope> writes;
};

/// Runs the poll task of one running instance until it ends on its own or is cancelled. Whoever builds it binds
/// what else the task needs (the manager, the join-notification sender, the metrics store's insert).
using PollTaskFactory = std::function<boost::asio::awaitable<void>(PollTaskStart)>;

/// Every registered instance with its current state, in ascending id order.
using RegistrySnapshot = std::function<std::vector<std::pair<ward::core::InstanceId, ward::instance::InstanceState>>()>;

/// The running poll tasks by instance; owned by the forwarder's task.
class PollTable {
public:
    struct Entry {
        ward::rt::TaskScope::Task task;
        std::shared_ptr<ProcessSampleCell> samples;
    };
    /// Aborts every task.
    ~PollTable();

    std::mutex& mutex() { return m_mutex; }
    std::map<ward::core::InstanceId, Entry>& entries() { return m_entries; }

private:
    std::mutex m_mutex;
    std::map<ward::core::InstanceId, Entry> m_entries;
};

/// What the forwarder follows and feeds.
struct ForwarderInputs {
    /// Taken before the start-up resync, so nothing the manager publishes meanwhile is missed.
    ward::instance::EventReceiver manager_events;
    RegistrySnapshot registry;
    ward::rt::MailboxSender<UiEvent> events;
    PollTaskFactory poll;
    ward::rt::Clock* clock { nullptr }; // Stamps the events; the machine's clock when none.
    /// Owns the poll tasks (the pump's scope), so the pump's stop awaits them too.
    std::shared_ptr<ward::rt::TaskScope> tasks;
    /// Handed to every poll task for its writes.
    std::shared_ptr<ward::rt::TaskScope> writes;
};

/// The live event a manager event becomes, or none (process samples, refused operations, foreign servers).
std::optional<UiEventKind> ui_event_kind_of(ward::instance::EventKind const&);

/// The console line of the resync after a lag.
std::string resync_sentence(std::size_t instances);

/// Runs until the manager's broadcast closes or the event queue does; then aborts every poll task.
boost::asio::awaitable<void> forward_manager_events(ForwarderInputs inputs);

} // namespace hostwarden::events
