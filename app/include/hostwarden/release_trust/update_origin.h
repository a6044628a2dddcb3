#pragma once

// The update origin and its channels: the addresses of the documents the self-update reads, how the origin
// client travels (process-wide, as the webhook sender's settings: tests map the origin's host to loopback and
// trust a test CA), and the origin comparison that bounds where an installer may come from.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <ward/rt/error.h>

namespace hostwarden::release_trust {

inline constexpr std::string_view log_target = "hostwarden_lib::updater";

/// Every document of the origin is read up to this many bytes.
inline constexpr std::size_t origin_body_cap = 65536;

enum class Channel { Stable, Beta };

/// "stable" or "beta".
std::string_view channel_name(Channel);
/// The operator's setting: beta when `beta_channel` is set.
inline Channel channel_for(bool beta_channel) { return beta_channel ? Channel::Beta : Channel::Stable; }

/// How origin fetches travel. The defaults are the system's trust store, the environment's proxy and 20 seconds
/// per request from connecting to the last body byte; tests add a CA file and a connect-to mapping.
struct OriginRoute {
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;
    bool use_proxy { true };
    std::chrono::milliseconds timeout { 20000 };
};

/// The process-wide route; set once at start-up (or by a test) before fetches run.
OriginRoute origin_route();
void set_origin_route(OriginRoute route);

/// "Hostwarden/<version>" for the running build.
std::string origin_user_agent();

/// "<origin>/<channel>/latest.json", "…/latest.json.signed", "…/tansy.json.signed"; a signature beside its
/// document at the document's address plus ".minisig".
std::string channel_manifest_url(std::string_view origin, Channel);
std::string signed_release_url(std::string_view origin, Channel);
std::string release_catalog_url(std::string_view origin, Channel);
std::string signature_url(std::string_view document_url);

/// Scheme, host and port (the scheme's default when none is written) as curl's URL API reads them.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(UrlOrigin const&) const = default;
};

/// The origin of an absolute address; the error's message is curl's reason.
ward::rt::ErrorOr<UrlOrigin> origin_of(std::string_view url);

/// Whether the update check can ask the channel at all: its manifest address must be an absolute https address
/// (the origin client fetches nothing else), and a release public key must be configured (without one no release
/// could ever verify). The error is a sentence naming what is refused and why.
ward::rt::ErrorOr<void> check_update_channel(std::string_view origin, std::string_view pubkey, Channel);

} // namespace hostwarden::release_trust
