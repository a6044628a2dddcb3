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
    auto const backup_root = manager->schedule_context()->read().backup_root;
    for (auto const& [spec, state] : manager->list_instances()) {
        // Held across the blocking work: no backup or restore of this instance starts while its leftovers are judged.
        auto guard = WorldOpGuard::claim(manager->world_op_state(), spec.id);
        auto sweep = [spec, backup_root, held = guard.has_value()] {
            auto swept = core::sweep::sweep_install(spec.install_dir);
            if (held && backup_root)
                swept += core::sweep::sweep_partial_archives(*backup_root, spec.slug, spec.id);
            return swept;
        };
        co_await rt::on_blocking_pool(std::move(sweep));
    }
}

} // namespace ward::instance
