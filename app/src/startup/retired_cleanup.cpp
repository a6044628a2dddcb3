#include <hostwarden/startup/retired_cleanup.h>

#include "startup/retired_settings_walk.h"

#include <ward/rt/log.h>

namespace hostwarden::startup {

void remove_retired_mcp_leftovers(std::filesystem::path const& data_folder)
{
    // The feature also kept a pairing key in the Windows Credential Manager. No version that had it ran on Linux,
    // so no store here holds that key: there is nothing to delete and nothing to log.

    auto const folder = data_folder / "mcp";
    auto const removed = remove_settings_file_no_follow(folder);
    if (removed || removed.error().fault == RetiredSettingsFault::NotFound)
        return;
    ward::rt::log::warn("hostwarden_lib", "retired customer MCP settings could not be removed; retrying next launch",
        { { "error", removed.error().text }, { "path", (folder / "settings.json").string() } });
}

} // namespace hostwarden::startup
