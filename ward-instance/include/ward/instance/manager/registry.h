#pragma once

// The instance manager's registry: per instance its stored definition and its actor's handle, the shared services
// every actor is built from, and the broadcast of manager events. One manager exists per run, shared
// (reference-counted) by the commands, the event pump, the exit path and its own background tasks.
// It also carries the shared records the manager's operations work on (world operations, unaccounted instances,
// armed stops, the scheduler, exit codes); the operations themselves (load, shutdown, create, import, restart, ...)
// are free functions in headers of their own.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/notifier.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/actor/actor.h>
#include <ward/instance/actor/handle.h>
#include <ward/instance/actor/note.h>
#include <ward/instance/actor/policy.h>
#include <ward/instance/actor/state.h>
#include <ward/instance/manager/events.h>
#include <ward/instance/manager/reattach_records.h>
#include <ward/instance/manager/rotation_notices.h>
#include <ward/instance/manager/routing.h>
#include <ward/instance/manager/state_forwarder.h>
#include <ward/instance/manager/unaccounted.h>
#include <ward/instance/manager/world_ops.h>
#include <boost/asio/awaitable.hpp>
#include <ward/instance/schedule/armed_stops.h>
#include <ward/instance/schedule/scheduler.h>
#include <ward/proc/process_control.h>
#include <ward/proc/server_process.h>
#include <ward/rt/clock.h>
#include <ward/rt/task_scope.h>

namespace ward::instance {

/// An instance as the registry keeps it.
struct InstanceEntry {
    core::InstanceSpec spec {};
    ActorHandle handle {};
};

/// The exit code of each instance's most recent unexpected exit, in memory only.
class ExitCodes {
public:
    /// Inserts or replaces.
    void remember(core::InstanceId id, std::optional<std::int32_t> code);
    /// Removes the entry and answers it: absent, or present with an optional code.
    std::optional<std::optional<std::int32_t>> take(core::InstanceId id);
    /// The entry, left in place (the listing shows it on every refresh).
    std::optional<std::optional<std::int32_t>> find(core::InstanceId id) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::map<core::InstanceId, std::optional<std::int32_t>> m_codes;
};

/// Whether a process runs elevated (effective uid 0 on Linux).
enum class Elevation : std::uint8_t { No, Yes, Unknown };

/// The process-control functions reattach needs; the whole group is absent when process control offers none,
/// and then nothing is ever reattached.
struct ProcessFunctions {
    CreationTimeFn creation_time {};
    std::function<Elevation(std::uint32_t pid)> elevation {};
    /// This application's own elevation, stored with the group.
    Elevation self_elevated { Elevation::Unknown };
};

/// What the note forwarder is started with; it runs until the note channel is closed and drained.
struct NoteForwarderInput {
    core::InstanceId instance {};
    std::string slug {};
    std::filesystem::path install_dir {};
    NoteReceiver notes {};
    EventSender events {};
    core::NotifierHandle notifier {};
    std::shared_ptr<ExitCodes> exit_codes {};
};

/// The note forwarder's task body. It must call a named coroutine (never be a capturing lambda coroutine).
using NoteForwarder = std::function<boost::asio::awaitable<void>(NoteForwarderInput)>;

/// The shared services and tuning the manager is built from.
struct ManagerServices {
    std::filesystem::path data_root {};
    ActorPolicy policy {};
    std::shared_ptr<core::SteamOps> steam {};
    std::shared_ptr<proc::ProcessControl> process_control {};
    std::shared_ptr<ControlFactory const> control_plane_factory {};
    /// The listener proofs the control factory's clients ask; each actor tells its own which tree is current.
    /// None: the actors tell nothing.
    std::shared_ptr<proc::RestListenerProofs> rest_proofs {};
    core::NotifierHandle notifier {};
    std::optional<ProcessFunctions> process_functions {};
    ServerVerdictFn server_verdict {}; // Empty when process control offers none.
    /// The occupancy probe's client with short time-outs; none: `control_plane_factory` serves.
    std::shared_ptr<ControlFactory const> probe_control_plane_factory {};
    /// The tasks started beside every actor. Empty: notes, respectively transitions, are dropped.
    NoteForwarder note_forwarder {};
    NotificationWorker notification_worker {};
    /// The world-operation and port checks of command routing (`standard_routing_guards` over `world_ops`); none
    /// lets every command through.
    std::shared_ptr<RoutingGuards const> routing_guards {};
    /// The record of world-mutating operations; none: the manager makes its own.
    std::shared_ptr<WorldOpState> world_ops {};
    /// Handed to every actor; must outlive the manager's tasks.
    rt::Clock* clock { &rt::real_clock() };
};

/// Everything `register_instance` takes besides the lock.
struct InstanceRegistration {
    core::InstanceSpec spec {};
    InstanceState initial_state {};
    /// A server of an earlier run that start-up took back.
    std::unique_ptr<proc::ServerProcess> adopted {};
    /// The earlier run had asked the adopted server to stop: its actor finishes that stop.
    bool stop_requested { false };
    /// The survivor watch of a server of an earlier run that is not yet proven to be this install's.
    std::optional<SurvivorWatch> survivor {};
    std::optional<std::string> quarantine_reason {};
};

class InstanceManager;

/// The entries lock, held; the registry's map is reachable only through it.
class LockedEntries {
public:
    std::map<core::InstanceId, InstanceEntry>& entries() { return *m_entries; }

private:
    friend class InstanceManager;
    LockedEntries(std::mutex& mutex, std::map<core::InstanceId, InstanceEntry>& entries)
        : m_lock(mutex)
        , m_entries(&entries)
    {
    }
    std::unique_lock<std::mutex> m_lock;
    std::map<core::InstanceId, InstanceEntry>* m_entries;
};

/// The registry of every instance this application manages. Always made shared (the scheduler's runners hold it
/// weakly).
class InstanceManager : public std::enable_shared_from_this<InstanceManager> {
public:
    /// Tasks (actors, forwarders) run on `executor`, each on a strand of its own.
    InstanceManager(boost::asio::any_io_executor executor, ManagerServices services);
    InstanceManager(InstanceManager const&) = delete;
    InstanceManager& operator=(InstanceManager const&) = delete;

    /// Takes the entries lock. Registration's callers hold it across `register_instance` and the insertion of the
    /// entry; it comes before every other lock of the manager, and nothing waits while holding it.
    LockedEntries lock_entries() { return LockedEntries { m_entries_mutex, m_entries }; }
    /// Serialises the changes of the registered instances (create, import, a new definition, removal). A change
    /// holds it across its file work and takes the entries lock only to look up and to swap or insert, so the
    /// readers of the entries (the listing, the schedule view on the window's thread) never wait on a disk.
    /// Taken before the entries lock, by pool jobs only.
    std::unique_lock<std::mutex> lock_changes() { return std::unique_lock { m_changes_mutex }; }
    /// A copy of the entries, for a change that checks against them while it holds `lock_changes`.
    std::map<core::InstanceId, InstanceEntry> entries_snapshot();

    /// Starts the instance's actor, its state forwarder and its note forwarder, and answers the actor's handle.
    /// The caller inserts the entry under the same lock hold. Cannot fail.
    ActorHandle register_instance(LockedEntries& held, InstanceRegistration registration);
    /// Arms the instance's schedules; called under the same entries lock hold as `register_instance`.
    void arm_scheduler(LockedEntries& held, core::InstanceSpec const& spec);

    core::CoreErrorOr<InstanceEntry> instance_entry(core::InstanceId id);
    core::CoreErrorOr<ActorHandle> actor_handle(core::InstanceId id);
    core::CoreErrorOr<core::InstanceSpec> instance_spec(core::InstanceId id);
    std::optional<core::InstanceSpec> find_instance_spec(core::InstanceId id);
    /// What the actor publishes now (not marked seen); none when the id is not registered.
    std::optional<InstanceState> instance_state(core::InstanceId id);
    /// Every entry with its current state, in id order (creation order for ids this program minted).
    std::vector<std::pair<core::InstanceSpec, InstanceState>> list_instances();

    /// Forgets and answers the remembered exit code: absent, or present with an optional code.
    std::optional<std::optional<std::int32_t>> take_last_exit_code(core::InstanceId id) { return m_exit_codes->take(id); }

    /// The larger of the request and what a graceful stop may legitimately take (the policy's exit timeout plus
    /// its shutdown wait plus 210 s, saturating: 360 s with the application's policy).
    std::chrono::milliseconds apply_shutdown_budget_floor(std::chrono::milliseconds requested) const;

    /// A new subscriber; it receives only events sent from now on.
    EventReceiver subscribe() const { return m_events->subscribe(); }
    EventSender const& events() const { return m_events; }
    /// A `Log` event with the text, stamped now.
    void publish_log_event(core::InstanceId id, std::string text, event::LogNotice notice = event::LogNotice::Plain) const;
    void publish_log_event(core::InstanceId id, event::Log line) const;

    std::filesystem::path const& data_root() const { return m_services.data_root; }
    ActorPolicy const& policy() const { return m_services.policy; }
    ManagerServices const& services() const { return m_services; }
    std::shared_ptr<RoutingGuards const> const& routing_guards() const { return m_services.routing_guards; }
    std::shared_ptr<ScheduleContext> const& schedule_context() const { return m_schedule_context; }
    std::shared_ptr<ExitCodes> const& exit_codes() const { return m_exit_codes; }
    /// Who owns which install for a world-mutating operation; shared with every guard.
    std::shared_ptr<WorldOpState> const& world_op_state() const { return m_world_ops; }
    /// The instances an earlier shutdown of this run could not confirm down.
    UnaccountedInstances& unaccounted_instances() { return m_unaccounted; }
    /// The probe's control plane of an instance: the short-time-out client when there is one, else the usual one.
    core::ControlPlaneHandle probe_control_plane(core::InstanceSpec const& spec) const;
    rt::TaskScope& tasks() { return m_tasks; }
    /// Ends the manager's own work (actors, forwarders, schedules, the tasks spawned into its scope) and completes
    /// once the last has ended. The servers keep running: the next start takes them up again from their records.
    /// For the application's shutdown, before the process backend stops and the runtime does.
    boost::asio::awaitable<void> stop();
    /// The rotation pauses of scheduled and manual backups already told to the operator.
    RotationNotices& rotation_notices() { return m_rotation_notices; }
    /// The armed timed stops, shared with their countdowns.
    std::shared_ptr<ArmedStops> const& armed_stops() const { return m_armed_stops; }
    /// The scheduler runners, their armed generations, the generation counter and the fired tasks' actions.
    Scheduler& scheduler() { return m_scheduler; }

private:
    ManagerServices m_services;
    rt::TaskScope m_tasks;
    EventSender m_events { make_event_channel() };
    std::shared_ptr<ScheduleContext> m_schedule_context { std::make_shared<ScheduleContext>() };
    std::shared_ptr<ExitCodes> m_exit_codes { std::make_shared<ExitCodes>() };
    std::shared_ptr<WorldOpState> m_world_ops;
    UnaccountedInstances m_unaccounted;
    RotationNotices m_rotation_notices;
    std::shared_ptr<ArmedStops> m_armed_stops { std::make_shared<ArmedStops>() };
    std::mutex m_changes_mutex;
    std::mutex m_entries_mutex;
    std::map<core::InstanceId, InstanceEntry> m_entries;
    Scheduler m_scheduler;
};

/// The "unknown instance {id}" failure.
core::CoreError unknown_instance(core::InstanceId id);

/// The live world directories of a `SaveGames/0` folder (directories only, not links; names that pass
/// `is_live_world_dir_name`), sorted. A missing folder gives an empty list. Reads the disk: blocking pool.
core::CoreErrorOr<std::vector<std::filesystem::path>> list_world_dirs(std::filesystem::path const& folder);
/// The one world directory of an install; InvalidSpec when there is none or more than one. Blocking pool.
core::CoreErrorOr<std::filesystem::path> find_world_dir(std::filesystem::path const& install_dir);

/// The port claims of the other instances, port to the claiming instance's name.
using PortClaims = std::map<std::uint16_t, std::string>;
/// Refuses a port that another instance claims or that is the instance's own query port. `key` is the settings key
/// ("PublicPort" or "RESTAPIPort").
core::CoreErrorOr<void> check_port_claim(PortClaims const& claims, std::uint16_t port, std::uint16_t own_query_port, std::string_view key);

} // namespace ward::instance
