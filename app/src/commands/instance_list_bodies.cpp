#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_rows.h>
#include <hostwarden/startup/app_state.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<Outcome> instances_list_body(Invocation invocation)
{
    auto state = invocation.state<startup::AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    RowSources sources { (*state)->settings_store, (*state)->manager, (*state)->steam, (*state)->network };
    auto job = [sources = std::move(sources)] { return build_instance_rows(sources, manifest_observations(), ward::rt::real_clock()); };
    auto rows = co_await run_blocking_job("instances_list", std::move(job));
    if (!rows)
        co_return std::unexpected(std::move(rows).error());
    wire::JsonWriter out;
    wire::write_array(out, std::span<types::InstanceRow const> { *rows }, types::write_instance_row);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> instance_list_bodies()
{
    return {
        { "instances_list", {}, instances_list_body },
    };
}

} // namespace hostwarden::commands
