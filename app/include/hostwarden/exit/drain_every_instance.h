#pragma once
// The one drain step of every way out that stops the servers: the exit path and the drain before an application
// update. It asks the manager to shut every instance down with the fixed request of 60 s (a quarter of it is the
// wait for a restore, migration, repair or backup in flight) and logs what the report says. Log target
// `hostwarden_lib::exit`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <hostwarden/exit/app_handle.h>
#include <memory>
#include <optional>
#include <ward/instance/manager/shutdown.h>

namespace hostwarden::exit {

/// The request every drain makes of the manager's shutdown.
inline constexpr std::chrono::milliseconds drain_request { std::chrono::seconds { 60 } };

/// The manager's shutdown report, logged; nothing when the application state holding the manager is not there yet.
boost::asio::awaitable<std::optional<ward::instance::ShutdownReport>> drain_every_instance(std::shared_ptr<AppHandle const> app);

/// The drain's log lines for a report, in their order: each unclean row, each interrupted world operation, the total.
void log_drain_report(ward::instance::ShutdownReport const& report);

} // namespace hostwarden::exit
