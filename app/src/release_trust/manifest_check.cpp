/*
 * Decides whether a channel offers an update that may be installed. check_signed_release fetches
 * the plain manifest and drops out early if it is unusable or not newer, then fetches the signed
 * release document and its signature. verify_signed_release ties that document to the key, the
 * channel, the stored counter floor and the manifest already parsed. Only after that is the
 * counter recorded, and the offer is returned only if recording succeeded.
 */
#include <hostwarden/release_trust/credential_store.h>
#include <hostwarden/release_trust/manifest_check.h>
#include <hostwarden/release_trust/origin_client.h>
#include <hostwarden/release_trust/release_counter.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/rt/utf8.h>
#include <ward/tansy/minisign.h>
#include <ward/tansy/release_manifest.h>
#include <ward/tansy/semver.h>
#include <ward/tansy/signed_release.h>

namespace hostwarden::release_trust {

namespace {

namespace log = ward::rt::log;
namespace tansy = ward::tansy;

struct RefusalText {
    std::string_view name;
    std::string_view sentence;
};

// Indexed by the numeric value of ReleaseRefusal, so the order must follow the enumerators; a
// shifted entry would log the wrong name and sentence.
constexpr RefusalText refusal_texts[] = {
    { "NoPublicKey", "this build carries no usable updater public key" },
    { "MetadataMissing", "the channel's signed release metadata is not published (the host returned not found); this looks like an incomplete publish, not an outage" },
    { "SignatureMissing", "the signature beside the channel's signed release metadata is not published (the host returned not found); this looks like an incomplete publish, not an outage" },
    { "Unreachable", "the metadata host could not be reached, timed out, or returned an error; this looks like an outage rather than a bad publish" },
    { "BadSignature", "the signature does not verify over the published metadata" },
    { "MalformedMetadata", "the signed metadata is not the channel/counter/manifest document this build understands" },
    { "WrongChannel", "the signed metadata names a different channel from the one it was served on" },
    { "Replayed", "the signed metadata's release counter is older than one this install already accepted" },
    { "NotWhatWasChecked", "the signed metadata does not carry the bounded manifest this client parsed" },
    { "NotNewer", "the manifest names a build that is not newer than this one" },
    { "CounterStateUnavailable", "the machine-bound release counter could not be read or durably advanced" },
};

ManifestError network_error(std::string_view message) { return { ManifestError::Kind::Network, fmt::format("`{}`", message) }; }

// check_signed_release sends its refusals through here, so each one leaves a warning with channel,
// version and reason.
Refused refuse(ReleaseRefusal reason, Channel channel, std::string const& version)
{
    log::warn(log_target, "refusing an update whose manifest did not verify against the release key; nothing is offered and no server is touched",
        { { "channel", channel_name(channel) }, { "version", version }, { "refusal", refusal_name(reason) }, { "detail", refusal_sentence(reason) } });
    return Refused { reason };
}

bool same_origin(std::string_view url, UrlOrigin const& origin)
{
    auto other = origin_of(url);
    // A URL that yields no origin counts as a different one.
    return other && *other == origin;
}

// The trust steps after the manifest: the signed release document, its signature, the floor and the binding.
// Either the counter to record or the refusal.
std::variant<std::uint64_t, ReleaseRefusal> verify_signed_release(std::string const& public_key, std::string const& document,
    std::string const& signature, Channel channel, ReleaseFloor floor, ward::rt::json::Json const& manifest)
{
    // Verification runs over the document's exact text and before parsing, so the parser sees only
    // text the key has signed.
    auto outcome = tansy::verify_minisign(public_key, document, signature);
    // A key that cannot be read is a fault of this build, and is kept apart from a signature that
    // does not match.
    if (outcome == tansy::MinisignOutcome::KeyUnreadable || outcome == tansy::MinisignOutcome::KeyMalformed)
        return ReleaseRefusal::NoPublicKey;
    if (outcome != tansy::MinisignOutcome::Verified)
        return ReleaseRefusal::BadSignature;
    auto signed_release = tansy::parse_signed_release(document);
    if (!signed_release)
        return ReleaseRefusal::MalformedMetadata;
    // The signature alone does not say where a document belongs: one signed for another channel
    // would verify here as well.
    if (signed_release->channel != channel_name(channel))
        return ReleaseRefusal::WrongChannel;
    // With an Empty floor there is nothing to compare, so any counter passes.
    bool floor_present = floor.state == FloorState::Confirmed || floor.state == FloorState::Unconfirmed;
    // An equal counter is allowed, because the same release is checked again and again: with a
    // floor of 7, 6 is refused while 7 and 8 pass.
    if (floor_present && signed_release->counter < floor.counter)
        return ReleaseRefusal::Replayed;
    // The manifest was fetched on its own, without a signature. This comparison is what extends
    // the signature to the version, URL and other fields the offer was built from.
    if (!tansy::same_json(signed_release->manifest, manifest))
        return ReleaseRefusal::NotWhatWasChecked;
    return signed_release->counter;
}

} // namespace

std::string_view refusal_name(ReleaseRefusal reason) { return refusal_texts[static_cast<std::size_t>(reason)].name; }
std::string_view refusal_sentence(ReleaseRefusal reason) { return refusal_texts[static_cast<std::size_t>(reason)].sentence; }

boost::asio::awaitable<SignedReleaseCheck> check_signed_release(UpdateCheckContext context, Channel channel)
{
    // Refers into the by-value context, which lives in the coroutine frame and so outlasts every
    // co_await below.
    auto const& origin = context.updater.origin;
    auto body = co_await fetch_from_origin(channel_manifest_url(origin, channel));
    if (!body) {
        if (body.error() == OriginFetchFailure::NotPublished)
            co_return ManifestError { ManifestError::Kind::NotPublished, "Could not fetch a valid release JSON from the remote" };
        co_return network_error("the release manifest is oversized, redirected, or unreachable");
    }
    auto manifest = tansy::parse_release_manifest(*body);
    if (!manifest)
        co_return ManifestError { ManifestError::Kind::Serialisation, manifest.error().message };
    // Ends the check before any signature is fetched, so an unverified manifest can at most lead
    // to no update here.
    if (!tansy::is_newer_version(context.running_version, manifest->version))
        co_return UpToDate {};
    auto installer = tansy::installer_for(*manifest);
    if (!installer)
        co_return ManifestError { ManifestError::Kind::NoPlatform, tansy::no_platform_text() };
    auto update_origin = origin_of(origin);
    if (!update_origin)
        co_return ManifestError { ManifestError::Kind::Address, update_origin.error().message };
    // Runs before the offer exists, so an installer URL on another origin never reaches a caller.
    if (!same_origin(installer->url, *update_origin))
        co_return ManifestError { ManifestError::Kind::OutsideOrigin, "`the signed manifest names an installer outside the configured update origin`" };

    // The counter stays 0 until the signed document has verified and supplies the real one.
    ReleaseOffer offer { manifest->version, manifest->notes, manifest->pub_date, installer->url, installer->signature, manifest->document, 0 };
    auto const& version = offer.version;
    if (!tansy::is_newer_version(context.running_version, version))
        co_return refuse(ReleaseRefusal::NotNewer, channel, version);
    auto public_key = context.updater.pubkey;
    // A blank key is refused before the two further downloads, which could not be verified without
    // it.
    if (ward::rt::utf8::trim_white_space(public_key).empty())
        co_return refuse(ReleaseRefusal::NoPublicKey, channel, version);

    auto document_url = signed_release_url(origin, channel);
    auto document = co_await fetch_from_origin(document_url);
    // A document that is not published points to an incomplete publish, any other failure to an
    // outage; the two get separate refusals.
    if (!document)
        co_return refuse(document.error() == OriginFetchFailure::NotPublished ? ReleaseRefusal::MetadataMissing : ReleaseRefusal::Unreachable, channel, version);
    auto signature = co_await fetch_from_origin(signature_url(document_url));
    if (!signature)
        co_return refuse(signature.error() == OriginFetchFailure::NotPublished ? ReleaseRefusal::SignatureMissing : ReleaseRefusal::Unreachable, channel, version);
    // A valid prefix shorter than the text means it is not UTF-8 throughout, so it cannot be a
    // readable signature.
    if (ward::rt::utf8::valid_prefix_length(*signature) != signature->size())
        co_return refuse(ReleaseRefusal::BadSignature, channel, version);

    auto mirror = counter_mirror_path(context.data_root, channel);
    // No path means no data root. The dereference of data_root below relies on this return.
    if (!mirror)
        co_return refuse(ReleaseRefusal::CounterStateUnavailable, channel, version);
    auto store = data_folder_credentials(*context.data_root);
    // Store and path are captured by value, and the file reads run on the blocking pool so that
    // they do not hold up the coroutine's own thread.
    auto read_floor = [store, path = *mirror] { return read_release_floor(store, path); };
    auto floor = co_await ward::rt::on_blocking_pool(std::move(read_floor));
    // An unreadable floor refuses the update; treating it as absent would let an old release
    // through.
    if (floor.state == FloorState::Failed)
        co_return refuse(ReleaseRefusal::CounterStateUnavailable, channel, version);

    auto verified = verify_signed_release(public_key, *document, *signature, channel, floor, offer.manifest);
    if (auto const* reason = std::get_if<ReleaseRefusal>(&verified))
        co_return refuse(*reason, channel, version);
    offer.counter = std::get<std::uint64_t>(verified);

    // Only now, with signature, channel, floor and binding passed, may the floor move.
    auto record = [store, path = *mirror, counter = offer.counter] { return record_release_counter(store, path, counter); };
    // Recording reads the floor again under its locks. If 8 passed above against a floor of 7 and
    // another check has since stored 9, the answer here is Replayed.
    auto recorded = co_await ward::rt::on_blocking_pool(std::move(record));
    if (recorded == RecordOutcome::Replayed)
        co_return refuse(ReleaseRefusal::Replayed, channel, version);
    if (recorded == RecordOutcome::Unavailable)
        co_return refuse(ReleaseRefusal::CounterStateUnavailable, channel, version);
    co_return offer;
}

} // namespace hostwarden::release_trust
