#pragma once

// Brings an installed server onto the current public build through SteamCMD without losing its world or its
// settings, or (with `validate`) has SteamCMD re-check every installed file: refusals while the install cannot be
// touched safely, the free-space check, the drain of a running server, a snapshot of the settings file, a verified
// archive of the world, SteamCMD, the build checked against Steam, and the relaunch when the server ran before.
// During its long waits the mailbox is served by the rules of update_commands.h. Log target
// `ward_core::actor::machine`; every event carries `instance`.
//
// Mended:
// - A build installed at or above the build the update was dispatched for, while Steam meanwhile published a newer
//   one, is a verified update (logged with both ids), not a build mismatch.
// - An update of an instance that was never installed seeds the settings file as an install does, so the next
//   start can reach the REST API.
// - The world archive is joined before SteamCMD runs: a Shutdown during it stops the writer and waits for it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// Runs one Update (already counted). True when the actor must end after it (a Shutdown or an ended mailbox met
/// after the update had changed something); false otherwise, whatever the outcome.
boost::asio::awaitable<bool> run_update(Actor& actor, std::optional<std::uint64_t> dispatched_for, bool validate);

} // namespace ward::instance
