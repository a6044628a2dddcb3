#pragma once

// The Steam app manifest of an install ("steamapps/appmanifest_<appid>.acf"), as far as Hostwarden reads it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// The fields read from the manifest's "AppState" block; each may be absent.
struct AppManifest {
    std::optional<std::uint64_t> buildid {};
    std::optional<std::uint32_t> state_flags {};
    std::optional<std::uint64_t> bytes_to_download {};
    std::optional<std::uint64_t> bytes_downloaded {};
    std::optional<std::uint64_t> bytes_to_stage {};
    std::optional<std::uint64_t> bytes_staged {};
    std::optional<std::uint64_t> target_buildid {};

    bool operator==(AppManifest const&) const = default;
};

enum class Completeness { Complete, Incomplete, Undetermined };

/// The manifest file of an app inside an install folder.
std::filesystem::path app_manifest_path(std::filesystem::path const& install_dir, std::uint32_t appid);

/// The manifest's fields from its text.
SteamOr<AppManifest> parse_app_manifest(std::string_view text);

/// Nothing when the install has no manifest file, its fields, or an error (an unreadable file, invalid UTF-8, a
/// parse failure, a counter that is not a number).
SteamOr<std::optional<AppManifest>> read_app_manifest(std::filesystem::path const& install_dir, std::uint32_t appid);

/// Undetermined without StateFlags; complete only when the flags say "fully installed" (4) and no counter or
/// target build is outstanding.
Completeness manifest_completeness(AppManifest const&);

} // namespace ward::steam
