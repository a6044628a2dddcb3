#pragma once

// What the PalDefender commands reach beyond the application state: the release source (hosts, pins, route),
// the platform of the servers this program installs, and the operator's confirmation of an archive from outside
// the owned folder. The setup step manages the real ones; tests manage their own, the platform Windows among them
// to run the whole install paths.

#include <filesystem>
#include <functional>
#include <hostwarden/paldefender_gh/release_source.h>
#include <ward/core/save/layout.h>

namespace hostwarden::error {
class MessageDialogs;
}

namespace hostwarden::commands {

/// Asks whether to install from the archive at the resolved path; true only for "Install". Blocking.
using ArchivePrompt = std::function<bool(std::filesystem::path const& archive)>;

/// Managed state, named "app" in the failure text when it is missing.
struct PalDefenderSeams {
    paldefender_gh::ReleaseSource source;
    ward::core::save::ServerPlatform platform { ward::core::save::host_server_platform };
    ArchivePrompt confirm_outside_archive;
};

/// The build's release source, this host's server platform, and the prompt on `dialogs` (which must outlive the
/// commands; none answers "Cancel").
PalDefenderSeams application_paldefender_seams(error::MessageDialogs* dialogs);

} // namespace hostwarden::commands
