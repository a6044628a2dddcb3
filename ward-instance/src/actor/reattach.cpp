#include <ward/instance/actor/reattach.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/boot.h>
#include <ward/instance/actor/shared_ops.h>

#include "actor/rest_deadline.h"

#include <cassert>
#include <vector>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "budgets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

/// What the confirmation settled, with the world the REST port named when it named one.
struct Verdict {
    ReattachOutcome outcome { ReattachOutcome::NeverConfirmed };
    std::string world_guid;
    bool ours { false };
};

Verdict only(ReattachOutcome outcome) { return Verdict { .outcome = outcome, .world_guid = {}, .ours = false }; }

/// What one probe made of the REST port: a verdict, or nothing settled yet.
using ProbeResult = std::optional<Verdict>;

asio::awaitable<ProbeResult> probe_once(Actor& actor, rt::Deadline const& overall)
{
    auto& clock = *actor.clock;
    auto control = actor.control;
    auto info = control ? control->info() : detail::without_control_plane<core::ServerInfo>();
    auto answered = co_await detail::answer_before<core::ServerInfo>(earlier(clock, boot_poll_budget, overall), control, std::move(info));
    if (!answered) {
        if (overall.ready())
            co_return only(ReattachOutcome::NeverConfirmed);
        rt::log::debug(machine_target, "the reattach confirm's probe ran out of its own budget this poll", { { "instance", actor.instance } });
        co_return std::nullopt;
    }
    if (!*answered) {
        if (answered->error().is(core::CoreErrorKind::Unauthorized))
            co_return only(ReattachOutcome::PasswordRefused);
        rt::log::debug(machine_target, "reattach confirm not ready yet", { { "instance", actor.instance }, { "error", answered->error() } });
        co_return std::nullopt;
    }
    auto guid = (**answered).worldguid;
    if (guid.empty()) {
        rt::log::debug(machine_target, "the reattach candidate answered with no world open yet", { { "instance", actor.instance } });
        co_return std::nullopt;
    }
    auto look = [install_dir = actor.spec.install_dir, guid] { return world_dir_exists(install_dir, guid); };
    bool const in_install = co_await rt::on_blocking_pool(std::move(look));
    // With the instance's listener proof, an answer came from the adopted tree, which the record of its own launch
    // proved ours: its world is this install's even before its first save makes the world's folder.
    bool const ours = in_install || actor.rest_proof != nullptr;
    if (ours && !in_install)
        rt::log::info(machine_target, "the adopted server answered from its own tree with a world that has no folder yet; it has not saved it yet",
            { { "instance", actor.instance }, { "world_guid", guid } });
    bool const running = co_await actor.live_process->is_running();
    if (running)
        co_return Verdict { .outcome = ours ? ReattachOutcome::Confirmed : ReattachOutcome::ForeignWorld, .world_guid = std::move(guid), .ours = ours };
    rt::log::warn(machine_target,
        "the control plane answered but the process we adopted is gone; something else is holding this instance's REST port",
        { { "instance", actor.instance }, { "world_guid", guid }, { "ours", ours } });
    co_return Verdict { .outcome = ReattachOutcome::ProcessGonePortServing, .world_guid = std::move(guid), .ours = ours };
}

/// Probes until something is settled; the commands that arrive meanwhile are collected, in arrival order.
asio::awaitable<Verdict> settle_reattach(Actor& actor, std::vector<ActorCommand>& collected)
{
    auto& clock = *actor.clock;
    auto const overall = rt::Deadline::in(clock, actor.policy.boot_timeout);
    // A stop the earlier run had begun is parked already: it is finished at once, not after a confirm.
    for (auto const& parked : actor.parked)
        if (parked.is_stop_class())
            co_return only(ReattachOutcome::StopArrived);
    for (;;) {
        if (auto verdict = co_await probe_once(actor, overall))
            co_return std::move(*verdict);
        bool const running = co_await actor.live_process->is_running();
        if (!running)
            co_return only(ReattachOutcome::ServerExited);
        while (auto command = actor.mailbox.try_recv()) {
            actor.cells->received_commands.fetch_add(1);
            bool const stop = command->is_stop_class();
            collected.push_back(std::move(*command));
            if (stop)
                co_return only(ReattachOutcome::StopArrived);
        }
        if (actor.mailbox.is_closed())
            co_return only(ReattachOutcome::StopArrived);
        auto pause = rt::Deadline::in(clock, boot_poll_pause);
        auto first = co_await rt::first_ready(overall, pause);
        if (!first || *first == 0)
            co_return only(ReattachOutcome::NeverConfirmed);
    }
}

/// The REST port will need a re-check, and the settings saved while the server ran are owed to the file.
void hold_port_and_settings(Actor& actor)
{
    actor.port_recheck_needed = true;
    if (actor.settings_watch.has_changed())
        actor.write_back_pending = true;
}

} // namespace

std::string gone_but_serving_reason(std::string_view slug, std::uint32_t pid, std::string_view world_guid)
{
    return fmt::format("the server Hostwarden reconnected to for {} (process {}) has gone, but something is still answering this instance's REST "
                       "port with world {} open. Hostwarden is not reporting this instance as stopped, because backups, restores and migrations "
                       "must stay refused while something is holding this world open. End that server (the system monitor or kill on Linux) and "
                       "start the instance again.",
        slug, pid, world_guid);
}

asio::awaitable<ReattachOutcome> confirm_reattach(Actor& actor)
{
    assert(actor.live_process && actor.orphan);
    std::vector<ActorCommand> collected;
    auto verdict = co_await settle_reattach(actor, collected);
    for (auto& command : collected)
        actor.parked.push_back(std::move(command));

    auto const& slug = actor.spec.slug;
    auto const pid = actor.cells->pid.load();
    switch (verdict.outcome) {
    case ReattachOutcome::Confirmed: {
        rt::log::warn(machine_target,
            "reconnected to a server that outlived a previous run of Hostwarden; its control plane confirmed this install's world after startup's own "
            "probe had run out of budget",
            { { "instance", actor.instance }, { "slug", slug }, { "pid", pid } });
        actor.orphan.reset();
        send_note(actor, note::Reattached { .pid = pid });
        auto running = InstanceState::running(Health::Healthy);
        co_await publish_state(actor, std::move(running));
        break;
    }
    case ReattachOutcome::ForeignWorld: {
        rt::log::error(machine_target,
            "the reattach candidate's REST port is answering for a world that is not in this install; letting the handle go and keeping the install "
            "directory shut",
            { { "instance", actor.instance }, { "slug", slug }, { "world_guid", verdict.world_guid } });
        hold_port_and_settings(actor);
        actor.live_process.reset();
        send_note(actor, note::OrphanDetected { .world_guid = verdict.world_guid, .owns_our_world = false });
        auto reason = foreign_world_reason(slug, verdict.world_guid);
        co_await enter_broken(actor, std::move(reason));
        break;
    }
    case ReattachOutcome::ServerExited: {
        rt::log::info(machine_target, "the surviving server exited while its reattach was being confirmed", { { "instance", actor.instance }, { "slug", slug } });
        send_note(actor, note::ReattachedServerExited { .pid = pid });
        actor.live_process.reset();
        actor.orphan.reset();
        co_await delete_runtime_records(actor);
        co_await settings_write_back(actor);
        release_install_permit_if_idle(actor);
        auto stopped = InstanceState::stopped();
        co_await publish_state(actor, std::move(stopped));
        break;
    }
    case ReattachOutcome::ProcessGonePortServing: {
        rt::log::error(machine_target, "the process this reattach adopted is gone, but this instance's REST port is still answering with a world open",
            { { "instance", actor.instance }, { "slug", slug }, { "world_guid", verdict.world_guid }, { "ours", verdict.ours }, { "pid", pid } });
        hold_port_and_settings(actor);
        actor.live_process.reset();
        co_await delete_runtime_records(actor);
        send_note(actor, note::OrphanDetected { .world_guid = verdict.world_guid, .owns_our_world = verdict.ours });
        auto reason = gone_but_serving_reason(slug, pid, verdict.world_guid);
        co_await enter_broken(actor, std::move(reason));
        break;
    }
    case ReattachOutcome::NeverConfirmed: {
        rt::log::error(machine_target, "reattach refused: the surviving server never confirmed its world",
            { { "instance", actor.instance }, { "slug", slug }, { "secs", whole_seconds(actor.policy.boot_timeout) } });
        std::string why = "it did not answer this instance's REST port";
        std::string note_text = "the reattach was never confirmed";
        co_await enter_orphaned(actor, std::move(why), std::move(note_text));
        break;
    }
    case ReattachOutcome::PasswordRefused: {
        rt::log::error(machine_target, "reattach refused: this instance's REST port rejected its admin password", { { "instance", actor.instance }, { "slug", slug } });
        std::string why = "something on its REST port refused this instance's admin password, so Hostwarden cannot confirm which world it is serving";
        std::string note_text = "the reattach was refused: this instance's REST port rejected its admin password";
        co_await enter_orphaned(actor, std::move(why), std::move(note_text));
        break;
    }
    case ReattachOutcome::StopArrived:
        rt::log::info(machine_target, "a stop arrived while this reattach was still being confirmed; answering the mailbox instead of finishing the confirm",
            { { "instance", actor.instance }, { "slug", slug }, { "pid", pid } });
        actor.orphan.reset();
        break;
    }
    co_return verdict.outcome;
}

} // namespace ward::instance
