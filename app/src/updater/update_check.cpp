/*
 * Asks for the signed release of a channel and turns the answer into either a result for display
 * or a typed failure. A newer release fills in the version and notes, while being up to date
 * leaves them empty. A missing manifest leads to a second request, which tells a channel that was
 * not published from one whose publishing stopped halfway.
 */
#include <fmt/format.h>
#include <hostwarden/release_trust/catalog_check.h>
#include <hostwarden/release_trust/origin_client.h>
#include <hostwarden/updater/update_check.h>

namespace hostwarden::updater {

std::string half_published_text(std::string_view channel)
{
    return fmt::format("The {} update channel looks half-published: its signed release metadata exists but the release manifest is missing, so "
                       "the last publish did not complete. Nothing was installed and no server was touched.",
        channel);
}

boost::asio::awaitable<std::expected<UpdateCheckDto, UpdateCheckFailure>> check_app_update(release_trust::UpdateCheckContext context,
                                                                                           release_trust::Channel channel)
{
    UpdateCheckDto dto { context.running_version, std::nullopt, std::nullopt };
    // The origin and the running version are copied first, because the context is moved into the
    // check and the origin is needed again for the probe.
    auto origin = context.updater.origin;
    auto checked = co_await release_trust::check_signed_release(std::move(context), channel);
    if (auto* offer = std::get_if<release_trust::ReleaseOffer>(&checked)) {
        dto.available = offer->version;
        dto.notes = offer->notes;
        co_return dto;
    }
    if (std::holds_alternative<release_trust::UpToDate>(checked))
        co_return dto;
    if (auto const* refused = std::get_if<release_trust::Refused>(&checked)) {
        // Only a build that is simply not newer is "up to date"; every other refusal is the check's failure.
        auto failure = release_trust::refusal_failure(refused->reason);
        if (!failure)
            co_return dto;
        co_return std::unexpected(UpdateCheckFailure { UpdateCheckFailure::Kind::Failed, std::string(*failure) });
    }
    auto const& error = std::get<release_trust::ManifestError>(checked);
    if (error.kind != release_trust::ManifestError::Kind::NotPublished)
        co_return std::unexpected(UpdateCheckFailure { UpdateCheckFailure::Kind::Failed, error.text });
    // The signed metadata is fetched just to see whether it exists. If it does, the missing
    // manifest becomes a Failed result; if the fetch fails, NotPublished keeps the manifest's own
    // error text.
    auto probe = co_await release_trust::fetch_from_origin(release_trust::signed_release_url(origin, channel));
    if (probe)
        co_return std::unexpected(UpdateCheckFailure { UpdateCheckFailure::Kind::Failed, half_published_text(release_trust::channel_name(channel)) });
    co_return std::unexpected(UpdateCheckFailure { UpdateCheckFailure::Kind::NotPublished, error.text });
}

} // namespace hostwarden::updater
