#include <ward/instance/manager/leftover_sweep.h>

#include <ward/core/sweep/leftovers.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/world_ops.h>
#include <ward/rt/blocking.h>

namespace ward::instance {

boost::asio::awaitable<void> sweep_interrupted_work(std::shared_ptr<InstanceManager> manager)
{
    auto data = [root = manager->data_root()] { return core::sweep::sweep_data_folder(root); };
    co_await rt::on_blocking_pool(std::move(data));
    for (auto const& [spec, state] : manager->list_instances()) {
        // Held across the blocking work: no restore or settings save of this instance starts while its leftovers are judged.
        auto guard = WorldOpGuard::claim(manager->world_op_state(), spec.id);
        auto sweep = [install = spec.install_dir] { return core::sweep::sweep_install(install) + core::sweep::sweep_snapshot_temporaries(install); };
        co_await rt::on_blocking_pool(std::move(sweep));
    }
}

boost::asio::awaitable<void> sweep_interrupted_backups(std::shared_ptr<InstanceManager> manager)
{
    auto const backup_root = manager->schedule_context()->read().backup_root;
    if (!backup_root)
        co_return;
    for (auto const& [spec, state] : manager->list_instances()) {
        auto guard = WorldOpGuard::claim(manager->world_op_state(), spec.id);
        if (!guard)
            continue;
        auto sweep = [root = *backup_root, slug = spec.slug, id = spec.id] { return core::sweep::sweep_partial_archives(root, slug, id); };
        co_await rt::on_blocking_pool(std::move(sweep));
    }
}

} // namespace ward::instance
