#pragma once

// The signed manifest check: the one place that decides a newer release exists. The channel's manifest is read
// and its installer picked; then a signed release document from the same origin must bind the channel, a
// release counter not below the accepted floor, and exactly that manifest. Only then is the counter recorded
// and the release offered.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <hostwarden/context/app_context.h>
#include <hostwarden/release_trust/update_origin.h>
#include <optional>
#include <string>
#include <variant>
#include <ward/rt/json.h>

namespace hostwarden::release_trust {

/// What a check needs of the application: the origin and release key (empty key: none), the running version,
/// and the data folder (none before the application state exists).
struct UpdateCheckContext {
    context::UpdaterSettings updater;
    std::string running_version;
    std::optional<std::filesystem::path> data_root;
};

/// A newer release that passed every step.
struct ReleaseOffer {
    std::string version; // Canonical semantic-version text.
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string installer_url;
    std::string installer_signature;
    ward::rt::json::Json manifest;
    std::uint64_t counter { 0 };
};

enum class ReleaseRefusal {
    NoPublicKey,
    MetadataMissing,
    SignatureMissing,
    Unreachable,
    BadSignature,
    MalformedMetadata,
    WrongChannel,
    Replayed,
    NotWhatWasChecked,
    NotNewer,
    CounterStateUnavailable,
};

std::string_view refusal_name(ReleaseRefusal);
std::string_view refusal_sentence(ReleaseRefusal);

/// The manifest itself failed; `text` is what the failure displays. `OutsideOrigin`: the signed manifest names an
/// installer on another host, port or scheme than the update origin, and the release is refused for it.
struct ManifestError {
    enum class Kind { NotPublished, Network, Serialisation, NoPlatform, Address, OutsideOrigin };
    Kind kind;
    std::string text;
};

/// The manifest names no newer build.
struct UpToDate { };

/// A trust step refused the release (already logged); nothing is offered.
struct Refused {
    ReleaseRefusal reason;
};

using SignedReleaseCheck = std::variant<ReleaseOffer, UpToDate, Refused, ManifestError>;

boost::asio::awaitable<SignedReleaseCheck> check_signed_release(UpdateCheckContext context, Channel channel);

} // namespace hostwarden::release_trust
