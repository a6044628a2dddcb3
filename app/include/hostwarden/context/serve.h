#pragma once
// How the shell answers a page request from the embedded assets: path lookup with its fallbacks, the content type
// and, for HTML, the Content-Security-Policy built from the release policy and the document's hash sources.

#include <hostwarden/context/assets.h>
#include <optional>
#include <string>
#include <string_view>

namespace hostwarden::context {

/// The placeholder that a document may carry where a script nonce belongs; each occurrence gets a fresh nonce.
inline constexpr std::string_view script_nonce_placeholder = "__HOSTWARDEN_SCRIPT_NONCE__";

/// A served page response.
struct ServedAsset {
    std::string asset_path;   // The asset that answered (not necessarily the path asked for).
    std::string body;         // Decompressed, with nonces written in.
    std::string content_type;
    std::optional<std::string> policy; // Content-Security-Policy, HTML documents only.
};

/// Sources the shell adds to the policy beyond the hashes, e.g. its own WebSocket origin.
struct PolicyExtras {
    std::string connect_source;
};

/// Serves one request path. Unknown paths answer the boot page; only a broken table makes this fail.
ward::rt::ErrorOr<ServedAsset> serve_path(AssetTable const&, std::string_view request_path, std::string_view release_policy,
                                          PolicyExtras const& extras = {});

/// The asset path that a request path resolves to, or nothing when even "index.html" is missing.
std::optional<std::string> resolve_asset_path(AssetTable const&, std::string_view request_path);

/// Content type by the asset's name.
std::string_view content_type_for(std::string_view asset_path);

/// The policy with `sources` appended to the named directive (added at the end when the policy lacks it).
std::string extend_directive(std::string_view policy, std::string_view directive, std::vector<std::string> const& sources);

} // namespace hostwarden::context
