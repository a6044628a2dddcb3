#pragma once

// Ownership of an install by one world-mutating operation (a restore, a migration, a WorldOption.sav repair, a
// PalDefender install or removal, a backup). `WorldOpState` is the manager's one record of who owns which install,
// which instances are being deleted, and whether an application update has closed the gate to new operations.
// `WorldOpGuard` is one ownership: a move-only value whose end gives back the install permit and the claim.
// `begin_world_op` grants a guard only to an instance that is Stopped or Broken, whose install permit is free and
// whose install the occupancy probe proves idle. Log target `ward_core::manager::registry::world_ops`.
//
// A guard must live exactly as long as the work it guards. Blocking work on the pool takes the guard with it,
// and the guard ends inside the work, so the claim outlives an awaiting task that is dropped or gives up:
//
//     auto work = [guard = std::move(guard), ...]() mutable {
//         auto const held = std::move(guard); // Ends when the work returns, on the pool thread.
//         ...
//     };

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/model/uuid.h>
#include <ward/core/seams/control_plane.h>
#include <ward/instance/actor/install_permit.h>
#include <ward/instance/actor/state.h>
#include <ward/proc/process_control.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/clock.h>

namespace ward::instance {

class StartupSweepHold;
class InstanceHold;

/// The manager's record of world-mutating operations. One per manager, shared by the manager and every live guard;
/// one plain mutex, held only for a set look-up or update, never across a wait.
class WorldOpState {
public:
    static std::shared_ptr<WorldOpState> make() { return std::make_shared<WorldOpState>(); }

    /// Whether an operation owns the instance's install now.
    bool world_op_holds(core::InstanceId id) const;
    /// Marks the instance as being deleted (for good) unless an operation owns it; false, and nothing marked, when
    /// one does. The update gate plays no part.
    bool claim_for_delete(core::InstanceId id);
    /// The instances owned now, in no particular order.
    std::vector<core::InstanceId> world_op_owners() const;
    /// Refuses new operations while an application update is on its way to its installer. Does not wait for the
    /// operations in flight.
    void close_world_op_gate();
    /// Allows new operations again; logs only when the gate was closed.
    void reopen_world_op_gate();
    bool update_gate_closed() const;
    /// Claims the instance: false while the gate is closed, the instance is being deleted, or another operation
    /// owns it. A true answer must be followed by a `WorldOpGuard` (`WorldOpGuard::claim` does both).
    bool try_claim_world_op(core::InstanceId id);

    /// Marks the instances as waiting for the start-up recovery and sweep of what a dead run left in their
    /// folders. Taken before the instances take requests; the sweep claims each instance in turn, and a request
    /// that would be refused by that claim waits for `startup_sweep_finished` instead.
    static StartupSweepHold hold_for_startup_sweep(std::shared_ptr<WorldOpState> state, std::vector<core::InstanceId> ids);
    /// Completes once no start-up sweep holds the instance (at once when none does); false when the wait is
    /// cancelled. Waits on the hold's release, never on a timer: a hold ends at the latest with its sweep's task.
    boost::asio::awaitable<bool> startup_sweep_finished(core::InstanceId id) const;
    bool startup_sweep_pending(core::InstanceId id) const;

    /// A command (its firewall step, its hand-over to the actor) about to act on the instance; nothing once a
    /// delete of it has begun. A delete begins only while no pass is held, so no step of a command acts on an
    /// instance that has been deleted.
    static std::optional<InstanceHold> enter_command(std::shared_ptr<WorldOpState> state, core::InstanceId id);
    /// The delete of the instance begins: nothing while a command holds a pass (or a delete has begun already).
    /// Ending the intent lets commands in again; a delete that succeeds has claimed the instance for good first.
    static std::optional<InstanceHold> begin_delete(std::shared_ptr<WorldOpState> state, core::InstanceId id);

private:
    friend class WorldOpGuard;
    friend class StartupSweepHold;
    friend class InstanceHold;
    void release(core::InstanceId id);
    void end_startup_sweep(core::InstanceId id);
    void leave_command(core::InstanceId id);
    void end_delete(core::InstanceId id);

    mutable std::mutex m_mutex;
    std::unordered_set<core::InstanceId> m_owners;
    std::unordered_set<core::InstanceId> m_being_deleted;
    bool m_update_gate_closed { false };
    /// Per instance, the commands acting on it now; and the instances whose delete has begun.
    std::unordered_map<core::InstanceId, unsigned> m_commands;
    std::unordered_set<core::InstanceId> m_deletes;
    /// Per instance, the number of start-up sweeps that hold it; its own lock, never taken with `m_mutex`.
    rt::LatestSender<std::unordered_map<core::InstanceId, unsigned>> m_startup_sweeps { std::unordered_map<core::InstanceId, unsigned> {} };
};

/// The start-up sweep's hold on its instances (`WorldOpState::hold_for_startup_sweep`). Move-only; `release` ends
/// it for one instance once that one is swept, and its end releases every instance it still holds, so a sweep
/// that fails or is cancelled never leaves a request waiting.
class StartupSweepHold {
public:
    StartupSweepHold() = default;
    StartupSweepHold(StartupSweepHold&& other) noexcept;
    StartupSweepHold& operator=(StartupSweepHold&& other) noexcept;
    StartupSweepHold(StartupSweepHold const&) = delete;
    StartupSweepHold& operator=(StartupSweepHold const&) = delete;
    ~StartupSweepHold();

    /// The instance's sweep is over; a second call, or one for an instance not held, changes nothing.
    void release(core::InstanceId id);

private:
    friend class WorldOpState;
    StartupSweepHold(std::shared_ptr<WorldOpState> state, std::vector<core::InstanceId> ids);
    void release_all();

    std::shared_ptr<WorldOpState> m_state;
    std::vector<core::InstanceId> m_held;
};

/// A command's pass or a delete's intent on one instance (`WorldOpState::enter_command`, `begin_delete`).
/// Move-only; the end of a pass lets a delete begin, the end of an intent lets commands in again.
class InstanceHold {
public:
    InstanceHold(InstanceHold&& other) noexcept;
    InstanceHold& operator=(InstanceHold&&) = delete;
    InstanceHold(InstanceHold const&) = delete;
    InstanceHold& operator=(InstanceHold const&) = delete;
    ~InstanceHold();

private:
    friend class WorldOpState;
    using End = void (WorldOpState::*)(core::InstanceId);
    InstanceHold(std::shared_ptr<WorldOpState> state, core::InstanceId id, End end);
    std::shared_ptr<WorldOpState> m_state;
    core::InstanceId m_instance;
    End m_end;
};

/// The refusal of a command that reaches an instance whose delete has begun; `action` is what the operator asked
/// for (`ActorCommand::operator_action`): "Force stop is not possible while delta is being deleted."
core::CoreError being_deleted_refusal(std::string_view action, std::string_view slug);

/// One operation's ownership of one install. Move-only; ending it (destruction, or being assigned over) gives the
/// install permit back first, then removes the claim. A moved-from guard owns nothing.
class WorldOpGuard {
public:
    /// Claims through `try_claim_world_op`; nothing when the claim is refused.
    static std::optional<WorldOpGuard> claim(std::shared_ptr<WorldOpState> state, core::InstanceId id);

    WorldOpGuard(WorldOpGuard&& other) noexcept;
    WorldOpGuard& operator=(WorldOpGuard&& other) noexcept;
    WorldOpGuard(WorldOpGuard const&) = delete;
    WorldOpGuard& operator=(WorldOpGuard const&) = delete;
    ~WorldOpGuard();

    /// Takes the instance's install permit without waiting; false when the actor (or anyone) holds it. A guard
    /// holds at most one permit: a second call answers true without taking another.
    bool try_take_install_permit(InstallPermits& permits);
    bool holds_install_permit() const { return m_permit.has_value(); }
    core::InstanceId instance() const { return m_instance; }
    /// False once moved from.
    bool owns() const { return m_state != nullptr; }

private:
    WorldOpGuard(std::shared_ptr<WorldOpState> state, core::InstanceId id);
    void end();

    std::shared_ptr<WorldOpState> m_state;
    std::optional<InstallPermit> m_permit;
    core::InstanceId m_instance;
};

/// What `begin_world_op` needs of the registry for one instance.
struct WorldOpRequest {
    /// The caller's definition of the instance: its id, slug (named in every refusal), REST port and install folder.
    core::InstanceSpec spec;
    /// Completes "refusing to <verb> <slug>": "restore", "migrate into", "repair WorldOption.sav for", ...
    std::string verb;
    /// The actor's state channel (a copy of the handle's receiver).
    rt::LatestReceiver<InstanceState> state;
    /// The actor's install permit (the handle's `install_permits`).
    std::shared_ptr<InstallPermits> install_permits;
    /// The control plane the probe asks: the manager's probe factory's when it has one, else its usual one.
    core::ControlPlaneHandle control;
    /// The process table the probe asks.
    std::shared_ptr<proc::ProcessControl> processes;
    /// Publishes the ForeignServer event of the instance (world GUID, whether that world is in this install).
    std::function<void(std::string const& world_guid, bool world_in_install)> on_foreign_server;
    /// Times the two probes; must outlive the call.
    rt::Clock* clock { &rt::real_clock() };
};

/// The two probe budgets of `begin_world_op`; there is never a third probe.
inline constexpr std::chrono::milliseconds first_world_op_probe_budget { 2000 };
inline constexpr std::chrono::milliseconds second_world_op_probe_budget { 8000 };

/// Waits for the instance's start-up sweep when one holds it (Cancelled when the wait is called off); then grants
/// ownership of the instance's install, or refuses (InvalidSpec, "refusing to <verb> <slug>: ...") at once
/// when it is claimed, being deleted, its permit is held, the update gate is closed, or it is not Stopped or
/// Broken; then refuses unless a probe (2 s, and once more 8 s when the first settled nothing) proves the install
/// idle. A refusal leaves the claims and the permit as they were. Abandoning the call ends the guard it holds.
boost::asio::awaitable<core::CoreErrorOr<WorldOpGuard>> begin_world_op(std::shared_ptr<WorldOpState> state, WorldOpRequest request);

/// The probes of `begin_world_op` without its claims, for other work that must not run over a served install
/// (SteamCMD, a cold backup): nothing when a probe shows the install idle (2 s, and once more 8 s when the first
/// settled nothing); else InvalidSpec "refusing to <verb> <slug>: ..." with the served-install text (and the
/// ForeignServer event) or what two probes could not settle. Reads the request's spec, verb, control, processes,
/// on_foreign_server and clock.
boost::asio::awaitable<core::CoreErrorOr<void>> prove_install_idle(WorldOpRequest request);

/// The lower-case phrase of a state in refusal texts: "not installed", "running", "in a crash loop", ...
std::string_view state_phrase(InstanceState const& state);

/// Why an install that a server answers for cannot be managed: a PalServer outside our control with a world of
/// this install open, or something else answering the REST port with a world that is not in this install.
std::string served_install_text(std::string_view slug, std::string_view world_guid, bool world_in_install);

} // namespace ward::instance
