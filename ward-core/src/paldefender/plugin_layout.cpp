/*
 * Answers from the plugin_platforms table whether a server platform loads the plug-in, and where
 * below an install its Windows binaries folder lies.
 */
#include <algorithm>
#include <ward/core/paldefender/plugin_layout.h>

namespace ward::core::paldefender {

// A platform without a row counts as not loading the plug-in.
bool server_loads_plugin(save::ServerPlatform platform)
{
    auto row = std::find_if(plugin_platforms.begin(), plugin_platforms.end(), [&](auto const& p) { return p.platform == platform; });
    return row != plugin_platforms.end() && row->loads_plugin;
}

std::filesystem::path win64_dir(std::filesystem::path const& install_dir)
{
    // The table must hold a Windows row, because the result is dereferenced directly.
    auto windows = std::find_if(plugin_platforms.begin(), plugin_platforms.end(),
                                [](auto const& p) { return p.platform == save::ServerPlatform::Windows; });
    auto dir = install_dir;
    for (auto part : windows->binaries)
        dir /= std::string(part);
    return dir;
}

} // namespace ward::core::paldefender
