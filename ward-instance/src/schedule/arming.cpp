/*
 * Starts and stops the scheduler runners, one per enabled task, keyed by instance and task id.
 * Arming takes a new generation and spawns; rearming is given a generation by its caller, drops
 * out if that one is not newer than the last recorded for the instance, and otherwise aborts the
 * old runners before it spawns from the new definition. Both do this while holding the scheduler,
 * so the runner map and the recorded generations change together.
 */
#include <ward/instance/schedule/arming.h>

#include <boost/asio/strand.hpp>
#include <vector>
#include <ward/core/model/validation.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/schedule/runner.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace {

/// Starts one runner per enabled task of the instance's definition; the scheduler lock is held.
void spawn_scheduler_runners(InstanceManager& manager, Scheduler::Held& held, core::InstanceSpec const& spec)
{
    // Runners are keyed by instance and task id, so two tasks with one id could not both have a
    // handle; the whole schedule is refused before anything is spawned.
    if (auto repeated = core::find_duplicate_task_id(spec.schedule)) {
        rt::log::error(registry_target, "refusing to spawn any scheduler runner for a schedule with duplicate task ids",
            { { "instance", spec.id }, { "task_id", *repeated } });
        return;
    }
    for (auto const& task : spec.schedule) {
        if (!task.enabled)
            continue;
        RunnerKey key { spec.id, task.id };
        if (held.runners().contains(key)) {
            rt::log::error(registry_target, "refusing to replace an existing scheduler runner handle", { { "instance", spec.id }, { "task", task.id } });
            continue;
        }
        auto strand = boost::asio::make_strand(manager.tasks().executor());
        auto control = std::make_shared<RunnerControl>(strand);
        RunnerInput input {
            .manager = manager.weak_from_this(),
            .spec = spec,
            .task = task,
            .control = control,
            .clock = manager.services().clock,
        };
        manager.tasks().spawn_on(strand, run_scheduled_task(std::move(input)), "scheduler runner " + task.id.text());
        held.runners().emplace(key, std::move(control));
    }
}

} // namespace

void arm_scheduler(InstanceManager& manager, core::InstanceSpec const& spec)
{
    auto const generation = manager.scheduler().next_generation();
    auto held = manager.scheduler().hold();
    held.armed_generations()[spec.id] = generation;
    spawn_scheduler_runners(manager, held, spec);
}

void rearm_scheduler(InstanceManager& manager, core::InstanceId id, std::uint64_t generation, std::optional<core::InstanceSpec> spec)
{
    auto held = manager.scheduler().hold();
    auto& generations = held.armed_generations();
    // If generation 5 is already recorded, a late call with 4 or 5 returns without touching any
    // runner.
    if (auto armed = generations.find(id); armed != generations.end() && armed->second >= generation) {
        rt::log::debug(registry_target, "skipping a scheduler rearm an equal-or-newer one has already overtaken",
            { { "instance", id }, { "generation", generation } });
        return;
    }
    // Recorded even when spec is empty, so an older rearm that arrives later cannot bring the
    // runners back.
    generations[id] = generation;
    // Keys are gathered first because erasing inside the loop would invalidate its iterator.
    std::vector<RunnerKey> keys;
    for (auto const& [key, control] : held.runners()) {
        if (key.instance == id)
            keys.push_back(key);
    }
    for (auto const& key : keys) {
        auto found = held.runners().find(key);
        found->second->abort();
        held.runners().erase(found);
    }
    if (spec)
        spawn_scheduler_runners(manager, held, *spec);
}

void set_schedule_context(InstanceManager& manager, std::optional<std::filesystem::path> backup_root, std::uint32_t keep_last)
{
    manager.schedule_context()->set(ScheduleContext::Settings { .backup_root = std::move(backup_root), .keep_last = keep_last });
}

} // namespace ward::instance
