#include <hostwarden/release_trust/catalog_check.h>
#include <hostwarden/release_trust/origin_client.h>
#include <ward/rt/log.h>
#include <ward/rt/utf8.h>
#include <ward/tansy/minisign.h>

namespace hostwarden::release_trust {

namespace {

namespace log = ward::rt::log;
namespace tansy = ward::tansy;

} // namespace

// A refused release is an install failure, never "up to date", except a build that is simply not newer. A
// missing document, an outage or counter state that cannot be kept read as an unreachable server; everything
// the release key does not vouch for reads as an unverified signature.
std::optional<std::string_view> refusal_failure(ReleaseRefusal reason)
{
    switch (reason) {
    case ReleaseRefusal::NotNewer:
        return std::nullopt;
    case ReleaseRefusal::Unreachable:
    case ReleaseRefusal::MetadataMissing:
    case ReleaseRefusal::SignatureMissing:
    case ReleaseRefusal::CounterStateUnavailable:
        return unreachable_sentence;
    case ReleaseRefusal::NoPublicKey:
    case ReleaseRefusal::BadSignature:
    case ReleaseRefusal::MalformedMetadata:
    case ReleaseRefusal::WrongChannel:
    case ReleaseRefusal::Replayed:
    case ReleaseRefusal::NotWhatWasChecked:
        return unverified_sentence;
    }
    return unverified_sentence;
}

boost::asio::awaitable<std::expected<tansy::ReleaseCatalog, AppSecurityReason>> fetch_release_catalog(UpdateCheckContext context, Channel channel)
{
    auto const& public_key = context.updater.pubkey;
    if (ward::rt::utf8::trim_white_space(public_key).empty())
        co_return std::unexpected(AppSecurityReason::CatalogSignatureInvalid);
    auto url = release_catalog_url(context.updater.origin, channel);
    auto client = build_catalog_client();
    auto catalog = co_await fetch_catalog_document(client, url);
    if (!catalog)
        co_return std::unexpected(AppSecurityReason::CatalogUnavailable);
    auto signature = co_await fetch_catalog_document(client, signature_url(url));
    if (!signature)
        co_return std::unexpected(AppSecurityReason::CatalogUnavailable);
    if (ward::rt::utf8::valid_prefix_length(*signature) != signature->size())
        co_return std::unexpected(AppSecurityReason::CatalogSignatureInvalid);
    // The catalog is not parsed before its signature has verified.
    if (tansy::verify_minisign(public_key, *catalog, *signature) != tansy::MinisignOutcome::Verified)
        co_return std::unexpected(AppSecurityReason::CatalogSignatureInvalid);
    auto parsed = tansy::parse_release_catalog(*catalog);
    if (!parsed || tansy::validate_release_catalog(*parsed))
        co_return std::unexpected(AppSecurityReason::CatalogMalformed);
    co_return std::move(*parsed);
}

std::expected<tansy::ReleaseCatalog, AppSecurityReason> match_catalog_to_offer(tansy::ReleaseCatalog catalog, std::string_view channel,
    std::string_view version, std::uint64_t counter)
{
    if (catalog.channel != channel)
        return std::unexpected(AppSecurityReason::CatalogWrongChannel);
    if (catalog.release.version != version || catalog.release.target != tansy::catalog_target)
        return std::unexpected(AppSecurityReason::CatalogWrongVersion);
    if (catalog.counter < counter)
        return std::unexpected(AppSecurityReason::CatalogReplayed);
    return catalog;
}

boost::asio::awaitable<std::expected<std::optional<CheckedRelease>, std::string>> check_ahead_of_install(UpdateCheckContext context, Channel channel)
{
    auto checked = co_await check_signed_release(context, channel);
    if (auto const* error = std::get_if<ManifestError>(&checked)) {
        log::error(log_target, "the update check ahead of an install failed", { { "error", error->text } });
        // A manifest that points elsewhere was refused, not missed: saying the server was out of reach would send
        // the operator to check a network that works.
        auto const sentence = error->kind == ManifestError::Kind::OutsideOrigin ? outside_origin_sentence : unreachable_sentence;
        co_return std::unexpected(std::string { sentence });
    }
    if (std::holds_alternative<UpToDate>(checked))
        co_return std::optional<CheckedRelease> {};
    if (auto const* refused = std::get_if<Refused>(&checked)) {
        auto failure = refusal_failure(refused->reason);
        if (!failure)
            co_return std::optional<CheckedRelease> {};
        log::error(log_target, "the update check ahead of an install failed", { { "error", refusal_sentence(refused->reason) } });
        co_return std::unexpected(std::string { *failure });
    }
    auto offer = std::get<ReleaseOffer>(std::move(checked));
    auto catalog = co_await fetch_release_catalog(context, channel);
    std::expected<tansy::ReleaseCatalog, AppSecurityReason> matched = catalog;
    if (catalog)
        matched = match_catalog_to_offer(std::move(*catalog), channel_name(channel), offer.version, offer.counter);
    // A catalog counter above the manifest's is no replay, but it does not describe this publish either.
    if (matched && matched->counter != offer.counter)
        matched = std::unexpected(AppSecurityReason::CatalogMalformed);
    if (!matched) {
        log::error(log_target, "the update catalog could not be verified",
            { { "reason", security_reason_name(matched.error()) }, { "version", offer.version } });
        co_return std::unexpected(std::string { unverified_sentence });
    }
    co_return std::optional<CheckedRelease> { CheckedRelease { std::move(offer), std::move(*matched) } };
}

} // namespace hostwarden::release_trust
