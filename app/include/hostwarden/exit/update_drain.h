#pragma once
// The drain before the application's own update and the hand-off to its installer: the seam the install command
// calls. The drain claims the way out, closes the update gate (no new restore, migration, repair or cold backup),
// stops every server and judges the report; the go-ahead moves a clean drain to `Leaving`; a failed installer start
// reopens every way out. Log target `hostwarden_lib::exit`.

#include <boost/asio/awaitable.hpp>
#include <hostwarden/exit/app_handle.h>
#include <memory>
#include <optional>
#include <string>

namespace ward::instance {
struct ShutdownReport;
}

namespace hostwarden::exit {

/// Nothing when every server stopped cleanly (phase `UpdateDrained`), else the operator's text of why the update
/// was not installed.
boost::asio::awaitable<std::optional<std::string>> drain_for_update(std::shared_ptr<AppHandle const>);

/// The refusal a shutdown report gives, names joined by ", "; none for a clean report.
std::optional<std::string> judge_drain_report(ward::instance::ShutdownReport const&);

/// True when the installer may start: the phase was `UpdateDrained` and is now `Leaving`.
bool grant_installer_go_ahead(AppHandle const&);

/// The installer did not start after the go-ahead: the gate lifts and `UpdateDrained` or `Leaving` reopens.
void reopen_exits_after_failed_install(AppHandle const&);

/// Loads every stored profile again after an abandoned update emptied the registry.
boost::asio::awaitable<void> restore_registry_after_abandoned_update(std::shared_ptr<AppHandle const>);

/// Sets and clears the update gate of the application state's manager; nothing without the state.
void close_update_gate(AppHandle const&);
void lift_update_gate(AppHandle const&);

} // namespace hostwarden::exit
