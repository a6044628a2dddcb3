#include <ward/instance/manager/leftover_sweep.h>

#include <ward/core/sweep/leftovers.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

std::vector<core::InstanceId> registered_ids(InstanceManager& manager)
{
    std::vector<core::InstanceId> ids;
    for (auto const& [spec, state] : manager.list_instances())
        ids.push_back(spec.id);
    return ids;
}

boost::asio::awaitable<void> sweep_interrupted_work(std::shared_ptr<InstanceManager> manager, StartupSweepHold hold)
{
    auto data = [root = manager->data_root()] { return core::sweep::sweep_data_folder(root); };
    co_await rt::on_blocking_pool(std::move(data));
    for (auto const& [spec, state] : manager->list_instances()) {
        // Held across the blocking work: no restore or settings save of this instance starts while its leftovers are judged.
        auto guard = WorldOpGuard::claim(manager->world_op_state(), spec.id);
        if (!guard) {
            // What an operation in flight has in the install is its own work, not a leftover.
            rt::log::info(registry_target, "the start-up sweep left an install alone: an operation owns it", { { "instance", spec.id.text() } });
            hold.release(spec.id);
            continue;
        }
        auto sweep = [install = spec.install_dir] { return core::sweep::sweep_install(install) + core::sweep::sweep_snapshot_temporaries(install); };
        co_await rt::on_blocking_pool(std::move(sweep));
        guard.reset(); // The claim first: a request woken by the hold's release must find the install free.
        hold.release(spec.id);
    }
}

boost::asio::awaitable<void> sweep_interrupted_backups(std::shared_ptr<InstanceManager> manager, StartupSweepHold hold)
{
    auto const backup_root = manager->schedule_context()->read().backup_root;
    if (!backup_root)
        co_return;
    for (auto const& [spec, state] : manager->list_instances()) {
        auto guard = WorldOpGuard::claim(manager->world_op_state(), spec.id);
        if (!guard) {
            hold.release(spec.id);
            continue;
        }
        auto sweep = [root = *backup_root, slug = spec.slug, id = spec.id] { return core::sweep::sweep_partial_archives(root, slug, id); };
        co_await rt::on_blocking_pool(std::move(sweep));
        guard.reset();
        hold.release(spec.id);
    }
}

} // namespace ward::instance
