#pragma once

// The body of the task that `spawn_actor` starts for one instance. This build's loop is the minimal one: it takes
// the parked commands and then the mailbox's, one at a time and in order (counting those from the mailbox), and
// hands each to the operations that exist: Start (refused for a quarantined profile, ignored while a server runs),
// StopGraceful and StopForce, the two run-time settings, and Shutdown (a graceful stop when a server runs, then the
// end of the actor once the occupant re-check finds the install free). Install and Update are refused with a note
// until they are built. The run loop does not yet supervise a running server (no exit, memory or health ticks). Without a live process it gives
// the permit back when idle; it ends when the mailbox ends, leaving a live server running. The full loop (the
// reattach confirmation, the supervised wait with its three timers, the rest of the dispatch) replaces this file's
// body behind the same `run_actor`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// Runs the actor until its mailbox ends or a command ends it; its end drops the record and the mailbox receiver.
boost::asio::awaitable<void> run_actor(std::unique_ptr<Actor> actor);

/// Takes the next command: the first parked one (not counted), else the next from the mailbox (counted in the
/// received-command cell). Nothing once the mailbox has ended and nothing is parked.
boost::asio::awaitable<std::optional<ActorCommand>> next_command(Actor& actor);

} // namespace ward::instance
