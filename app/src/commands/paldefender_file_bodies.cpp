// `paldefender_status`, `paldefender_uninstall` and `paldefender_install_from_zip`: the plug-in commands that work
// on files only. The status reads without any gate; the uninstall and the install hold the instance's plug-in mark
// and its world-operation guard while the engine runs on the blocking pool.

#include <fcntl.h>
#include <fmt/format.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/plugin_ops/world_op_preamble.h>
#include <hostwarden/startup/app_state.h>
#include <ward/core/paldefender/plugin_layout.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/paths/path_containment.h>
#include <ward/rt/blocking.h>
#include <ward/rt/unique_fd.h>
#include "commands/paldefender_shared.h"

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace engine = ward::core::paldefender;
using paldefender::plugin_target;

// Reads the plug-in's state on the blocking pool and maps it to the page's form. A status that is
// neither Installed nor Partial leaves the DTO at its default. Whether the server loads the
// plug-in at all depends on the platform and is written next to the status.
asio::awaitable<Outcome> paldefender_status_body(Invocation invocation)
{
    auto target = plugin_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto work = [install = target->spec.install_dir] { return engine::paldefender_status_of(install); };
    auto status = co_await ward::rt::on_blocking_pool(std::move(work));
    types::PalDefenderStatusDto dto;
    if (auto* installed = std::get_if<engine::status::Installed>(&status))
        dto = types::paldefender::Installed { installed->has_config };
    else if (auto* partial = std::get_if<engine::status::Partial>(&status))
        dto = types::paldefender::Partial { std::move(partial->missing) };
    wire::JsonWriter out;
    types::write_paldefender_status(out, dto, ward::core::paldefender::server_loads_plugin(target->seams->platform));
    co_return JsonText { out.take() };
}

// Arguments are read before the hold is taken, so a malformed call fails without touching the
// instance's mark or guard.
asio::awaitable<Outcome> paldefender_uninstall_body(Invocation invocation)
{
    constexpr std::string_view command = "paldefender_uninstall";
    auto target = plugin_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    // `keepConfig` is required: leaving it out is an error, so the caller has to decide what
    // happens to the configuration.
    auto keep = invocation.boolean("keepConfig");
    if (!keep)
        co_return std::unexpected(std::move(keep).error());
    // `hold` has to stay a named local. It lives in the coroutine frame until the body returns,
    // which is after the uninstall job has been awaited.
    auto hold = co_await plugin_ops::lookup_instance_for_world_op(target->state->paldefender_busy, target->state->manager, target->spec.slug,
                                                                  std::string(command), std::string(plugin_ops::uninstall_label), target->id);
    if (!hold)
        co_return std::unexpected(std::move(hold).error());
    auto work = [install = target->spec.install_dir, keep_config = *keep] { return engine::uninstall_paldefender(install, keep_config); };
    auto report = co_await ward::rt::on_blocking_pool(std::move(work));
    if (!report)
        co_return std::unexpected(error::to_cmd_err(command, report.error()));
    wire::JsonWriter out;
    types::write_paldefender_uninstall_report(out, types::PalDefenderUninstallReportDto { std::move(report->removed), std::move(report->skipped), report->config_kept });
    co_return JsonText { out.take() };
}

// The archive to install and its open descriptor, or the command's failure text.
struct ChosenArchive {
    // Passed to the engine as text beside the descriptor.
    fs::path path;
    ward::rt::UniqueFd fd;
};

// Expects a path that is already resolved. O_NOFOLLOW makes the open fail if the last component is
// a symbolic link, which after resolving can only mean that the path changed in between. O_CLOEXEC
// keeps the descriptor out of programs started later.
std::expected<ward::rt::UniqueFd, std::string> open_archive(std::string_view command, fs::path const& path)
{
    ward::rt::UniqueFd fd { ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) };
    if (!fd)
        return std::unexpected(error::to_cmd_err(command, ward::core::CoreError::io_errno(errno)));
    return fd;
}

// Inside the owned folder: silently. Elsewhere: an existing file the operator confirms on the prompt; the file
// opened before the prompt is the one installed. Blocking: it waits on the disk and on the operator.
std::expected<std::shared_ptr<ChosenArchive>, std::string> installable_paldefender_zip(std::string_view command, std::string const& zip_path,
                                                                                      fs::path const& owned, PalDefenderSeams const& seams)
{
    // Built before the checks because two outcomes share it: a path that cannot be resolved and a
    // prompt that was not confirmed. With an outside path that does not exist, the caller
    // therefore gets this text and not a "not found" error.
    auto const refusal = error::to_cmd_err_text(command,
        fmt::format("{} is not inside Hostwarden's PalDefender folder ({}) and was not confirmed; confirm the prompt, or move the archive into that "
                    "folder, before it can be loaded into a server's binaries",
                    zip_path, owned.string()));
    fs::path const roots[] = { owned };
    // From here on the resolved path is used, not the text the page sent, and no prompt is shown
    // on this branch.
    if (auto inside = ward::core::resolve_within_any(zip_path, roots)) {
        auto fd = open_archive(command, *inside);
        if (!fd)
            return std::unexpected(std::move(fd).error());
        return std::make_shared<ChosenArchive>(ChosenArchive { std::move(*inside), std::move(*fd) });
    }
    std::error_code ec;
    // canonical() follows symbolic links and fails if the file does not exist. The error_code form
    // reports that without throwing.
    auto resolved = fs::canonical(zip_path, ec);
    if (ec)
        return std::unexpected(refusal);
    auto fd = open_archive(command, resolved);
    if (!fd)
        return std::unexpected(std::move(fd).error());
    // With no prompt set the answer is a refusal, so an outside archive cannot go through unasked.
    // The prompt receives the resolved path, so a link is presented by its target.
    if (!seams.confirm_outside_archive || !seams.confirm_outside_archive(resolved))
        return std::unexpected(refusal);
    auto again = fs::canonical(zip_path, ec);
    if (ec)
        return std::unexpected(error::to_cmd_err(command, ward::core::CoreError::io(ec)));
    return std::make_shared<ChosenArchive>(ChosenArchive { std::move(again), std::move(*fd) });
}

// Runs in a fixed order: arguments, the platform refusal, the owned folder, the choice of archive,
// the hold, the install. Each step ends the command on failure, so the engine runs only with an
// open archive and a held instance.
asio::awaitable<Outcome> paldefender_install_from_zip_body(Invocation invocation)
{
    constexpr std::string_view command = "paldefender_install_from_zip";
    auto target = plugin_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto zip_path = invocation.path("zipPath");
    if (!zip_path)
        co_return std::unexpected(std::move(zip_path).error());
    // A value here is the refusal text; an empty result means the install may go on. Testing it
    // this early spares the operator a prompt for an install that could not be used.
    if (auto refusal = paldefender::refuse_unloadable_install(command, *target))
        co_return std::unexpected(std::move(*refusal));

    auto const owned = paldefender_gh::paldefender_downloads_dir(target->state->data_root);
    // Inside the data folder, so the operator's alone like the rest of it.
    auto make_owned = [owned] { return ward::core::create_private_directories(owned); };
    // Done before the choice because the refusal text there tells the operator to move the archive
    // into this folder.
    if (auto made = co_await ward::rt::on_blocking_pool(std::move(make_owned)); !made)
        co_return std::unexpected(error::to_cmd_err(command, made.error()));
    // Resolving and prompting both block, so they run on the pool and not on the coroutine's own
    // thread. The job owns its copy of the path text and of the folder.
    auto choose = [seams = target->seams, zip = std::move(*zip_path), owned] { return installable_paldefender_zip(command, zip, owned, *seams); };
    auto chosen = co_await ward::rt::on_blocking_pool(std::move(choose));
    if (!chosen)
        co_return std::unexpected(std::move(chosen).error());

    // Taken only after the prompt has been answered, so an operator who leaves it open does not
    // keep other operations on this instance waiting.
    auto hold = co_await plugin_ops::lookup_instance_for_world_op(target->state->paldefender_busy, target->state->manager, target->spec.slug,
                                                                  std::string(command), std::string(plugin_ops::install_label), target->id);
    if (!hold)
        co_return std::unexpected(std::move(hold).error());
    auto archive = std::move(*chosen);
    // The job shares ownership of the archive, which keeps the descriptor open for as long as the
    // engine reads from it. The engine gets the bare descriptor number and must not use it after
    // the job ends.
    auto work = [archive, install = target->spec.install_dir] { return engine::install_paldefender(archive->fd.get(), archive->path.string(), install); };
    auto report = co_await ward::rt::on_blocking_pool(std::move(work));
    if (!report)
        co_return std::unexpected(error::to_cmd_err(command, report.error()));
    co_return paldefender::install_report_json(std::move(*report));
}

} // namespace

std::vector<CommandBody> paldefender_file_bodies()
{
    // Each name is also the `command` constant in its body, except for the status, which reports
    // no engine error and has none.
    return {
        { "paldefender_status", {}, paldefender_status_body },
        { "paldefender_uninstall", {}, paldefender_uninstall_body },
        { "paldefender_install_from_zip", {}, paldefender_install_from_zip_body },
    };
}

} // namespace hostwarden::commands
