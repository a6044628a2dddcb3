#pragma once

// Where the PalDefender plug-in lives in a server install and which files make it up. The plug-in is two Windows
// DLLs that only the Windows build of the server loads; the table below says so per platform, beside the
// config-folder table of save/layout.h.

#include <array>
#include <filesystem>
#include <string_view>
#include <ward/core/save/layout.h>

namespace ward::core::paldefender {

/// One platform's server binaries folder (under the install folder) and whether that server loads the plug-in.
struct PluginPlatform {
    save::ServerPlatform platform;
    std::array<std::string_view, 3> binaries;
    bool loads_plugin;
};

inline constexpr std::array plugin_platforms {
    PluginPlatform { save::ServerPlatform::Windows, { "Pal", "Binaries", "Win64" }, true },
    PluginPlatform { save::ServerPlatform::Linux, { "Pal", "Binaries", "Linux" }, false },
};

/// Whether the server of that platform loads PalDefender's DLLs.
bool server_loads_plugin(save::ServerPlatform platform);

/// `install_dir/Pal/Binaries/Win64`: the folder of the Windows server's executable, where the plug-in's files are
/// put, and where files a Windows install left are found on any platform.
std::filesystem::path win64_dir(std::filesystem::path const& install_dir);

/// What a file of the plug-in is, and so what an uninstall does with it.
enum class PluginFileRole {
    /// Written from the archive; removed by an uninstall, which puts its backup back.
    Dll,
    /// The plug-in's own settings file; never installed, removed by an uninstall.
    SettingsFile,
    /// The plug-in's settings folder (its Config.json is the configuration); removed whole unless kept.
    SettingsFolder,
};

struct PluginFile {
    std::string_view name;
    PluginFileRole role;
};

/// The file set in the Win64 folder, in the order an install and an uninstall handle them.
inline constexpr std::array plugin_files {
    PluginFile { "d3d9.dll", PluginFileRole::Dll },
    PluginFile { "PalDefender.dll", PluginFileRole::Dll },
    PluginFile { "d3d9_config.json", PluginFileRole::SettingsFile },
    PluginFile { "PalDefender", PluginFileRole::SettingsFolder },
};

inline constexpr std::string_view d3d9_dll = "d3d9.dll";
inline constexpr std::string_view paldefender_dll = "PalDefender.dll";
inline constexpr std::string_view config_folder = "PalDefender";
inline constexpr std::string_view config_file = "Config.json";

/// Appended to a file's name for the file that was in place before the plug-in was first installed.
inline constexpr std::string_view backup_suffix = ".pre-paldefender.bak";
/// The record of the DLLs this program last installed (name → SHA-256), in the Win64 folder.
inline constexpr std::string_view install_record_name = ".hostwarden-paldefender.json";

/// Per extracted file: the most declared uncompressed bytes an install will write.
inline constexpr std::uint64_t extraction_limit = 67108864;

} // namespace ward::core::paldefender
