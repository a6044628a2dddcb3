#pragma once

// Earlier versions had a feature ("customer MCP" in the log) that kept a settings file in the data folder. The
// feature is retired; every start removes what it may have left behind.

#include <filesystem>

namespace hostwarden::startup {

/// Removes <data folder>/mcp/settings.json (the folder stays) without following a symbolic link anywhere on the
/// path. Never fails start-up: what cannot be removed is one WARN line, and the next start tries again. Nothing
/// is logged when the file is already gone.
void remove_retired_mcp_leftovers(std::filesystem::path const& data_folder);

} // namespace hostwarden::startup
