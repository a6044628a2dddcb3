#pragma once

// The Install command: only from NotInstalled or Broken, with the install directory free and its permit held; then
// SteamCMD (ensure, then install with validate) while the mailbox is still served (run-time settings applied,
// Shutdown or an ended mailbox cancels, everything else dropped), and on success the server's settings file seeded
// with the REST API enabled on the instance's port and password. A cancelled install is given up to 10 s to stop
// SteamCMD before the install directory's permit goes back. Log target `ward_core::actor::machine`; every event
// carries `instance`.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// Whether the actor goes on after the install.
enum class InstallEnd { Continue, EndActor };

/// Carries out one Install command (already counted, past the quarantine check).
boost::asio::awaitable<InstallEnd> run_install(Actor& actor);

/// Writes the install's settings file: the existing one loaded, else DefaultPalWorldSettings.ini of the install
/// parsed, with RESTAPIEnabled, RESTAPIPort, AdminPassword, ServerName and ServerPlayerMaxNum set from the
/// definition. Blocking (files): run it on the blocking pool.
core::CoreErrorOr<std::filesystem::path> seed_settings_file(core::InstanceSpec const& spec);

} // namespace ward::instance
