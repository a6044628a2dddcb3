#include <ward/instance/actor/kill.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/shared_ops.h>

#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

} // namespace

asio::awaitable<TreeVerdict> tree_verdict(proc::ServerProcess& process)
{
    auto count = co_await process.active_count();
    if (!count)
        co_return TreeVerdict { .kind = TreeVerdict::Kind::Unreadable, .count = 0, .error = std::move(count).error() };
    if (*count == 0)
        co_return TreeVerdict { .kind = TreeVerdict::Kind::Down, .count = 0, .error = std::nullopt };
    co_return TreeVerdict { .kind = TreeVerdict::Kind::Running, .count = *count, .error = std::nullopt };
}

bool is_kill_unverified(core::CoreError const& error)
{
    return error.has_cause(core::ErrorCause::KillUnverified);
}

asio::awaitable<std::expected<void, std::string>> kill_tree_verified(proc::ServerProcess& process, std::string_view instance)
{
    auto first = co_await process.kill_tree();
    if (first)
        co_return std::expected<void, std::string> {};
    auto first_error = std::move(first).error();
    rt::log::error(stop_target, "kill_tree failed; retrying once", { { "instance", instance }, { "error", first_error } });
    bool unverified = is_kill_unverified(first_error);

    auto second = co_await process.kill_tree();
    if (second) {
        rt::log::warn(stop_target, "the retried kill_tree succeeded", { { "instance", instance }, { "error", first_error } });
        co_return std::expected<void, std::string> {};
    }
    rt::log::error(stop_target, "kill_tree failed again", { { "instance", instance }, { "error", second.error() } });
    if (is_kill_unverified(second.error()))
        unverified = true;

    auto const unconfirmed = fmt::format(
        "the server's process tree could not be confirmed down ({}), so something of ours may still be holding the world open", first_error.text());
    if (unverified) {
        rt::log::error(stop_target, "the kill was not confirmed down at the tree level; refusing to override that with the root-only liveness check",
            { { "instance", instance }, { "error", first_error } });
        co_return std::unexpected(unconfirmed);
    }
    // Neither attempt was unverified: the tree's own count decides, never the root alone.
    auto verdict = co_await tree_verdict(process);
    switch (verdict.kind) {
    case TreeVerdict::Kind::Down:
        rt::log::warn(stop_target, "kill_tree reported a failure but the process tree is gone; treating it as stopped",
            { { "instance", instance }, { "error", first_error } });
        co_return std::expected<void, std::string> {};
    case TreeVerdict::Kind::Running:
        co_return std::unexpected(fmt::format("the server's process tree could not be killed ({}) and is still running", first_error.text()));
    case TreeVerdict::Kind::Unreadable:
        rt::log::error(stop_target, "the kill failed and the process tree's count cannot be read; the kill is unverified",
            { { "instance", instance }, { "error", first_error }, { "count_error", *verdict.error } });
        co_return std::unexpected(unconfirmed);
    }
    co_return std::unexpected(unconfirmed);
}

std::string stuck_tree_reason(std::string_view failure)
{
    return fmt::format("{}. Hostwarden is not treating this instance as stopped: a server that is still running holds the world open, and backups, "
                       "restores and migrations stay refused until it is gone. End the process (the system monitor or kill on Linux) and start the instance "
                       "again.",
        failure);
}

asio::awaitable<void> record_stuck_tree(Actor& actor, std::unique_ptr<proc::ServerProcess> process, std::string failure)
{
    auto reason = stuck_tree_reason(failure);
    rt::log::error(reap_target, "the server process tree outlived its kill", { { "instance", actor.instance }, { "reason", reason } });
    actor.stuck_tree = std::move(process);
    actor.live_process.reset();
    auto state = InstanceState::broken(std::move(reason));
    co_await publish_state(actor, std::move(state));
}

} // namespace ward::instance
