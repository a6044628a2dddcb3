#include <ward/instance/actor/actor.h>
#include <ward/instance/actor/run_loop.h>

#include <ward/rt/task_scope.h>

namespace ward::instance {

std::pair<std::unique_ptr<Actor>, ActorHandle> make_actor(ActorSpawn spawn)
{
    auto actor = std::make_unique<Actor>();
    ActorHandle handle;

    auto [sender, receiver] = rt::make_mailbox<ActorCommand>(mailbox_capacity);
    handle.mailbox = std::move(sender);
    actor->mailbox = std::move(receiver);

    actor->state = rt::LatestSender<InstanceState> { std::move(spawn.initial_state) };
    handle.state = actor->state.subscribe();

    handle.cells = std::make_shared<ActorCells>();
    actor->cells = handle.cells;
    handle.install_permits = spawn.install_permits ? std::move(spawn.install_permits) : InstallPermits::make(1);
    actor->install_permits = handle.install_permits;

    // The definition channel holds the instance's definition; its current version counts as seen by the actor.
    handle.spec_sender = std::make_shared<rt::LatestSender<core::InstanceSpec>>(spawn.spec);
    actor->spec_watch = handle.spec_sender->subscribe();
    // The saved-settings channel holds nothing. Its current version counts as seen; with an adopted server that is
    // what must hold (a save made before the handover was written by the old run), and without one nothing was ever
    // saved.
    handle.settings_sender = std::make_shared<rt::LatestSender<SavedSettings>>(SavedSettings {});
    actor->settings_watch = handle.settings_sender->subscribe();

    actor->instance = spawn.spec.id.text();
    actor->spec = std::move(spawn.spec);
    actor->notes = std::move(spawn.notes);
    actor->policy = std::move(spawn.policy);
    actor->control = std::move(spawn.seams.control);
    actor->control_factory = std::move(spawn.seams.control_factory);
    actor->steam = std::move(spawn.seams.steam);
    actor->owner = std::move(spawn.seams.owner);
    actor->process_control = std::move(spawn.seams.process_control);
    actor->rest_proof = std::move(spawn.seams.rest_proof);
    actor->clock = spawn.seams.clock ? spawn.seams.clock : &rt::real_clock();
    actor->data_root = std::move(spawn.findings.data_root);
    actor->live_process = std::move(spawn.findings.live_process);
    actor->orphan = std::move(spawn.findings.orphan);
    actor->quarantine_reason = std::move(spawn.quarantine_reason);

    if (actor->live_process && spawn.findings.stop_requested) {
        // The earlier run was ended while it stopped this server: the stop is finished, not forgotten.
        actor->shutdown_requested = true;
        actor->parked.push_back(command::StopGraceful {});
    }
    if (actor->live_process && actor->rest_proof)
        actor->rest_proof->set_tree(actor->live_process->tree_lister(), actor->live_process->likely_members_lister());
    if (actor->live_process)
        actor->cells->pid.store(actor->live_process->pid());
    else if (actor->orphan)
        actor->cells->pid.store(actor->orphan->pid);

    // A live server, an orphan or a quarantine keeps the install directory shut; the permit is taken without waiting
    // (absent when a world operation holds it).
    if (actor->live_process || actor->orphan || actor->quarantine_reason)
        actor->install_permit = actor->install_permits->try_acquire();

    return { std::move(actor), std::move(handle) };
}

ActorHandle spawn_actor(rt::TaskScope& tasks, ActorSpawn spawn)
{
    auto [actor, handle] = make_actor(std::move(spawn));
    auto what = "instance actor " + actor->instance;
    auto loop = run_actor(std::move(actor));
    tasks.spawn(std::move(loop), what);
    return std::move(handle);
}

} // namespace ward::instance
