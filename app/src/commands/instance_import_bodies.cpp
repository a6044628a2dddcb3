// `instance_import`: adopts an existing server install in place. This half refuses an install of which another
// account could change the folder or any file the server runs or loads (the server would run that account's code
// as the operator), then the manager's import does its checks and writes; this half then refreshes the notifier
// and writes the report.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/refresh_notifier.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/install_root_acl/prepare_install_root.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/instance_records.h>
#include <ward/instance/manager/import_instance.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;

constexpr std::string_view import_command = "instance_import";

// The folder, its ancestors and everything in it that the server runs or loads, checked before anything is
// written. Blocking: a full install is tens of thousands of files.
std::optional<std::string> refuse_foreign_install(std::filesystem::path const& path)
{
    auto checked = install_root_acl::check_adopted_install(path);
    if (!checked)
        return error::to_cmd_err_text(import_command, checked.error());
    return std::nullopt;
}

asio::awaitable<Outcome> instance_import_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto req = invocation.record<types::ImportInstanceReq>("req", types::read_import_instance_req);
    if (!req)
        co_return std::unexpected(std::move(req).error());

    auto check = [path = std::filesystem::path { req->path }] { return refuse_foreign_install(path); };
    if (auto refused = co_await ward::rt::on_blocking_pool(std::move(check)))
        co_return std::unexpected(std::move(*refused));

    ward::instance::ImportRequest request { .path = std::filesystem::path { req->path }, .name = std::move(req->name), .public_lobby = req->public_lobby };
    auto imported = co_await ward::instance::import_instance((*state)->manager, std::move(request));
    if (!imported)
        co_return std::unexpected(error::to_cmd_err(import_command, imported.error()));
    co_await refresh_notifier_after_change(*state);
    wire::JsonWriter out;
    types::write_import_report(out, imported->spec, imported->report);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> instance_import_bodies()
{
    return {
        { "instance_import", {}, instance_import_body },
    };
}

} // namespace hostwarden::commands
