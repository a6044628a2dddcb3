#pragma once

// The body of the task that `spawn_actor` starts for one instance. It first confirms a server handed over from an
// earlier run that start-up could not prove to be this install's, then takes commands one at a time (the parked
// ones first, uncounted; then the mailbox's, each counted) and hands each to the operation that carries it out.
// While a server runs it supervises it with its exit event (the backend records the root's exit the moment its
// pidfd or keeper shows it) and three timers (exit poll, memory sample, health probe), taken after the mailbox so
// a waiting command is never delayed by a tick and a tick never loses a command. An ended mailbox ends
// the actor and leaves a running server running, for the next launch of Hostwarden to take back. Log target
// `ward_core::actor::machine`; every event carries `instance`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// The exit poll's period while the exit event is armed: only a safety net, since the event is what reports an
/// exit. It looks at the process (for an adopted one, its pidfd and job) in case its watcher ended without
/// recording anything.
inline constexpr std::chrono::milliseconds exit_poll_period { std::chrono::seconds(30) };
/// The exit poll's period once the event has fired for this process: an exit that could not be proven yet (the
/// wait failed) or a root whose exit did not end the check is looked at again this often, as nothing else will
/// report on it.
inline constexpr std::chrono::milliseconds exit_retry_period { 250 };

/// Runs the actor until its mailbox ends or a command ends it; its end drops the record and the mailbox receiver.
boost::asio::awaitable<void> run_actor(std::unique_ptr<Actor> actor);

/// Takes the next command: the first parked one (not counted), else the next from the mailbox (counted in the
/// received-command cell). Nothing once the mailbox has ended and nothing is parked.
boost::asio::awaitable<std::optional<ActorCommand>> next_command(Actor& actor);

/// Whether the actor goes on after a command.
enum class Next { Continue, End };

/// Carries out one command that was already taken (and counted where it came from the mailbox): the quarantine
/// refusal for Install, Start and Update, then the command's operation.
boost::asio::awaitable<Next> dispatch_command(Actor& actor, ActorCommand command);

/// One turn of the supervised wait (needs a live process): the kept timers, or fresh ones after a launch, then the
/// first of a mailbox command, the exit event, the exit poll, the memory tick and the health tick in that order,
/// and what follows.
boost::asio::awaitable<Next> supervise_once(Actor& actor);

} // namespace ward::instance
