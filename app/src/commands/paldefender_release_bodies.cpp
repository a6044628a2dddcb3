// `paldefender_versions`, `paldefender_check_update` and `paldefender_install_latest`: the plug-in commands that
// reach GitHub. Only a release whose archive this build pins is installable; the install holds the instance's
// plug-in mark and world-operation guard from before the download until the engine has finished.

#include <fmt/format.h>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/plugin_ops/world_op_preamble.h>
#include <hostwarden/startup/app_state.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "commands/paldefender_shared.h"
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace engine = ward::core::paldefender;
namespace gh = paldefender_gh;
using paldefender::plugin_target;

// The latest release with its chosen, checked asset, or the command's failure text.
asio::awaitable<std::expected<gh::ReleaseDownload, std::string>> latest_release(std::string command, gh::ReleaseSource source)
{
    // `command` and `source` are taken by value, so they live in this coroutine's frame across the
    // fetch; a view of a caller's temporary could dangle there.
    auto url = gh::api_url(source, fmt::format("{}/latest", gh::releases_path));
    auto body = co_await gh::fetch_release_text(source, std::move(url));
    if (!body)
        co_return std::unexpected(error::to_cmd_err_text(command, body.error()));
    auto latest = gh::parse_latest_release(source, *body);
    if (!latest)
        co_return std::unexpected(error::to_cmd_err_text(command, latest.error()));
    co_return std::move(*latest);
}

// Lists the published releases and marks those that can be installed. It needs no instance, so it
// asks only for the managed seams and not for a plug-in target.
asio::awaitable<Outcome> paldefender_versions_body(Invocation invocation)
{
    constexpr std::string_view command = "paldefender_versions";
    auto seams = invocation.state<PalDefenderSeams>("app");
    if (!seams)
        co_return std::unexpected(std::move(seams).error());
    // Refers into `seams`, which stays in this frame until the command returns.
    auto const& source = (*seams)->source;
    auto body = co_await gh::fetch_release_text(source, gh::api_url(source, gh::releases_path));
    if (!body)
        co_return std::unexpected(error::to_cmd_err_text(command, body.error()));
    auto releases = gh::parse_release_list(*body);
    if (!releases)
        co_return std::unexpected(error::to_cmd_err_text(command, releases.error()));
    std::vector<types::PalDefenderReleaseDto> rows;
    for (auto const& release : *releases) {
        if (release.draft || release.prerelease)
            continue;
        // A release without a suitable or pinned archive is still listed, with `installable`
        // false. The asset test comes first because its name is needed for the pin lookup.
        auto asset = gh::pick_windows_release(release.tag_name, release.assets);
        bool const installable = asset && gh::pinned_sha256(source, release.tag_name, asset->name);
        rows.push_back({ release.tag_name, installable });
    }
    wire::JsonWriter out;
    wire::write_array(out, std::span<types::PalDefenderReleaseDto const> { rows }, types::write_paldefender_release);
    co_return JsonText { out.take() };
}

// Compares the tag recorded for the instance with the latest release. The disk is read first on
// the blocking pool, then GitHub is asked; a failed request ends the command even though the local
// state is known.
asio::awaitable<Outcome> paldefender_check_update_body(Invocation invocation)
{
    constexpr std::string_view command = "paldefender_check_update";
    auto target = plugin_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    // A settings file that cannot be read means no tag is recorded; the failure is not reported.
    auto read_disk = [install = target->spec.install_dir, store = target->state->settings_store, id = target->id.text()] {
        // Only NotInstalled counts as absent, so a partly installed plug-in is reported as
        // installed.
        bool const installed = !std::holds_alternative<engine::status::NotInstalled>(engine::paldefender_status_of(install));
        std::optional<std::string> recorded;
        if (auto settings = store.load())
            if (auto prefs = settings->instances.find(id); prefs != settings->instances.end())
                recorded = prefs->second.paldefender_tag;
        return std::pair { installed, recorded };
    };
    auto [installed, recorded] = co_await ward::rt::on_blocking_pool(std::move(read_disk));

    auto latest = co_await latest_release(std::string(command), target->seams->source);
    if (!latest)
        co_return std::unexpected(std::move(latest).error());
    // Without a pin the command answers with an error and not with "no update", so the page does
    // not offer a release that the install command would refuse.
    if (!gh::pinned_sha256(target->seams->source, latest->tag, latest->asset_name)) {
        co_return std::unexpected(error::to_cmd_err_text(command,
            fmt::format("PalDefender's latest release {} has not been reviewed by this version of Hostwarden; update status is unavailable until "
                        "Hostwarden pins its archive",
                        latest->tag)));
    }
    // An update needs an installed plug-in, a recorded tag and a different latest tag. Recorded v1
    // against latest v2 gives true; an installed plug-in with no recorded tag gives false. Tags
    // are compared for equality only, so a latest tag that is older than the recorded one also
    // counts as an update.
    types::PalDefenderUpdateDto dto { installed, recorded, latest->tag, installed && recorded && *recorded != latest->tag };
    wire::JsonWriter out;
    types::write_paldefender_update(out, dto);
    co_return JsonText { out.take() };
}

// Refuses an unusable platform first, then takes the hold, looks up the release, checks its pin,
// downloads, installs and records the tag. The hold stays in the frame to the end, so it also
// covers the recording.
asio::awaitable<Outcome> paldefender_install_latest_body(Invocation invocation)
{
    constexpr std::string_view command = "paldefender_install_latest";
    auto target = plugin_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    if (auto refusal = paldefender::refuse_unloadable_install(command, *target))
        co_return std::unexpected(std::move(*refusal));
    auto hold = co_await plugin_ops::lookup_instance_for_world_op(target->state->paldefender_busy, target->state->manager, target->spec.slug,
                                                                  std::string(command), std::string(plugin_ops::install_label), target->id);
    if (!hold)
        co_return std::unexpected(std::move(hold).error());

    auto const& source = target->seams->source;
    auto latest = co_await latest_release(std::string(command), source);
    if (!latest)
        co_return std::unexpected(std::move(latest).error());
    // Checked before the download, so an archive without a pin is not fetched at all.
    if (!gh::pinned_sha256(source, latest->tag, latest->asset_name)) {
        co_return std::unexpected(error::to_cmd_err_text(
            command, fmt::format("PalDefender release {} asset {} has not been reviewed by this version of Hostwarden", latest->tag, latest->asset_name)));
    }
    // The archive lands in the incoming folder under the data root, apart from the instance's
    // install folder.
    auto downloaded = co_await gh::download_release_asset(source, *latest, gh::paldefender_incoming_dir(target->state->data_root));
    if (!downloaded)
        co_return std::unexpected(error::to_cmd_err_text(command, downloaded.error()));

    // Lifetime of the temporary archive: (1) it lives in this frame; (2) the blocking job reads it through a
    // pointer while this frame awaits that job; (3) the job deletes it before handing its result back.
    auto file = std::move(*downloaded);
    // `source` is a reference outside, but this capture copies the object it refers to. Only
    // `file` is a pointer into the frame, so the job must be awaited before the frame can end.
    auto work = [source, file = &file, tag = latest->tag, asset = latest->asset_name, install = target->spec.install_dir] {
        auto report = gh::verify_and_install_download(source, *file, tag, asset, install);
        // `done` is not read: taking over the file makes it go away when the lambda returns. The
        // move has to follow the install, which still reads the archive.
        auto const done = std::move(*file);
        return report;
    };
    auto report = co_await ward::rt::on_blocking_pool(std::move(work));
    if (!report)
        co_return std::unexpected(error::to_cmd_err_text(command, report.error()));

    // Runs only after a successful install, so a failed one leaves the earlier tag in place. This
    // is the tag that the update check reads.
    auto record = [store = target->state->settings_store, id = target->id.text(), tag = latest->tag] {
        return store.modify([&](appsettings::AppSettings& settings) { appsettings::instance_prefs_or_default(settings.instances, id).paldefender_tag = tag; });
    };
    auto recorded = co_await ward::rt::on_blocking_pool(std::move(record));
    // Only a warning, because the plug-in is already installed and the command should still report
    // that. The next update check then works from the older tag, or from none.
    if (!recorded)
        ward::rt::log::warn(log_target, "could not record the installed PalDefender tag", { { "instance", target->id.text() }, { "error", recorded.error().text() } });
    co_return paldefender::install_report_json(std::move(*report));
}

} // namespace

std::vector<CommandBody> paldefender_release_bodies()
{
    return {
        { "paldefender_versions", {}, paldefender_versions_body },
        { "paldefender_check_update", {}, paldefender_check_update_body },
        { "paldefender_install_latest", {}, paldefender_install_latest_body },
    };
}

} // namespace hostwarden::commands
