// `instance_import`: adopts an existing server install in place. The manager's import does every check and
// write; this half reads the request, refreshes the notifier and writes the report.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/refresh_notifier.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/instance_records.h>
#include <ward/instance/manager/import_instance.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;

asio::awaitable<Outcome> instance_import_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto req = invocation.record<types::ImportInstanceReq>("req", types::read_import_instance_req);
    if (!req)
        co_return std::unexpected(std::move(req).error());

    ward::instance::ImportRequest request { .path = std::filesystem::path { req->path }, .name = std::move(req->name), .public_lobby = req->public_lobby };
    auto imported = co_await ward::instance::import_instance((*state)->manager, std::move(request));
    if (!imported)
        co_return std::unexpected(error::to_cmd_err("instance_import", imported.error()));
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
