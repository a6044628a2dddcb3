/*
 * Runs the checks that come before a plugin operation on an instance's world. It claims the id in
 * the PluginOpSet, requires the instance to be known and Stopped, fetches its spec and then awaits
 * the manager's world-op guard. Success returns mark and guard together in one hold; a failure
 * returns command error text.
 */
#include <hostwarden/plugin_ops/world_op_preamble.h>

#include <fmt/format.h>
#include <hostwarden/error/cmd_err.h>
#include <utility>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::plugin_ops {

boost::asio::awaitable<std::expected<PluginOpHold, std::string>> lookup_instance_for_world_op(std::shared_ptr<PluginOpSet> plugin_ops,
    std::shared_ptr<ward::instance::InstanceManager> manager, std::string slug, std::string command, std::string label, ward::core::InstanceId id)
{
    // From here on every early return drops `mark`, which takes the id out of the set before the text goes back.
    auto mark = plugin_ops->try_mark(id);
    // The claim comes before the state check, so of two overlapping calls for one id the second
    // stops here and never reaches the manager.
    if (!mark) {
        co_return std::unexpected(error::to_cmd_err_text(command,
            fmt::format("refusing to {} for {}: another PalDefender install or uninstall is already running against this instance", command, slug)));
    }

    auto const state = manager->instance_state(id);
    if (!state)
        co_return std::unexpected(error::to_cmd_err_text(command, "unknown instance"));
    if (!state->is<ward::instance::state::Stopped>()) {
        co_return std::unexpected(
            error::to_cmd_err_text(command, fmt::format("refusing to {} for {}: the instance must be Stopped, it is {}", command, slug, state->text())));
    }

    auto spec = manager->instance_spec(id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err(command, spec.error()));

    auto guard = co_await ward::instance::begin_instance_world_op(manager, std::move(*spec), std::move(label));
    if (!guard)
        co_return std::unexpected(error::to_cmd_err(command, guard.error()));
    // Moving the mark into the hold keeps the id claimed after this coroutine ends.
    co_return PluginOpHold { std::move(*mark), std::move(*guard) };
}

} // namespace hostwarden::plugin_ops
