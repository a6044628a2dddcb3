#pragma once
// The fixed description of the application that the window shell is built from: identity, the one window, the
// page's content security policies, the plug-in configuration and the embedded front end.

#include <array>
#include <cstdint>
#include <hostwarden/context/assets.h>
#include <hostwarden/version.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>
#include <ward/rt/error.h>

namespace hostwarden::context {

inline constexpr std::string_view product_name = "Hostwarden";
inline constexpr std::string_view version_text = hostwarden::version_text;
inline constexpr std::string_view identifier = "com.hostwarden.app";
inline constexpr std::string_view main_window_label = "main";

/// A semantic version: major.minor.patch[-pre-release][+build].
struct SemVer {
    std::uint64_t major {};
    std::uint64_t minor {};
    std::uint64_t patch {};
    std::string pre_release;
    std::string build;
    static ward::rt::ErrorOr<SemVer> parse(std::string_view text);
    bool operator==(SemVer const&) const = default;
};

/// An opaque RGBA colour.
struct Rgba {
    std::uint8_t red {}, green {}, blue {}, alpha { 255 };
    bool operator==(Rgba const&) const = default;
};

/// The settings of the main window as the shell applies them.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;           // The embedded page.
    bool create_at_start {};
    int width {}, height {};
    int min_width {}, min_height {};
    bool resizable {}, maximizable {}, minimizable {}, closable {};
    bool decorations {};
    bool shadow {};
    bool visible {}, focused {}, maximized {}, fullscreen {};
    Rgba background;
    bool zoom_hotkeys {};
    bool private_browsing {};
    bool drag_and_drop {};
};

/// The 32 × 32 window icon, RGBA rows from the top.
inline constexpr int window_icon_size = 32;
using WindowIcon = std::array<std::uint8_t, window_icon_size * window_icon_size * 4>;

/// Everything the shell is built from; built once, read-only afterwards.
struct AppContext {
    std::string product_name;
    std::string version;
    SemVer semver;
    std::string identifier;
    std::string package_name;
    std::string package_authors;
    std::string package_description;
    std::vector<WindowConfig> windows;
    std::string release_policy;
    std::string development_policy;
    std::string development_url;
    std::string frontend_dist;
    std::vector<std::string> icon_set;
    std::vector<std::string> resources;
    nlohmann::json plugins;
    WindowIcon window_icon {};
    AssetTable assets;

    WindowConfig const* window(std::string_view label) const;
};

/// Settings of the update check that a build fixes: the update origin and the minisign public key (base64 of the
/// two-line key text).
struct UpdaterSettings {
    std::string origin;
    std::string pubkey;
};

/// The updater settings this program was built with.
UpdaterSettings built_in_updater_settings();

/// Builds the context over the given assets.
ward::rt::ErrorOr<AppContext> build_app_context(AssetTable const& assets, UpdaterSettings const& updater = built_in_updater_settings());

/// The updater's public key in the plug-in configuration: plugins.updater.pubkey when it is a string.
std::optional<std::string> updater_pubkey(nlohmann::json const& plugins);

/// The drawn window icon.
WindowIcon draw_window_icon();

} // namespace hostwarden::context
