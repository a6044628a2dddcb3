#pragma once

// The check ahead of an install: the signed manifest check once more, then the signed Tansy release catalog of
// the same channel, which must name exactly the offered version, target and release counter. Its failures
// reach the operator as one of two sentences; the detailed reason goes to the log.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <hostwarden/release_trust/app_security_reason.h>
#include <hostwarden/release_trust/manifest_check.h>
#include <optional>
#include <string>
#include <ward/tansy/release_catalog.h>

namespace hostwarden::release_trust {

inline constexpr std::string_view unreachable_sentence = "Hostwarden could not reach the update server, so nothing was installed and no server was touched.";
inline constexpr std::string_view outside_origin_sentence
    = "The update names an installer outside the update server, so it was refused: nothing was installed and no server was touched.";
inline constexpr std::string_view unverified_sentence = "The update's signature could not be verified, so nothing was installed and no server was touched.";

/// The operator's sentence for a refused release: none for a build that is simply not newer.
std::optional<std::string_view> refusal_failure(ReleaseRefusal reason);

/// The offer and the validated catalog whose entry matches it: what the download and its verification rely on.
struct CheckedRelease {
    ReleaseOffer offer;
    ward::tansy::ReleaseCatalog catalog;
};

/// The validated catalog of the channel, or CatalogUnavailable, CatalogMalformed or CatalogSignatureInvalid.
boost::asio::awaitable<std::expected<ward::tansy::ReleaseCatalog, AppSecurityReason>> fetch_release_catalog(UpdateCheckContext context, Channel channel);

/// The catalog, or CatalogWrongChannel, CatalogWrongVersion or CatalogReplayed.
std::expected<ward::tansy::ReleaseCatalog, AppSecurityReason> match_catalog_to_offer(ward::tansy::ReleaseCatalog catalog, std::string_view channel,
    std::string_view version, std::uint64_t counter);

/// The checked release, nothing when no newer release is offered, or the operator's sentence.
boost::asio::awaitable<std::expected<std::optional<CheckedRelease>, std::string>> check_ahead_of_install(UpdateCheckContext context, Channel channel);

} // namespace hostwarden::release_trust
