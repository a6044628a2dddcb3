#pragma once

// The two records the plug-in commands take from GitHub's release service, and their readers. The readers work
// on the answer's whole text: strict JSON (nesting at most 128 levels, nothing but blanks after the value), only
// the members listed below are read and every other member is skipped, and each failure names where the reader
// stopped (" at line L column C").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::types {

/// One downloadable file of a release.
struct GhAsset {
    std::string name;
    std::string browser_download_url;
    std::uint64_t size { 0 };
    bool operator==(GhAsset const&) const = default;
};

/// One published release; absent flags read false.
struct GhRelease {
    std::string tag_name;
    std::vector<GhAsset> assets;
    bool draft { false };
    bool prerelease { false };
    bool operator==(GhRelease const&) const = default;
};

/// The single-release answer: exactly one release object (or the array of its members).
std::expected<GhRelease, std::string> read_gh_release(std::string_view text);
/// The release-list answer: one array of releases, in the service's order.
std::expected<std::vector<GhRelease>, std::string> read_gh_release_list(std::string_view text);
/// An `assets` value on its own: an array of assets.
std::expected<std::vector<GhAsset>, std::string> read_gh_asset_list(std::string_view text);

} // namespace hostwarden::types
