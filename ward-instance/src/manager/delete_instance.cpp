#include <ward/instance/manager/delete_instance.h>

#include <chrono>
#include <fmt/format.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/stop_instance.h>
#include <ward/instance/manager/world_ops.h>
#include <ward/instance/schedule/arming.h>
#include <ward/instance/manager/schedule_stop.h>
#include <ward/rt/blocking.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>
#include "budgets.h"
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

/// True once the state has left the running set or the actor's state channel has closed; false when the deadline
/// came first.
asio::awaitable<bool> wait_until_not_busy(rt::LatestReceiver<InstanceState> states, rt::Deadline deadline)
{
    for (;;) {
        // Alive is read before the value, so the last state an ending actor published is still judged.
        bool const alive = states.sender_alive();
        if (!is_busy_state(states.take()) || !alive)
            co_return true;
        auto first = co_await rt::first_ready(states, deadline);
        if (!first || *first == 1)
            co_return false;
    }
}

/// True once the actor's task has ended (its mailbox closed); false when the deadline came first.
asio::awaitable<bool> wait_for_actor_end(ActorHandle handle, rt::Deadline deadline)
{
    auto closing = handle.mailbox.closing();
    auto first = co_await rt::first_ready(closing, deadline);
    co_return first && *first == 0;
}

/// The registry change and the profile move, under the change lock so no create, import or definition change
/// interleaves with them. Runs on the blocking pool.
core::CoreErrorOr<void> unregister_and_trash(InstanceManager& manager, core::InstanceId id)
{
    auto changing = manager.lock_changes();
    std::uint64_t generation = 0;
    {
        auto held = manager.lock_entries();
        held.entries().erase(id);
        generation = manager.scheduler().next_generation();
    }
    rearm_scheduler(manager, id, generation, std::nullopt);
    (void)cancel_armed_stop(manager, id);
    (void)manager.take_last_exit_code(id);
    return core::delete_profile(manager.data_root(), id);
}

} // namespace

asio::awaitable<core::CoreErrorOr<void>> delete_instance(std::shared_ptr<InstanceManager> manager, core::InstanceId id)
{
    auto const instance = id.text();
    auto entry = manager->instance_entry(id);
    if (!entry)
        co_return core::fail(std::move(entry).error());
    auto const& spec = entry->spec;
    auto& handle = entry->handle;
    auto& clock = *manager->services().clock;

    if (!co_await manager->world_op_state()->startup_sweep_finished(id))
        co_return core::fail(core::CoreError::cancelled(fmt::format(
            "the delete of {} was called off while it waited for the start-up clean-up of that instance's folders; nothing was removed", spec.slug)));
    // From here no command reaches the instance; one already under way (a start's firewall step, a hand-over to
    // the actor) refuses the delete instead, since what it queued could outlive the actor's end.
    auto const intent = WorldOpState::begin_delete(manager->world_op_state(), id);
    if (!intent) {
        co_return core::fail(core::CoreError::invalid_spec(fmt::format(
            "refusing to delete {}: a command sent to it at the same moment (a start, stop, install or update) is still being handed over, or "
            "another delete of it is under way. Nothing was removed. Delete it again once it has settled.",
            spec.slug)));
    }
    if (manager->world_op_state()->world_op_holds(id)) {
        co_return core::fail(core::CoreError::invalid_spec(fmt::format(
            "refusing to delete {}: a restore, migration, WorldOption repair or backup is writing into this instance's install directory right "
            "now, and removing it would leave that work running against a folder Hostwarden no longer tracks. Nothing was removed. Wait for "
            "the operation to finish and delete it again.",
            spec.slug)));
    }

    if (is_busy_state(handle.current_state())) {
        rt::log::info(registry_target, "delete: stopping the running server first", { { "instance", instance } });
        ActorCommand graceful = command::StopGraceful {};
        bool const sent = co_await mailbox_send(handle, std::move(graceful));
        if (sent) {
            auto const budget = manager->apply_shutdown_budget_floor(std::chrono::milliseconds { 0 });
            bool const settled = co_await wait_until_not_busy(handle.state, rt::Deadline::in(clock, budget));
            if (!settled) {
                rt::log::warn(registry_target, "delete: graceful stop did not finish in time; forcing the actor down",
                    { { "instance", instance }, { "timeout_secs", whole_seconds(budget) } });
            }
        }
    }

    ActorCommand shutdown = command::Shutdown {};
    (void)co_await mailbox_send(handle, std::move(shutdown)); // An actor already gone shows as a closed mailbox.
    auto const exit_wait = manager->policy().actor_exit_wait;
    bool const ended = co_await wait_for_actor_end(handle, rt::Deadline::in(clock, exit_wait));
    if (!ended) {
        rt::log::error(registry_target, "delete: the actor task did not exit in time; refusing to disown the install",
            { { "instance", instance }, { "timeout_secs", whole_seconds(exit_wait) } });
        auto sentence = fmt::format(
            "delete of {} was refused: its actor did not finish shutting down within {}s, and removing the instance now would leave whatever it "
            "is still doing — a kill that has not returned, a SteamCMD run — writing into an install directory Hostwarden no longer tracks. "
            "Nothing was removed. Wait for the instance to reach Stopped and delete it again.",
            spec.slug, whole_seconds(exit_wait));
        manager->publish_log_event(id, sentence);
        co_return core::fail(core::CoreError::timeout(std::move(sentence)));
    }

    if (!manager->world_op_state()->claim_for_delete(id)) {
        co_return core::fail(core::CoreError::invalid_spec(fmt::format(
            "refusing to delete {}: a restore, migration, WorldOption repair or backup began while the actor was shutting down and is still "
            "writing into this instance's install directory. Nothing was removed. Wait for it to finish and delete the instance again.",
            spec.slug)));
    }

    auto unregister = [manager, id] { return unregister_and_trash(*manager, id); };
    auto trashed = co_await rt::on_blocking_pool(std::move(unregister));
    if (!trashed)
        co_return core::fail(std::move(trashed).error());

    auto deleted = fmt::format("instance {} deleted; its install directory {} was left on disk", spec.slug, spec.install_dir.string());
    rt::log::info(registry_target, deleted, { { "instance", instance } });
    manager->publish_log_event(id, std::move(deleted));
    co_return core::CoreErrorOr<void> {};
}

} // namespace ward::instance
