#pragma once
// The install of a newer build on the operator's request, as one task: the channel is asked again which release
// is newest, its archive is downloaded and verified, and only then is every server drained and the new build
// started. Until the drain the operator can cancel; every failure is one sentence, reported as `Failed` and
// answered as the command's error.

#include <boost/asio/awaitable.hpp>
#include <hostwarden/exit/app_handle.h>
#include <hostwarden/release_trust/update_origin.h>
#include <hostwarden/updater/updater_context.h>
#include <memory>
#include <optional>
#include <string>

namespace hostwarden::updater {

inline constexpr std::string_view cancelled_sentence = "The update was cancelled, so nothing was installed and no server was touched.";
inline constexpr std::string_view newest_sentence = "Hostwarden is already on the newest build for this channel.";
inline constexpr std::string_view started_closing_sentence
    = "Hostwarden started closing while the update was being installed, so the installer was not started. Every server was saved and "
      "stopped first, and none was restarted. Nothing was installed; start your servers again, or install the update next time you open "
      "Hostwarden.";

/// The operator's channel from app.json; stable when it cannot be read. Blocking.
release_trust::Channel configured_channel(commands::StateMap const& state);

/// The whole install, its flag already claimed: nothing when the new build runs, else the sentence.
boost::asio::awaitable<std::optional<std::string>> install_app_update(std::shared_ptr<exit::AppHandle const> app,
    std::shared_ptr<UpdaterContext const> updater);

/// The cancel command: true (and the cancel recorded) when an install runs.
bool cancel_app_update();

} // namespace hostwarden::updater
