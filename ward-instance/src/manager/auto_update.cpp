/*
 * Hands one automatic update to an instance's actor, after an announced countdown where one is
 * due. The build watch claims a record for the build before this task starts; the task then either
 * completes the record, with the actor's command count and the time, or forgets it so that a later
 * pass can claim the build again. The stored count lets the watch tell afterwards whether the
 * actor refused the command.
 */
#include <ward/instance/manager/auto_update.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>
#include <ward/instance/actor/command.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/routing.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

/// Announces the update and waits the announcement time; true unless the wait was cancelled (the manager is
/// going away).
asio::awaitable<bool> announce_and_wait(AutoUpdateDispatch const& dispatch, std::string const& instance)
{
    auto& manager = *dispatch.manager;
    auto& clock = *manager.services().clock;
    core::ControlPlaneHandle client;
    if (manager.services().control_plane_factory)
        client = (*manager.services().control_plane_factory)(dispatch.spec);
    // Stands as the error when there is no client, so a missing client takes the same path as a
    // failed announce.
    core::CoreErrorOr<void> announced = core::fail(core::CoreError::invalid_spec("no REST client is configured for this instance"));
    if (client)
        announced = co_await client->announce(update_announcement_text(dispatch.announce_secs));
    // Recorded on success alone, so a retry after a failed announce tries to announce again.
    if (announced)
        dispatch.announce_records->remember(dispatch.spec.id, dispatch.remote, clock.now());
    else
        rt::log::warn(update_target, "update announce failed; continuing to the dispatch anyway", { { "instance", instance }, { "error", announced.error().text() } });
    co_await clock.wait_for(std::chrono::seconds { dispatch.announce_secs });
    // NB: read in place: awaiting a helper coroutine of a cancelled task throws instead of answering.
    auto const cancellation = co_await asio::this_coro::cancellation_state;
    co_return cancellation.cancelled() == asio::cancellation_type::none;
}

} // namespace

std::string update_announcement_text(std::uint32_t announce_secs) { return fmt::format("Server update in {}s", announce_secs); }

std::optional<ActorCounters> actor_counters(InstanceManager& manager, core::InstanceId id)
{
    auto handle = manager.actor_handle(id);
    if (!handle)
        return std::nullopt;
    return ActorCounters { .commands = handle->received_commands(), .refused = handle->refused_command() };
}

asio::awaitable<void> run_auto_update_dispatch(AutoUpdateDispatch dispatch)
{
    auto const id = dispatch.spec.id;
    auto const instance = id.text();
    auto& manager = *dispatch.manager;
    auto& clock = *manager.services().clock;

    // Zero seconds skips the countdown altogether, and a retry soon after a successful
    // announcement goes straight to the hand-over.
    bool const announce = dispatch.announcement == Announcement::Announce && dispatch.announce_secs != 0
        && !dispatch.announce_records->announced_recently(id, dispatch.remote, clock.now());
    if (announce) {
        bool const go_on = co_await announce_and_wait(dispatch, instance);
        if (!go_on) {
            // The claim has to go on this way out too, or the build would stay outstanding.
            dispatch.dispatch_records->forget(id, dispatch.remote);
            co_return;
        }
    }

    auto counters = actor_counters(manager, id);
    // Read before sending, so that a refusal of this update is numbered above it. Without an actor
    // handle the maximum stands in, which no refusal number can exceed.
    auto const snapshot = counters ? counters->commands : std::numeric_limits<std::uint64_t>::max();
    ActorCommand update = command::Update { .dispatched_for = dispatch.remote, .validate = false };
    auto sent = co_await command_instance(dispatch.manager, id, std::move(update));
    if (!sent) {
        rt::log::warn(update_target, "auto-update dispatch refused; it will be retried on the next tick", { { "instance", instance }, { "error", sent.error().text() } });
        dispatch.dispatch_records->forget(id, dispatch.remote);
        co_return;
    }
    dispatch.dispatch_records->complete(id, dispatch.remote, snapshot, clock.now());
}

void spawn_auto_update_dispatch(AutoUpdateDispatch dispatch)
{
    // Manager and label are taken first because the move below empties the dispatch.
    auto manager = dispatch.manager;
    auto what = "automatic update dispatch " + dispatch.spec.id.text();
    manager->tasks().spawn(run_auto_update_dispatch(std::move(dispatch)), what);
}

} // namespace ward::instance
