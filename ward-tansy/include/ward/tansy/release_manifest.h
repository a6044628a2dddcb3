#pragma once

// The release manifest served on a channel: the version, optional notes and date, and per platform the
// installer's address and minisign signature (or one pair for every platform).

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <ward/rt/error.h>
#include <ward/rt/json.h>

namespace ward::tansy {

/// The platform keys this build looks up, in order.
inline constexpr std::array<std::string_view, 2> platform_keys { "linux-x86_64-tar", "linux-x86_64" };

struct ReleaseManifest {
    rt::json::Json document; // The whole manifest, kept for the signed release's binding.
    std::string version;     // Canonical semantic-version text.
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

struct InstallerRef {
    std::string url;
    std::string signature;
};

/// Parses the manifest; the error's message is the JSON reader's text or names the field that is wrong.
rt::ErrorOr<ReleaseManifest> parse_release_manifest(std::string_view bytes);

/// The first of `keys` whose entry (or the top-level pair, without "platforms") has both a url and a signature.
std::optional<InstallerRef> installer_for(ReleaseManifest const& manifest, std::span<std::string_view const> keys = platform_keys);

/// "None of the fallback platforms `["a", "b"]` were found in the response `platforms` object".
std::string no_platform_text(std::span<std::string_view const> keys = platform_keys);

} // namespace ward::tansy
