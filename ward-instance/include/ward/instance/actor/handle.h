#pragma once

// What the instance manager keeps per instance to reach its actor: the mailbox sender, the state
// receiver, the definition and saved-settings senders, the install-directory permit and the shared cells. Every copy
// shares the channels and cells; `clone_actor_handle` is such a copy.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ward/core/ini/doc.h>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/actor/command.h>
#include <ward/instance/actor/install_permit.h>
#include <ward/instance/actor/state.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/channel/mailbox.h>

namespace ward::instance {

/// The mailbox's room.
inline constexpr std::size_t mailbox_capacity = 16;

/// The operator's saved PalWorldSettings.ini document, absent until the first save.
using SavedSettings = std::optional<core::ini::IniDoc>;

/// The plain atomic values the actor writes and the manager reads; no lock is taken.
struct ActorCells {
    /// +1 for every command the actor takes out of the mailbox (not for commands from its own parked queue).
    std::atomic<std::uint64_t> received_commands { 0 };
    /// The received-command count of an Update, written by the update pipeline before it sends that Update's
    /// refusal note.
    std::atomic<std::uint64_t> refused_command { 0 };
    /// The process id of the actor's server; 0 when none was ever known.
    std::atomic<std::uint32_t> pid { 0 };
};

/// The manager's way to reach one actor.
class ActorHandle {
public:
    /// Bounded (room for 16), many senders; the only way to give the actor work.
    rt::MailboxSender<ActorCommand> mailbox;
    /// The actor's published state, with the version this handle has seen.
    rt::LatestReceiver<InstanceState> state;
    /// A spec saved while the actor runs (`publish_spec`).
    std::shared_ptr<rt::LatestSender<core::InstanceSpec>> spec_sender;
    /// Settings the operator saved; written back after the server exits.
    std::shared_ptr<rt::LatestSender<SavedSettings>> settings_sender;
    /// The instance's one install-directory permit, shared with the manager's world operations.
    std::shared_ptr<InstallPermits> install_permits;
    std::shared_ptr<ActorCells> cells;

    /// Waits for room in the mailbox and enqueues the command; false only when the actor has ended (the mailbox is
    /// closed). NB: name the command before the co_await (g++ 12 destroys a braced temporary built inside a
    /// co_await expression twice).
    boost::asio::awaitable<bool> send(ActorCommand command) { return mailbox.send(std::move(command)); }
    /// Enqueues without waiting; Full or Closed when it could not.
    rt::SendStatus try_send(ActorCommand command) { return mailbox.try_send(std::move(command)); }

    InstanceState current_state() const { return state.current(); }
    std::uint64_t received_commands() const { return cells->received_commands.load(); }
    std::uint64_t refused_command() const { return cells->refused_command.load(); }
    std::uint32_t pid() const { return cells->pid.load(); }
    /// Commands sent and not yet taken by the actor.
    std::size_t queued_commands() const { return mailbox.size(); }
};

/// Replaces the definition channel's value, advances its version and wakes every receiver. Never waits, never
/// fails; the actor takes the new definition at its next launch.
void publish_spec(ActorHandle const& handle, core::InstanceSpec spec);
/// The same operation under the name the server-files settings save reaches it by.
void publish_spec_swap(ActorHandle const& handle, core::InstanceSpec spec);
/// Publishes the operator's saved settings document (written back after the next exit).
void publish_saved_settings(ActorHandle const& handle, core::ini::IniDoc document);
/// A copy sharing the mailbox, the senders, the permit and the cells, with its own state receiver starting at the
/// version the original had seen.
ActorHandle clone_actor_handle(ActorHandle const& handle);

} // namespace ward::instance
