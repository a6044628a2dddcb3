// The firewall commands of the server page: apply (both rules created again), remove, and whether both exist.
// Each works on one copy of the instance's definition taken when it starts; the rule-table work waits for nft and
// runs on the blocking pool.

#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/app_records.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using ward::core::InstanceSpec;

enum class RuleChange { Apply, Remove };

// The failure of a rule change for the window: the sentence shaped and cut like every command failure, the
// ready-to-paste command after it unchanged, since a shortened command would do something else; the command also
// travels as the failure's remedy, for the window to offer for copying.
Failure rule_change_failed(std::string_view command, netcfg::RuleChangeFailure const& failure)
{
    // Nothing to paste: only the administrator's own change can open the ports.
    if (failure.command.empty())
        return Failure { error::to_cmd_err(command, failure.sentence) };
    return Failure { fmt::format("{} {}{}", error::to_cmd_err(command, failure.sentence), netcfg::remedy_marker, failure.command), failure.command };
}

asio::awaitable<Outcome> change_rules(Invocation invocation, std::string command, RuleChange change)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err(command, "unknown instance"));
    auto job = [network = target->state->network, spec = std::move(*spec), change] {
        return change == RuleChange::Apply ? network->apply_firewall_rules(spec) : network->remove_firewall_rules(spec);
    };
    auto changed = co_await run_blocking_job(command, std::move(job));
    if (!changed)
        co_return std::unexpected(std::move(changed).error());
    if (!*changed)
        co_return std::unexpected(rule_change_failed(command, changed->error()));
    co_return nullptr;
}

asio::awaitable<Outcome> firewall_apply_body(Invocation invocation) { return change_rules(std::move(invocation), "firewall_apply", RuleChange::Apply); }

asio::awaitable<Outcome> firewall_remove_body(Invocation invocation) { return change_rules(std::move(invocation), "firewall_remove", RuleChange::Remove); }

asio::awaitable<Outcome> firewall_status_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("firewall_status", "unknown instance"));
    auto job = [network = target->state->network, spec = std::move(*spec)] { return network->firewall_status(spec); };
    auto status = co_await run_blocking_job("firewall_status", std::move(job));
    if (!status)
        co_return std::unexpected(std::move(status).error());
    wire::JsonWriter out;
    types::write_firewall_status(out, *status);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> firewall_bodies()
{
    return {
        { "firewall_apply", {}, firewall_apply_body },
        { "firewall_remove", {}, firewall_remove_body },
        { "firewall_status", {}, firewall_status_body },
    };
}

} // namespace hostwarden::commands
