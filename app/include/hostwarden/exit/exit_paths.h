#pragma once
// The close request and its watchdog, save and close, and keep running: the ways out the window asks for. Log
// target `hostwarden_lib::exit`; the commands' own refusals log under `hostwarden_lib::commands`.

#include <boost/asio/awaitable.hpp>
#include <hostwarden/exit/app_exit_requested.h>
#include <hostwarden/exit/app_handle.h>
#include <memory>
#include <optional>
#include <string>

namespace ward::core {
struct InstanceSpec;
}

namespace hostwarden::exit {

class ExitCoordinator;

/// The three buckets of "app-exit-requested" from one snapshot of the registry; none without the application state.
std::optional<AppExitRequested> live_instance_counts(AppHandle const&);

/// The window's close request: answers whether the window may close now. A new prompt sends the event and starts
/// its watchdog; a prompt or shutdown under way only keeps the window open; `Leaving` lets it close.
bool ask_window_to_exit(std::shared_ptr<AppHandle const>);

/// One per prompt: shuts down gracefully when the prompt is not acknowledged within the acknowledgment budget, or
/// left unanswered until the answer budget after that.
boost::asio::awaitable<void> exit_prompt_watchdog(std::shared_ptr<AppHandle const>, std::uint64_t generation);

/// Save and close: claims the way out, stops every instance, sets `Leaving`, asks the shell to exit with 0.
boost::asio::awaitable<void> shutdown_and_exit(std::shared_ptr<AppHandle const>);
/// The same after the way out was claimed by the caller.
boost::asio::awaitable<void> finish_claimed_shutdown(std::shared_ptr<AppHandle const>);
/// `shutdown_and_exit` as a detached task; returns at once.
void spawn_shutdown_and_exit(std::shared_ptr<AppHandle const>);

/// Keep running: one save per live instance, then `Leaving` and the exit, servers left running. The refusal text
/// when an instance is installing or updating after the saves.
boost::asio::awaitable<std::optional<std::string>> close_keep_running(std::shared_ptr<AppHandle const>);
/// The refusal text while an instance installs or updates; it also asks the window again with fresh counts.
std::optional<std::string> keep_running_refusal(AppHandle const&);
/// One best-effort save of a live instance's world over its REST API; its failure is logged.
boost::asio::awaitable<void> save_for_keep_running(std::shared_ptr<AppHandle const>, ward::core::InstanceSpec spec);

/// The coordinator in the handle's state; null before the setup step registered it.
std::shared_ptr<ExitCoordinator> find_coordinator(AppHandle const&);

} // namespace hostwarden::exit
