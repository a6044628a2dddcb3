#pragma once

// The confirmation of a server handed over from an earlier run of Hostwarden that start-up could not yet prove to
// be this install's: its REST API is probed (4 s each, 2 s apart, within the boot budget) until it names a world,
// the process goes, a stop arrives or the budget ends. Commands that arrive meanwhile are parked in arrival order.
// Log target `ward_core::actor::machine`; every event carries `instance`, the outcomes also `slug`.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// The seven outcomes, in their order.
enum class ReattachOutcome { Confirmed, ForeignWorld, ServerExited, ProcessGonePortServing, NeverConfirmed, PasswordRefused, StopArrived };

/// Runs the confirmation and acts on its outcome (notes, state, records). Needs `live_process` and `orphan`.
boost::asio::awaitable<ReattachOutcome> confirm_reattach(Actor& actor);

/// The Broken reason when the adopted process is gone but the REST port still serves a world.
std::string gone_but_serving_reason(std::string_view slug, std::uint32_t pid, std::string_view world_guid);

} // namespace ward::instance
