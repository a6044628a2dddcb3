#pragma once

// Whether anything left over from earlier still holds the instance's install directory: a server this launch of
// the application could not take back (the orphan), or a process tree that outlived an earlier kill. It clears
// what is proven gone and refuses while anything may still be there; a doubt about the REST port keeps the
// instance refused. Start, Update, Install and Shutdown ask it before they touch the install directory or end the
// actor. Log target `ward_core::actor::machine::reap`; every event carries `instance`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <ward/core/error/core_error.h>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// The budget of the occupant REST re-check.
inline constexpr std::chrono::milliseconds occupant_recheck_budget { std::chrono::seconds(4) };

/// True exactly for the REST client's refused connection: an Api error whose cause is ConnectionRefused (the
/// error whose text is "connection refused"). Judged by the cause, not by the text.
bool is_connection_refused(core::CoreError const& error);

/// True when nothing holds the install directory any more (an orphan or stuck tree proven gone is cleared, its
/// reattach record deleted and the permit given back when idle); false when refused, already logged. With neither
/// an orphan nor a stuck tree it answers true at once, without a REST call.
boost::asio::awaitable<bool> recheck_occupants(Actor& actor);

} // namespace ward::instance
