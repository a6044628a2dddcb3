// Which of an instance's ports something on this machine is bound to now; the socket tables are read on the
// blocking pool. Not a test of reachability from the internet.

#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/netcfg/port_listen_check.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/app_records.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::commands {

namespace {

boost::asio::awaitable<Outcome> port_listen_check_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("port_listen_check", "unknown instance"));
    auto job = [spec = std::move(*spec)] { return netcfg::port_listen_check(spec); };
    auto check = co_await run_blocking_job("port_listen_check", std::move(job));
    if (!check)
        co_return std::unexpected(std::move(check).error());
    wire::JsonWriter out;
    types::write_port_listen_check(out, *check);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> port_check_bodies() { return { { "port_listen_check", {}, port_listen_check_body } }; }

} // namespace hostwarden::commands
