#include <ward/instance/actor/kill.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/occupants.h>
#include <ward/instance/actor/shared_ops.h>

#include "actor/rest_deadline.h"

#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

/// What the REST port says about the orphan's world.
enum class PortVerdict { Gone, Unproven, WorldOpen };

asio::awaitable<PortVerdict> recheck_rest_port(Actor& actor, std::uint32_t pid)
{
    auto control = actor.control;
    auto info = control ? control->info() : detail::without_control_plane<core::ServerInfo>();
    auto answered = co_await detail::answer_before<core::ServerInfo>(rt::Deadline::in(*actor.clock, occupant_recheck_budget), control, std::move(info));
    if (!answered) {
        rt::log::warn(reap_target, "the occupant re-check ran out of budget", { { "instance", actor.instance } });
        co_return PortVerdict::Unproven;
    }
    if (!*answered) {
        if (is_connection_refused(answered->error()))
            co_return PortVerdict::Gone;
        rt::log::warn(reap_target, "the occupant re-check was inconclusive", { { "instance", actor.instance }, { "error", answered->error() } });
        co_return PortVerdict::Unproven;
    }
    auto const& world = (*answered)->worldguid;
    if (world.empty())
        co_return PortVerdict::Gone;
    rt::log::error(reap_target,
        "refused: the process this instance recorded is gone, but something is still answering its REST port with a world open, and nothing may "
        "rewrite an install directory a live server is holding. End that server (the system monitor or kill on Linux) and try again",
        { { "instance", actor.instance }, { "pid", pid }, { "world_guid", world } });
    co_return PortVerdict::WorldOpen;
}

asio::awaitable<bool> recheck_orphan(Actor& actor)
{
    auto const pid = actor.orphan->pid;
    // The probe reads the process table; the pool gets its own copy. A record without a probe cannot tell.
    auto probe = actor.orphan->still_running;
    auto ask = [probe = std::move(probe)] { return !probe || probe(); };
    bool const running = co_await rt::on_blocking_pool(std::move(ask));
    if (running) {
        rt::log::error(reap_target,
            "refused: the server process this launch could not reattach to is still running, and nothing may rewrite its install directory or launch a "
            "second server into it while it is. End that process (the system monitor or kill on Linux) and try again",
            { { "instance", actor.instance }, { "pid", pid } });
        co_return false;
    }
    if (actor.port_recheck_needed) {
        auto verdict = co_await recheck_rest_port(actor, pid);
        if (verdict == PortVerdict::WorldOpen)
            co_return false;
        if (verdict == PortVerdict::Unproven) {
            rt::log::error(reap_target, "refused: a live server was previously observed on this instance's REST port, and the re-check did not prove that server is gone",
                { { "instance", actor.instance }, { "pid", pid } });
            co_return false;
        }
        actor.port_recheck_needed = false;
    }
    rt::log::info(reap_target, "the server process this launch could not reattach to is gone; this instance is usable again",
        { { "instance", actor.instance }, { "pid", pid } });
    actor.orphan.reset();
    co_await delete_runtime_records(actor);
    release_install_permit_if_idle(actor);
    co_return true;
}

asio::awaitable<bool> recheck_stuck_tree(Actor& actor)
{
    auto tree = std::move(actor.stuck_tree);
    bool const running = co_await tree->is_running();
    if (running) {
        auto killed = co_await kill_tree_verified(*tree, actor.instance);
        if (!killed) {
            rt::log::warn(reap_target, "the stuck process tree is still there", { { "instance", actor.instance }, { "reason", killed.error() } });
            actor.stuck_tree = std::move(tree);
            co_return false;
        }
    }
    rt::log::info(reap_target, "the process tree that outlived its kill is gone; this instance is usable again", { { "instance", actor.instance } });
    tree.reset();
    co_await delete_runtime_records(actor);
    release_install_permit_if_idle(actor);
    co_return true;
}

} // namespace

bool is_connection_refused(core::CoreError const& error)
{
    return error.is(core::CoreErrorKind::Api) && error.has_cause(core::ErrorCause::ConnectionRefused);
}

asio::awaitable<bool> recheck_occupants(Actor& actor)
{
    // NB: each co_await is a statement of its own; g++ 12 miscompiles a co_await on the right of a && (the frame
    // is read through a stale pointer).
    if (actor.orphan) {
        bool const usable = co_await recheck_orphan(actor);
        if (!usable)
            co_return false;
    }
    if (actor.stuck_tree) {
        bool const usable = co_await recheck_stuck_tree(actor);
        if (!usable)
            co_return false;
    }
    co_return true;
}

} // namespace ward::instance
