#pragma once

// The actor record: what one instance actor owns, and the two ways to make one. `spawn_actor` is what
// the instance manager calls when it registers an instance; `make_actor` builds the record and its handle without
// starting a task (the operations' tests drive the record directly).
//
// These types live in ward-instance (`ward::instance`) rather than ward-core, since the actor needs process
// control (ward-proc), which sits above ward-core.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/control_plane.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/actor/command.h>
#include <ward/instance/actor/handle.h>
#include <ward/instance/actor/install_permit.h>
#include <ward/instance/actor/note.h>
#include <ward/instance/actor/policy.h>
#include <ward/instance/actor/state.h>
#include <ward/instance/schedule/schedule_context.h>
#include <ward/proc/process_control.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/proc/server_process.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/channel/mailbox.h>
#include <ward/rt/clock.h>

namespace ward::rt {
class TaskScope;
}

namespace ward::instance {

/// Builds the control plane (the REST client) for a spec; the actor keeps it to rebuild its control after the REST
/// port or the admin password of its definition changed.
using ControlFactory = std::function<core::ControlPlaneHandle(core::InstanceSpec const&)>;

/// A server from an earlier launch of the application that is not yet proven to be this install's: its process id and a probe of whether it still runs. The probe reads the process table (blocking): run
/// it on the blocking pool. A probe that cannot tell answers true.
struct OrphanRecord {
    std::uint32_t pid { 0 };
    std::function<bool()> still_running;
};

/// The outside world of one actor.
struct ActorSeams {
    std::shared_ptr<core::SteamOps> steam;
    /// The manager's shared schedule settings; none for an actor without an owner.
    std::shared_ptr<ScheduleContext> owner;
    /// Built by the manager's control factory for the instance's definition.
    core::ControlPlaneHandle control;
    /// None in actors built without one.
    std::shared_ptr<ControlFactory const> control_factory;
    std::shared_ptr<proc::ProcessControl> process_control;
    /// The instance's listener proof, which the REST clients of the instance ask before sending its password; the
    /// actor tells it which server tree is current. None: the clients were built without one.
    std::shared_ptr<proc::TreeListenerProof> rest_proof;
    /// Times every deadline, budget and back-off of the actor; tests hold a ManualClock. Must outlive the actor.
    rt::Clock* clock { &rt::real_clock() };
};

/// What the manager's start-up load found for the instance.
struct StartupFindings {
    /// A server that survived an earlier run and was taken back.
    std::unique_ptr<proc::ServerProcess> live_process;
    std::optional<OrphanRecord> orphan;
    /// Where reattach records live; none: no record is ever written or deleted.
    std::optional<std::filesystem::path> data_root;
    /// With `live_process`: an earlier run had asked that server to stop before it ended; the actor finishes it.
    bool stop_requested { false };
};

/// Everything `spawn_actor` takes.
struct ActorSpawn {
    core::InstanceSpec spec;
    InstanceState initial_state;
    ActorSeams seams;
    /// None for an actor built without a manager: notes are then dropped.
    std::optional<NoteSender> notes;
    ActorPolicy policy;
    StartupFindings findings;
    /// Set when the profile was quarantined at load.
    std::optional<std::string> quarantine_reason;
    /// The instance's install-directory semaphore when the manager already has one (an instance registered again);
    /// none: a fresh one-permit semaphore is made.
    std::shared_ptr<InstallPermits> install_permits;
};

/// The run loop's three timers, kept from one turn of the supervised wait to the next and dropped by
/// every launch, and whether the exit event has fired for this process (then only the exit poll looks again).
struct ProbeTimers {
    rt::Clock::SteadyTime next_health {};
    rt::Clock::SteadyTime next_memory {};
    rt::Clock::SteadyTime next_exit_poll {};
    bool exit_event_taken { false };
};

/// The actor record. Nobody but the actor's own task touches it; others see it through the handle's channels.
struct Actor {
    core::InstanceSpec spec;
    /// The instance id's text, the `instance` field of every log event.
    std::string instance;
    rt::LatestReceiver<core::InstanceSpec> spec_watch;
    rt::LatestReceiver<SavedSettings> settings_watch;
    rt::LatestSender<InstanceState> state;
    rt::MailboxReceiver<ActorCommand> mailbox;
    /// Commands set aside by long operations, handled before the mailbox.
    std::deque<ActorCommand> parked;
    std::optional<NoteSender> notes;

    /// The process the actor started or adopted.
    std::unique_ptr<proc::ServerProcess> live_process;
    std::optional<OrphanRecord> orphan;
    /// A process whose kill could not be confirmed; filled only by `record_stuck_tree`.
    std::unique_ptr<proc::ServerProcess> stuck_tree;
    bool port_recheck_needed { false };
    /// A listener outside the server's tree found on the REST port during this launch's boot or warm-up: no
    /// request (so no admin password) is sent to that port again until the next launch.
    std::optional<proc::ListenerVerdict> foreign_rest_listener;
    std::optional<std::string> quarantine_reason;

    /// The semaphore shared with the handle and the manager's world operations, and the permit held from it.
    std::shared_ptr<InstallPermits> install_permits;
    std::optional<InstallPermit> install_permit;

    /// Monotonic instants of recent crashes, oldest first.
    std::deque<rt::Clock::SteadyTime> crash_history;
    bool auto_restart { true };
    bool write_back_pending { false };
    /// Set when a graceful stop begins (before its shutdown request can end the server), or when an adopted server's
    /// record says an earlier run had begun one, until the next launch: an exit after it without a readable code is
    /// a stop the actor asked for (a server of an older build, or one whose keeper was killed).
    bool shutdown_requested { false };
    std::uint32_t health_failures { 0 };
    std::uint32_t unanswered_probes { 0 };
    std::optional<ProbeTimers> probe_timers;

    ActorPolicy policy;
    core::ControlPlaneHandle control;
    std::shared_ptr<ControlFactory const> control_factory;
    std::shared_ptr<core::SteamOps> steam;
    std::shared_ptr<ScheduleContext> owner;
    std::shared_ptr<proc::ProcessControl> process_control;
    std::shared_ptr<proc::TreeListenerProof> rest_proof;
    /// The last refusal of a health probe by the listener proof, so that one stranger is logged once.
    std::string unproven_listener;
    std::optional<std::filesystem::path> data_root;
    std::shared_ptr<ActorCells> cells;
    rt::Clock* clock { &rt::real_clock() };

    Actor() = default;
    Actor(Actor const&) = delete;
    Actor& operator=(Actor const&) = delete;

    InstanceState current_state() const { return state.current(); }
};

/// The record and its handle, built as `spawn_actor` builds them (mailbox with room for 16, the state channel
/// holding the initial state, the three cells, the one-permit semaphore, the definition channel holding the
/// instance's definition with its version seen, the saved-settings channel holding nothing; the pid cell set from the adopted server or the
/// orphan; the permit taken at once, without waiting, when a live server, an orphan or a quarantine reason is
/// handed over), without starting a task.
std::pair<std::unique_ptr<Actor>, ActorHandle> make_actor(ActorSpawn spawn);

/// Builds the actor and runs its loop (`run_actor`, run_loop.h) as a task of `tasks`, on a strand of its own.
ActorHandle spawn_actor(rt::TaskScope& tasks, ActorSpawn spawn);

} // namespace ward::instance
