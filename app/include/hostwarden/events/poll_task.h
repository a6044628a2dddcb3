#pragma once
// The poll task of one Running instance: every 2 s its server's counters, every 5 s its players, every 15 s one
// metrics sample, turned into UI events for the window and join notices for the join worker. The forwarder starts
// it when the instance is Running and aborts it when it is not; everything it keeps dies with it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <hostwarden/events/join_notifier.h>
#include <hostwarden/events/metric_sample.h>
#include <hostwarden/events/process_sample.h>
#include <hostwarden/events/random_first_ready.h>
#include <hostwarden/wire/live_events.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/control_plane.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/channel/mailbox.h>
#include <ward/rt/clock.h>
#include <ward/rt/task_scope.h>

namespace hostwarden::events {

using UiEventSender = ward::rt::MailboxSender<UiEvent>;

/// The periods of the three ticks; each tick falls due one full period after the previous one was taken.
struct PollPeriods {
    std::chrono::steady_clock::duration counters { std::chrono::seconds(2) };
    std::chrono::steady_clock::duration players { std::chrono::seconds(5) };
    std::chrono::steady_clock::duration store { std::chrono::seconds(15) };
};

/// Everything a poll task is given when it starts.
struct PollTaskInputs {
    ward::core::InstanceId instance;
    /// The instance's definition now; none when it is not registered (the task then ends at once).
    std::function<std::optional<ward::core::InstanceSpec>(ward::core::InstanceId)> find_instance_spec;
    /// Written by the forwarder, read here.
    ProcessSampleCellHandle process_sample;
    /// The pump's queue; sends wait for room and a closed queue ends the task.
    UiEventSender events;
    /// The join worker's queue; never waited on.
    JoinQueueSender joins;
    /// Stores one sample (`blocking_sample_sink` over the metrics store's insert).
    MetricSampleSink store_sample;
    /// Owns each sample write, which runs to its end even when this task has ended (the pump's stop awaits it).
    std::shared_ptr<ward::rt::TaskScope> writes;

    // What the running program leaves at its default and tests replace.
    /// The listener proofs of the instances: the poll client asks its instance's before sending the password.
    std::shared_ptr<ward::proc::RestListenerProofs> rest_proofs;
    /// Builds the REST client from the definition; the poll profile (`ward::api::box_poll_rest_client`, with the
    /// instance's proof from `rest_proofs`) when unset.
    std::function<ward::core::ControlPlaneHandle(ward::core::InstanceSpec const&)> make_client;
    PollPeriods periods {};
    /// Times the ticks and the report limiter, and stamps events and samples; the real clock when null.
    ward::rt::Clock* clock { nullptr };
    /// Draws the first source of each wait; a random one per task when unset.
    FirstSourcePicker pick_first;
};

/// The body of one poll task. Ends when the instance is not registered at the start, when the event queue is
/// closed, or when it is cancelled.
boost::asio::awaitable<void> run_event_pump(PollTaskInputs inputs);

/// The `Metrics` event of a counters answer and the newest process reading.
kind::Metrics metrics_event_of(ward::core::ServerMetrics const&, std::optional<ProcessSample> const&);

/// The stored sample of the last counters answer and the newest process reading, stamped `now`.
MetricSample metric_sample_of(ward::core::InstanceId, ward::core::ServerMetrics const&, std::optional<ProcessSample> const&,
    std::chrono::system_clock::time_point now);

} // namespace hostwarden::events
