#include <ward/instance/manager/reattach.h>

#include <fmt/format.h>
#include <ward/instance/manager/events.h>
#include <ward/proc/keeper.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view reattach_target = "ward_core::manager::registry";

std::string refused_text(std::string_view slug, std::string_view why)
{
    return fmt::format("a server Hostwarden started earlier is still running for {}, and Hostwarden cannot reconnect to it: {}. It is not being reported "
                       "as stopped, because backups, restores and migrations must stay refused while something is holding this world open. End the "
                       "PalServer process (the system monitor or kill on Linux) and start the instance again.",
        slug, why);
}

SurvivorWatch watch_over(InstanceManager const& manager, core::RuntimeRecord const& record)
{
    auto const& services = manager.services();
    return SurvivorWatch {
        .server_verdict = services.server_verdict,
        .creation_time = services.process_functions ? services.process_functions->creation_time : CreationTimeFn {},
        .recorded_start_time = record.process_start_time,
        .pid = record.pid,
    };
}

/// Deletes both names of the record; a failure is only logged.
asio::awaitable<void> drop_record(std::filesystem::path data_root, core::InstanceId id)
{
    auto remove = [data_root = std::move(data_root), id] { return core::remove_runtime_records(data_root, id); };
    auto removed = co_await rt::on_blocking_pool(std::move(remove));
    if (!removed)
        rt::log::warn(reattach_target, "a stale reattach record could not be deleted", { { "instance", id }, { "error", removed.error() } });
}

struct RecordAndVerdict {
    std::optional<core::RuntimeRecord> record;
    ReattachVerdict verdict;
    std::optional<proc::ExitStatus> kept;
};

/// The status the server's keeper recorded in this instance's status file, when it is about the recorded process
/// (its pid and start). Read before the record is dropped: the file goes with it. Blocking.
std::optional<proc::ExitStatus> kept_exit_of(std::filesystem::path const& data_root, core::InstanceId id, core::RuntimeRecord const& record)
{
    return proc::read_kept_exit(core::exit_status_path(data_root, id), static_cast<pid_t>(record.pid), record.process_start_time);
}

/// Whether the profile's record may be read at all; takes the entries lock for one look-up.
bool reattach_may_look(InstanceManager& manager, core::InstanceId id, ReattachEligibility eligibility)
{
    if (eligibility != ReattachEligibility::Eligible || !manager.services().process_functions)
        return false;
    auto held = manager.lock_entries();
    return !held.entries().contains(id);
}

} // namespace

std::string exited_while_closed_text(std::uint32_t pid, std::optional<proc::ExitStatus> const& kept)
{
    auto text = fmt::format("PalServer (pid {}) exited while Hostwarden was closed; not restarted because it may have been stopped on purpose.", pid);
    if (kept && kept->code)
        text += fmt::format(" It exited with code {}.", *kept->code);
    else if (kept)
        text += fmt::format(" It was ended by signal {}.", kept->signal);
    return text;
}

asio::awaitable<StartupReattachOutcome> reattach_at_startup(
    std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, InstanceState initial, ReattachEligibility eligibility)
{
    if (!reattach_may_look(*manager, spec.id, eligibility))
        co_return StartupReattachOutcome {};

    auto read = [data_root = manager->data_root(), spec, checks = reattach_checks_of(*manager)] {
        RecordAndVerdict found { core::load_runtime_record(data_root, spec.id), {}, {} };
        if (found.record)
            found.verdict = check_reattach_record(*found.record, spec, checks);
        if (found.record && found.verdict.kind == ReattachVerdict::Kind::Stale && found.verdict.drop_record)
            found.kept = kept_exit_of(data_root, spec.id, *found.record);
        return found;
    };
    auto found = co_await rt::on_blocking_pool(std::move(read));
    if (!found.record)
        co_return StartupReattachOutcome {};
    auto const& record = *found.record;
    auto& verdict = found.verdict;

    if (verdict.kind == ReattachVerdict::Kind::Stale) {
        rt::log::info(reattach_target, "not reattaching to a previous server process", { { "instance", spec.id }, { "slug", spec.slug }, { "why", verdict.why } });
        if (!verdict.drop_record)
            co_return StartupReattachOutcome { StartupReattachOutcome::Unconfirmed { watch_over(*manager, record) } };
        co_await drop_record(manager->data_root(), spec.id);
        co_return StartupReattachOutcome { StartupReattachOutcome::Exited { record.pid, found.kept } };
    }
    if (verdict.kind == ReattachVerdict::Kind::LiveRefused) {
        rt::log::error(reattach_target, "a server process for this install is still running and cannot be reattached to",
            { { "instance", spec.id }, { "slug", spec.slug }, { "why", verdict.why } });
        co_return StartupReattachOutcome { StartupReattachOutcome::Refused { refused_text(spec.slug, verdict.why), watch_over(*manager, record) } };
    }

    if (!initial.is<state::Stopped>())
        co_return StartupReattachOutcome { StartupReattachOutcome::Refused {
            refused_text(spec.slug, "Hostwarden cannot read what is installed in that folder, so it is not in a state to reconnect from"),
            watch_over(*manager, record) } };

    auto processes = manager->services().process_control;
    if (!processes)
        co_return StartupReattachOutcome { StartupReattachOutcome::Refused {
            refused_text(spec.slug, "there is no process control to hand the surviving server to"), watch_over(*manager, record) } };
    auto outcome = co_await processes->adopt(record, spec.install_dir, manager->policy().sample_interval);
    if (outcome.gone()) {
        rt::log::info(reattach_target, "the recorded server process exited between the proof and the handover; dropping its reattach record",
            { { "instance", spec.id }, { "slug", spec.slug }, { "pid", record.pid } });
        auto read_kept = [data_root = manager->data_root(), id = spec.id, record] { return kept_exit_of(data_root, id, record); };
        auto kept = co_await rt::on_blocking_pool(std::move(read_kept));
        co_await drop_record(manager->data_root(), spec.id);
        co_return StartupReattachOutcome { StartupReattachOutcome::Exited { record.pid, kept } };
    }
    if (auto* refusal = std::get_if<proc::AdoptOutcome::Refused>(&outcome.value)) {
        rt::log::error(reattach_target,
            "the host would not hand over the surviving server process; it is still running and this instance must not be reported as stopped",
            { { "instance", spec.id }, { "slug", spec.slug }, { "pid", record.pid }, { "why", refusal->text } });
        co_return StartupReattachOutcome { StartupReattachOutcome::Refused { refused_text(spec.slug, refusal->text), watch_over(*manager, record) } };
    }
    auto& adopted = std::get<proc::AdoptOutcome::Adopted>(outcome.value);
    co_return StartupReattachOutcome { StartupReattachOutcome::Adopted { std::move(adopted.process), watch_over(*manager, record), record.stop_requested } };
}

asio::awaitable<std::optional<ServedWorld>> startup_occupancy_probe(
    core::InstanceSpec spec, core::ControlPlaneHandle control, std::shared_ptr<proc::ProcessControl> processes)
{
    auto answer = co_await probe_occupancy(std::move(spec), std::move(control), std::move(processes), startup_probe_budget);
    if (auto const* serving = answer.serving())
        co_return ServedWorld { serving->world_guid, serving->world_in_install };
    co_return std::nullopt;
}

StartupDecision combine_startup_findings(
    core::InstanceSpec const& spec, InstanceState initial, StartupReattachOutcome outcome, std::optional<ServedWorld> served, ReattachNotices& notices)
{
    StartupDecision decision { std::move(initial), std::move(served), nullptr, std::nullopt };
    if (decision.served)
        decision.state = InstanceState::broken(served_install_text(spec.slug, decision.served->world_guid, decision.served->world_in_install));
    bool const open_and_stopped = !decision.served && decision.state.is<state::Stopped>();

    std::visit(
        [&]<typename Outcome>(Outcome& found) {
            if constexpr (std::is_same_v<Outcome, StartupReattachOutcome::Exited>) {
                notices.exited.push_back(ReattachNotices::Exited { spec.id, found.pid, found.kept });
            } else if constexpr (std::is_same_v<Outcome, StartupReattachOutcome::Unconfirmed>) {
                if (open_and_stopped)
                    decision.state = InstanceState::broken(fmt::format(
                        "Hostwarden cannot tell whether the server it started earlier for {} is still running: this computer would not say when process {} "
                        "started. It is not being reported as stopped, because backups, restores and migrations must stay refused while something may be "
                        "holding this world open. If a PalServer process is still running, end it (the system monitor or kill on Linux) and start the "
                        "instance again.",
                        spec.slug, found.watch.pid));
                decision.watch = std::move(found.watch);
            } else if constexpr (std::is_same_v<Outcome, StartupReattachOutcome::Refused>) {
                notices.refused.emplace_back(spec.id, found.text);
                if (open_and_stopped)
                    decision.state = InstanceState::broken(found.text);
                decision.watch = std::move(found.watch);
            } else if constexpr (std::is_same_v<Outcome, StartupReattachOutcome::Adopted>) {
                auto const pid = found.watch.pid;
                if (!decision.served) {
                    rt::log::warn(reattach_target,
                        "a proven survivor did not answer its REST port inside the startup probe's budget; handing it to its actor to confirm",
                        { { "instance", spec.id }, { "slug", spec.slug }, { "pid", pid } });
                    decision.state = InstanceState::starting();
                    decision.process = std::move(found.process);
                    decision.stop_requested = found.stop_requested;
                    decision.watch = std::move(found.watch);
                } else if (decision.served->world_in_install) {
                    rt::log::warn(reattach_target, "reconnecting to a server that outlived a previous run of Hostwarden",
                        { { "instance", spec.id }, { "slug", spec.slug }, { "pid", pid }, { "world_guid", decision.served->world_guid } });
                    notices.reconnected.emplace_back(spec.id, pid);
                    decision.state = InstanceState::running(Health::Healthy);
                    decision.served.reset();
                    decision.process = std::move(found.process);
                    decision.stop_requested = found.stop_requested;
                } else {
                    // A server that has never saved has no world folder yet, so the probe cannot tell its world from
                    // a stranger's. Its actor can: its REST client asks the adopted tree's listener proof, and an
                    // answer through it comes from the server the record proved ours.
                    rt::log::warn(reattach_target,
                        "a proven survivor answered its REST port with a world that has no folder in this install; handing it to its actor to confirm",
                        { { "instance", spec.id }, { "slug", spec.slug }, { "pid", pid }, { "world_guid", decision.served->world_guid } });
                    decision.state = InstanceState::starting();
                    decision.served.reset();
                    decision.process = std::move(found.process);
                    decision.stop_requested = found.stop_requested;
                    decision.watch = std::move(found.watch);
                }
            }
        },
        outcome.value);
    return decision;
}

void publish_reattach_notices(InstanceManager const& manager, ReattachNotices const& notices)
{
    // NB: this is the start-up's reconnect notice the window shows (the setup step forwards the load's notices
    // rather than pushing a second one), so it is the start-up's sentence; the pid is in the "reconnecting to a
    // server that outlived…" warning.
    for (auto const& reconnected : notices.reconnected)
        manager.publish_log_event(reconnected.first, "Reconnected to this server: it kept running while Hostwarden was closed, and is being supervised again.");
    for (auto const& [id, text] : notices.refused)
        manager.publish_log_event(id, text);
    for (auto const& exited : notices.exited) {
        if (exited.kept)
            manager.exit_codes()->remember(exited.id, exited.kept->as_code());
        manager.publish_log_event(exited.id, exited_while_closed_text(exited.pid, exited.kept));
    }
    for (auto const& orphan : notices.orphaned) {
        rt::log::error(reattach_target, "orphaned server detected; refusing to publish Stopped",
            { { "instance", orphan.instance }, { "slug", orphan.slug }, { "world_guid", orphan.world_guid }, { "owns_our_world", orphan.world_in_install } });
        publish_event(manager.events(), make_event(orphan.instance, event::ForeignServer { orphan.world_guid, orphan.world_in_install }));
    }
}

} // namespace ward::instance
